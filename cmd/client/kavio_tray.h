#pragma once
// kavio-client's tray mode as logic: the menu (its items, texts and which are
// shown), the tunnel child started and stopped with the saved configuration,
// the status the icon shows, the log-on items and the settings process. The
// Windows tray layer draws View() and calls Click(); the tests drive it with
// a fake launcher.
//
// Threads: Click may come from any thread, one at a time (the tray's menu
// loop). A child is started, drained and waited for on a task thread of its
// own (a Linux child must not outlive the thread that started it); stops and
// the settings round run as tasks too, all joined by Shutdown. One lock
// guards the child and the view.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/client/tray_config.h"
#include "internal/process/child.h"

namespace pelora::clientcmd {

struct TrayItem {
  std::string id;  // "" for a separator
  std::string title, tooltip;
  bool disabled = false, hidden = false;
  bool operator==(const TrayItem&) const = default;
};

struct TrayView {
  std::string tooltip;
  std::string icon;  // "icon_running" or "icon_stopped"
  std::vector<TrayItem> items;
};

class KavioTray {
 public:
  struct Deps {
    std::function<base::Status(TrayConfig*)> load;
    std::function<base::Result<std::unique_ptr<process::ChildProcess>>(const process::ChildSpec&)>
        start = process::ChildProcess::Start;
    std::string exePath;        // the program's own executable
    std::string defaultServer;  // the built-in tunnel service
    std::vector<std::string> env;
    bool hideChild = false;  // the child's own console, if it makes one, hidden
    std::function<bool()> autoStartEnabled;
    std::function<base::Status(bool on)> setAutoStart;
    // Runs "<exe> settings" to its end; false when it could not start.
    std::function<bool()> runSettings;
    std::function<void()> quit;  // ends the tray's loop
    // The view changed (any thread, never under the tray's lock): the icon
    // shows View() again.
    std::function<void()> changed;
    std::chrono::milliseconds stopGrace{3000}, restartWait{2000}, settle{300};
  };

  explicit KavioTray(Deps d);
  ~KavioTray();  // Shutdown()

  // The tray is up: the stopped view, the log-on items, and the tunnel
  // started when the configuration says so and has a key.
  void Ready();
  // A menu item: "start", "stop", "autostart_on", "autostart_off",
  // "settings", "quit".
  void Click(const std::string& id);
  void StartClient();  // returns once the child started or could not
  void StopClient();   // asks the child to stop; kills it after stopGrace
  bool Running() const;
  TrayView View() const;
  // Stops the child and joins every task. Idempotent.
  void Shutdown();

 private:
  void spawn(std::function<void()> fn);
  void setStatus(const std::string& text);  // under mu_
  void setRunning(const TrayConfig& c);     // under mu_
  void setStopped();                        // under mu_
  void refreshAutoStart();
  void notify();  // not under mu_
  bool waitExit(std::chrono::milliseconds limit);
  TrayItem& item(const std::string& id);  // under mu_

  Deps deps_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TrayView view_;
  std::shared_ptr<process::ChildProcess> child_;
  uint64_t exits_ = 0;  // children that have exited so far
  bool quitting_ = false, shut_ = false;
  std::vector<std::thread> tasks_;
};

}  // namespace pelora::clientcmd
