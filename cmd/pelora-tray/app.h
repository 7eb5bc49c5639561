#pragma once
// TrayApp: the tray controller's one application object. It keeps one
// pelora-server child running with the user's settings, reads the server's
// output for its local and public addresses, shows the state in the icon's
// tooltip and menu, copies the shareable address, and ends the server on
// request or on exit.
//
// Threads: the tray calls onMenuItem on its own thread; "start", "stop",
// "exit" and the tooltip restore run as tasks of the app, each on a thread
// joined by Shutdown (or the destructor). A server is started, waited for
// and reaped on one task thread (the child must not outlive the thread that
// started it on Linux); its output is read on another. One lock (mu_)
// guards the state; it is never held while calling the tray, starting or
// stopping a process, or logging. Menu and tooltip updates also pass an
// ordering lock, so the icon always ends up showing the latest state.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pelora-tray/dialog.h"
#include "cmd/pelora-tray/server_control.h"
#include "internal/process/child.h"
#include "internal/settings/settings.h"
#include "internal/tray/tray.h"

namespace pelora::trayapp {

// What the app needs from the system, replaceable in tests.
struct Deps {
  std::function<std::string()> findServer;  // "" when there is none
  std::function<base::Result<std::unique_ptr<process::ChildProcess>>(const process::ChildSpec&)>
      start = process::ChildProcess::Start;
  // Ends the server with everything it started (the tunnel client).
  std::function<void(process::ChildProcess&)> endTree;
  std::function<void(const std::string&)> copyToClipboard;
  std::function<void(const std::string&)> openImage;  // a saved screenshot
  std::string home;  // the user's home folder ("" unknown): where pictures go
  std::function<void(const std::string&)> log;
  std::vector<std::string> env;  // the server's environment
  std::string domain;            // the tunnel service's domain name
  std::chrono::milliseconds restoreAfter = std::chrono::seconds(4);

  // The settings dialog, run to its end on the calling thread: the result,
  // or nothing where this system has no dialog.
  std::function<std::optional<DialogResult>(const settings::Settings&, const std::string& address,
                                            const std::string& token)>
      runDialog;
  std::function<base::Status(const settings::Settings&)> save = [](const settings::Settings& s) {
    return settings::Save(&s);
  };
  std::function<base::Result<std::string>()> generateToken = settings::GenerateToken;
  std::function<base::Status(const std::string& exePath)> enableAutoStart;
  std::function<base::Status()> disableAutoStart;
  std::string exePath;  // what the log-on entry starts
  // Ends the tunnel clients (and servers) of a key left over from before.
  std::function<void(const std::string& key)> killStale;
  std::function<std::string()> systemLanguage = [] { return std::string("en"); };
};

class TrayApp {
 public:
  TrayApp(settings::Settings s, tray::Tray& t, Deps deps);
  ~TrayApp();  // Shutdown()

  void onMenuItem(const std::string& id);
  // Each runs on the calling thread; "start" and "stop" from the menu run
  // them as tasks.
  void startServer();
  void stopServer();
  void refreshMenu();
  void copyAddress();
  // The screenshot command: the server's picture saved in the user's
  // pictures folder and opened; progress and outcome in the tooltip.
  void takeScreenshot();
  // The settings dialog (on the tray's thread, returning when it closes):
  // a confirmed dialog's settings are applied in a task of their own.
  void openSettings();
  void applySettings(settings::Settings next, const std::string& oldKey,
                     const std::string& oldToken, bool wasRunning);
  void toggleAutoStart(bool on);
  // Stops the server and joins every task. Idempotent.
  void Shutdown();

  State state() const;
  std::string publicURL() const;
  std::string localUIURL() const;
  settings::Settings currentSettings() const;

 private:
  struct Child;
  void spawn(std::function<void()> fn);
  void readOutput(std::shared_ptr<Child> c);
  void updateUI(const std::function<const char*()>& pick);
  void showIf(const char* tip, const std::function<bool()>& stillTrue);
  void showTooltipText(const std::string& text);
  void applyAutoStart(bool on);
  void restoreTooltipLater();
  void log(const std::string& line);

  tray::Tray& tray_;
  Deps deps_;
  std::mutex uiMu_;  // orders menu and tooltip updates; taken before mu_
  mutable std::mutex mu_;
  std::condition_variable wake_;  // restore waits; Shutdown interrupts them
  settings::Settings settings_;
  State state_ = State::kStopped;
  std::shared_ptr<Child> cmd_;
  std::string publicURL_, localUIURL_;
  bool shuttingDown_ = false;
  bool settingsDialogOpen_ = false;
  std::vector<std::thread> tasks_;
};

}  // namespace pelora::trayapp
