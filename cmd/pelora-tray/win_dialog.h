#pragma once
// The settings dialog as a Windows window (Windows only): the form of
// dialog.h, run to its end on the calling thread, which is the tray's window
// thread, so the tray keeps working while it is open.
#include <functional>
#include <optional>
#include <string>

#include "cmd/pelora-tray/dialog.h"
#include "internal/base/error.h"

namespace pelora::trayapp {

struct DialogEnv {
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&)> copy;  // to the clipboard
  std::function<base::Result<std::string>()> generateToken;
  std::string iconFile;  // "" for none
};

// The result when the dialog was confirmed, nothing when it was cancelled,
// closed or could not be shown.
std::optional<DialogResult> RunSettingsDialog(const settings::Settings& s,
                                              const std::string& address, const std::string& token,
                                              const DialogEnv& env);

}  // namespace pelora::trayapp
