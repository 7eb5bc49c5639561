#pragma once
// The tray's saved configuration for kavio-client ("kavio-client tray" and
// "kavio-client settings"): the record, its file in the user's configuration
// folder, the tunnel child's arguments, and the log-on entry. Windows draws
// the tray and the window; this part is the same everywhere and tested
// natively. Functions read the environment (APPDATA, XDG_CONFIG_HOME, HOME)
// at each call; safe from any thread that does not change it.
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pelora::clientcmd {

struct TrayConfig {
  std::string Key;                 // "key": the tunnel key; required to start
  int64_t Port = 0;                // "port": the local HTTP service
  std::string Server;              // "server": the tunnel service (default: the built-in endpoint)
  std::string Host = "localhost";  // "host": the local service's host
  std::string TCPPorts;            // "tcp_ports": comma list of local TCP ports
  bool P2P = false;                // "p2p"
  bool AutoConnect = false;        // "auto_connect": start the tunnel with the tray
  bool operator==(const TrayConfig&) const = default;
};

// The defaults: the service is defaultServer.
TrayConfig DefaultTrayConfig(const std::string& defaultServer);

// kavio/config.json in the user's configuration folder (%APPDATA% on
// Windows; $XDG_CONFIG_HOME, else ~/.config, elsewhere); the kavio folder is
// made when missing.
base::Result<std::string> ConfigPath();

// The saved record over the defaults; a missing file is the defaults. A file
// that cannot be decoded is an error (the members read so far stay in *c);
// an empty server or host gets its default again.
base::Status LoadConfig(TrayConfig* c, const std::string& defaultServer);
// Writes the whole record (two-blank indent, members in order) through a
// temporary file, readable only by the user: it holds the tunnel key.
base::Status SaveConfig(const TrayConfig& c);

std::string EncodeTrayConfig(const TrayConfig& c);

// The tunnel child's arguments: -k, -p, -s (only when not the default),
// --host (only when not localhost), --tcp-ports, and --p2p or --no-p2p.
std::vector<std::string> ToArgs(const TrayConfig& c, const std::string& defaultServer);

// The log-on entry: the value "kavio" under the current user's Run key,
// holding "\"<exe>\" tray".
inline constexpr std::u16string_view kAutoStartValue = u"kavio";
std::string AutoStartCommand(const std::string& exePath);
bool AutoStartEnabled();
// On: writes the entry for exePath. Off: deletes it (a missing entry is an
// error too, as the registry reports it).
base::Status SetAutoStart(bool on, const std::string& exePath);

// "tray" and "settings" as the first argument: runs that mode and exits
// with its status; anything else returns. Without a Windows desktop both say
// so and exit 1.
void DispatchTraySubcommand(const std::vector<std::string>& args);

}  // namespace pelora::clientcmd
