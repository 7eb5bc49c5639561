#pragma once
// The notification-area icon on Windows: a hidden window on the thread that
// calls Run, the icon with its tooltip, and a popup menu built from the
// application's item list (see tray.h for the contract). The rules that need
// no window live in menu_logic.h; this is the thin layer over the system.
//
// Windows only. The accessors below the interface exist for tests, which
// drive the icon by posting the messages the shell would post.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/tray/tray.h"

namespace pelora::tray {

struct WinTrayOptions {
  // One icon per user session and program: a second Run with the same lock
  // name fails with alreadyRunning.
  std::string lockName = "Local\\PeloraTraySingleInstance";
  std::string alreadyRunning = "Pelora tray is already running";
  std::string className = "PeloraTrayClass";
  // Identifies this program's icon to the shell across runs; each program
  // needs its own.
  std::string guid = "6f1d5a7e-3c2b-4e8a-9b71-2d4c8e0f5a13";
  // The icon's picture (an .ico file, UTF-8 path); when "", findIconFile
  // looks for it in the program's folder and the user's home folder ("" for
  // unknown) and writes it there.
  std::string iconFile;
  std::string selfDir, home;
  // The application's log; every line also goes to standard output.
  std::function<void(const std::string&)> log;
  std::chrono::milliseconds keepalive = std::chrono::seconds(10);
};

// One Shell_NotifyIconW call as the layer made it.
struct NotifyCall {
  unsigned op = 0;  // NIM_ADD 0, NIM_MODIFY 1, NIM_DELETE 2, NIM_SETVERSION 4
  bool ok = false;
  unsigned flags = 0;  // the record's uFlags
  std::u16string tip;  // the record's tooltip field up to its terminator
};

class WinTray : public Tray {
 public:
  explicit WinTray(WinTrayOptions o);
  ~WinTray() override;

  base::Status Claim() override;
  base::Status Run() override;
  void SetCallback(Callback cb) override;
  void SetMenu(std::vector<MenuItem> items) override;
  void SetTooltip(const std::string& text) override;
  void Stop() override;

  // For tests, from any thread.
  void* window() const;     // the hidden window once Run made it, else null
  void* popupMenu() const;  // the current popup menu, else null
  bool menuOpen() const;
  std::vector<NotifyCall> notifyCalls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::tray
