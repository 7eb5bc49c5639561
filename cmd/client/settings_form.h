#pragma once
// "kavio-client settings" as data: the window (a form of labels and fields
// in two columns, then Save and Cancel) filled from the saved
// configuration, and what Save does with what was typed: the record to
// save, or the message box to show instead. The Windows layer draws the
// form; this part is tested natively.
#include <optional>
#include <string>

#include "cmd/client/tray_config.h"
#include "internal/tray/form.h"

namespace pelora::clientcmd {

enum SettingsID : int {
  kSetKey = 101,
  kSetPort = 102,
  kSetServer = 103,
  kSetHost = 104,
  kSetTCPPorts = 105,
  kSetP2P = 106,
  kSetAutoConnect = 107,
  kSetSave = 110,
  kSetCancel = 111,
  kSetLabels = 201,  // the labels: 201, 202, ... in row order
};

tray::Form SettingsForm(const TrayConfig& c);

// The fields as typed.
struct SettingsFields {
  std::string key, port, server, host, tcpPorts;
  bool p2p = false, autoConnect = false;
};

// A message box: title, text, and warning (else error) icon.
struct SettingsMessage {
  std::string title, text;
  bool warning = true;
  bool operator==(const SettingsMessage&) const = default;
};

// Save's check: the record to save (texts exactly as typed, the port as a
// whole number), or the message that keeps the window open.
struct SettingsCheck {
  std::optional<TrayConfig> config;
  std::optional<SettingsMessage> message;
};
SettingsCheck CheckSettings(const SettingsFields& f);

// The message for a failed save.
SettingsMessage SaveFailedMessage(const std::string& error);

}  // namespace pelora::clientcmd
