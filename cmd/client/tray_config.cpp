#include "cmd/client/tray_config.h"

#include "cmd/client/tray_modes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "internal/autostart/autostart.h"
#include "internal/base/home_dir.h"
#include "internal/base/json.h"
#include "internal/base/private_file.h"
#include "internal/base/utf8_path.h"
#include "internal/client/console.h"
#include "internal/config/token_file.h"

namespace pelora::clientcmd {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

base::Result<std::string> userConfigDir() {
#ifdef _WIN32
  std::string dir = base::EnvUtf8("APPDATA");
  if (dir.empty()) return base::Fail("%AppData% is not defined");
  return dir;
#else
  std::string dir = base::EnvUtf8("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir.front() != '/') return base::Fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = base::EnvUtf8("HOME");
  if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
#endif
}

}  // namespace

TrayConfig DefaultTrayConfig(const std::string& defaultServer) {
  TrayConfig c;
  c.Server = defaultServer;
  return c;
}

base::Result<std::string> ConfigPath() {
  auto dir = userConfigDir();
  if (!dir) return base::Fail(dir.error());
  const fs::path folder = base::PathFromUtf8(*dir) / "kavio";
  if (auto st = config::MkdirAll(base::Utf8FromPath(folder)); !st) return base::Fail(st.error());
  return base::Utf8FromPath(folder / "config.json");
}

std::string EncodeTrayConfig(const TrayConfig& c) {
  json::object o;
  o["key"] = c.Key;
  o["port"] = c.Port;
  o["server"] = c.Server;
  o["host"] = c.Host;
  o["tcp_ports"] = c.TCPPorts;
  o["p2p"] = c.P2P;
  o["auto_connect"] = c.AutoConnect;
  return base::WriteIndented(o);
}

base::Status LoadConfig(TrayConfig* c, const std::string& defaultServer) {
  *c = DefaultTrayConfig(defaultServer);
  auto path = ConfigPath();
  if (!path) return base::Fail(path.error());
  std::error_code ec;
  const fs::path p = base::PathFromUtf8(*path);
  if (fs::status(p, ec).type() == fs::file_type::not_found) return {};
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) return base::Fail("read " + *path + ": cannot read the file");
  auto restore = [&] {
    if (c->Server.empty()) c->Server = defaultServer;
    if (c->Host.empty()) c->Host = "localhost";
  };
  auto v = base::ParseJSON(text.str());
  if (!v) return base::Fail(v.error());
  if (v->is_object()) {
    const auto& o = v->as_object();
    for (auto st :
         {base::ReadString(o, "key", &c->Key),
          base::ReadInt(o, "port", INT64_MIN, INT64_MAX, &c->Port),
          base::ReadString(o, "server", &c->Server), base::ReadString(o, "host", &c->Host),
          base::ReadString(o, "tcp_ports", &c->TCPPorts), base::ReadBool(o, "p2p", &c->P2P),
          base::ReadBool(o, "auto_connect", &c->AutoConnect)}) {
      if (!st) {
        restore();
        return base::Fail(st.error());
      }
    }
  } else if (!v->is_null()) {
    return base::Fail(
        base::Errorf("cannot read a JSON {} as the configuration", base::JSONKindName(*v)));
  }
  restore();
  return {};
}

base::Status SaveConfig(const TrayConfig& c) {
  auto path = ConfigPath();
  if (!path) return base::Fail(path.error());
  // Owner-only: the file holds the tunnel key.
  return base::WriteFileAtomic(*path, EncodeTrayConfig(c));
}

std::vector<std::string> ToArgs(const TrayConfig& c, const std::string& defaultServer) {
  std::vector<std::string> a;
  if (!c.Key.empty()) a.insert(a.end(), {"-k", c.Key});
  if (c.Port > 0) a.insert(a.end(), {"-p", std::to_string(c.Port)});
  if (!c.Server.empty() && c.Server != defaultServer) a.insert(a.end(), {"-s", c.Server});
  if (!c.Host.empty() && c.Host != "localhost") a.insert(a.end(), {"--host", c.Host});
  if (!c.TCPPorts.empty()) a.insert(a.end(), {"--tcp-ports", c.TCPPorts});
  a.push_back(c.P2P ? "--p2p" : "--no-p2p");
  return a;
}

std::string AutoStartCommand(const std::string& exePath) { return "\"" + exePath + "\" tray"; }

bool AutoStartEnabled() { return autostart::RunValue(kAutoStartValue).has_value(); }

base::Status SetAutoStart(bool on, const std::string& exePath) {
  if (on) return autostart::SetRunValue(kAutoStartValue, AutoStartCommand(exePath));
  return autostart::DeleteRunValue(kAutoStartValue, /*missingIsError=*/true);
}

void DispatchTraySubcommand(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "tray" && args[0] != "settings")) return;
#ifdef _WIN32
  std::exit(args[0] == "tray" ? RunTrayMode(TrayModeOptions{}) : RunSettingsMode());
#else
  client::Err("kavio-client " + args[0] +
              ": needs a Windows desktop (the notification area and its settings window); run "
              "kavio-client with options instead\n");
  std::exit(1);
#endif
}

}  // namespace pelora::clientcmd
