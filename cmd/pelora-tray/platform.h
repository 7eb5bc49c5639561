#pragma once
// What pelora-tray needs from the operating system, one file per platform
// (posix_platform.cpp, win_platform.cpp). Start-up functions run on the main
// thread before any other starts; the rest may be called from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/pelora-tray/dialog.h"

#include "internal/process/child.h"
#include "internal/tray/tray.h"

namespace pelora::trayapp {

// Stop requests (Ctrl+C, termination) wait for WaitForStop instead of ending
// the program. Before any thread starts.
void PrepareStop();
void WaitForStop();

// The console window's close button does not end the tray (Windows); logs
// what it did.
void ignoreConsoleClose(const std::function<void(const std::string&)>& log);

// "zh" or "en", the user's interface language.
std::string detectSystemLanguage();

// The icon, or a tray whose Run fails with the reason when this system has
// no notification area. The icon's own lines go to log.
std::unique_ptr<tray::Tray> MakeTray(const std::function<void(const std::string&)>& log);

// The settings dialog where this system has one; an empty function
// elsewhere.
using DialogRunner = std::function<std::optional<DialogResult>(
    const settings::Settings&, const std::string& address, const std::string& token)>;
DialogRunner SettingsDialog(const std::function<void(const std::string&)>& log);

// Ends the server together with what it started.
void EndServerTree(process::ChildProcess& server);

// Ends servers and tunnel clients left over from an earlier run (Windows).
void killStaleProcesses(const std::string& key, const std::function<void(const std::string&)>& log);

// Puts the text on the clipboard; reports nothing.
void copyToClipboard(const std::string& text);

// Opens a picture with the user's default viewer, without waiting; a
// failure is logged ("[tray] open image: ...").
void openImage(const std::string& path, const std::function<void(const std::string&)>& log);

// The server's executable name on this system.
std::string ServerExeName();

}  // namespace pelora::trayapp
