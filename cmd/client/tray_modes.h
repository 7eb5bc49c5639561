#pragma once
// "kavio-client tray" and "kavio-client settings" on Windows: the icon with
// its Chinese menu over KavioTray (kavio_tray.h), and the settings window
// over SettingsForm (settings_form.h), both on the tray package's Windows
// layer. Each runs on the calling thread to its end.
#include <string>

namespace pelora::clientcmd {

#ifdef _WIN32
struct TrayModeOptions {
  std::string exePath;        // the tunnel child's program ("": this one)
  std::string defaultServer;  // "": the built-in tunnel service
  std::string lockName = "Local\\KavioTraySingleInstance";
  bool hideConsole = true;  // hide the console window this process owns alone
};
// Runs the icon until "退出"; 0, or 1 when no icon can be shown (another
// tray of this user runs, or there is no notification area).
int RunTrayMode(const TrayModeOptions& o);
// Runs the settings window; 0 when it saved, 1 otherwise.
int RunSettingsMode(const std::string& defaultServer = "");
#endif

}  // namespace pelora::clientcmd
