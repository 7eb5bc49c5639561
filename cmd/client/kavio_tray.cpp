#include "cmd/client/kavio_tray.h"

#include <future>

namespace pelora::clientcmd {

namespace {

const std::string kStopped = "kavio - 已停止";

std::vector<TrayItem> initialItems() {
  return {
      {"status", kStopped, "", true, false},
      {"", "", "", false, false},
      {"start", "启动隧道", "启动隧道连接", false, false},
      {"stop", "停止隧道", "停止隧道连接", false, true},
      {"", "", "", false, false},
      {"autostart_on", "开机启动", "开机时自动启动 kavio", false, false},
      {"autostart_off", "取消开机启动", "取消开机自启", false, true},
      {"", "", "", false, false},
      {"settings", "设置...", "配置 token / 端口等", false, false},
      {"", "", "", false, false},
      {"quit", "退出", "退出 kavio", false, false},
  };
}

}  // namespace

KavioTray::KavioTray(Deps d) : deps_(std::move(d)) {
  view_.tooltip = kStopped;
  view_.icon = "icon_stopped";
  view_.items = initialItems();
}

KavioTray::~KavioTray() { Shutdown(); }

TrayItem& KavioTray::item(const std::string& id) {
  for (auto& i : view_.items) {
    if (i.id == id) return i;
  }
  return view_.items.front();
}

void KavioTray::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (shut_) return;
  tasks_.emplace_back(std::move(fn));
}

void KavioTray::setStatus(const std::string& text) {
  item("status").title = text;
  view_.tooltip = "kavio - " + text;
}

void KavioTray::setRunning(const TrayConfig& c) {
  view_.icon = "icon_running";
  std::string text = "运行中 (端口 " + std::to_string(c.Port) + ")";
  if (!c.TCPPorts.empty()) text += " TCP:" + c.TCPPorts;
  item("status").title = "● " + text;
  view_.tooltip = "kavio - " + text;
  item("start").hidden = true;
  item("stop").hidden = false;
}

void KavioTray::setStopped() {
  view_.icon = "icon_stopped";
  item("status").title = "○ " + kStopped;
  view_.tooltip = kStopped;
  item("stop").hidden = true;
  item("start").hidden = false;
}

void KavioTray::notify() {
  if (deps_.changed) deps_.changed();
}

void KavioTray::refreshAutoStart() {
  bool on = deps_.autoStartEnabled && deps_.autoStartEnabled();
  {
    std::lock_guard lock(mu_);
    item("autostart_on").hidden = on;
    item("autostart_off").hidden = !on;
  }
  notify();
}

void KavioTray::Ready() {
  refreshAutoStart();
  TrayConfig c = DefaultTrayConfig(deps_.defaultServer);
  if (deps_.load) (void)deps_.load(&c);  // errors: what was read, over the defaults
  if (c.AutoConnect && !c.Key.empty()) spawn([this] { StartClient(); });
}

void KavioTray::Click(const std::string& id) {
  if (id == "start") {
    StartClient();
  } else if (id == "stop") {
    StopClient();
  } else if (id == "autostart_on" || id == "autostart_off") {
    if (deps_.setAutoStart && deps_.setAutoStart(id == "autostart_on")) refreshAutoStart();
  } else if (id == "settings") {
    spawn([this] {
      if (!deps_.runSettings || !deps_.runSettings()) return;
      // The child runs with the configuration it was started with: a running
      // tunnel restarts to take up what may have changed.
      if (!Running()) return;
      StopClient();
      waitExit(deps_.restartWait);
      std::this_thread::sleep_for(deps_.settle);
      StartClient();
    });
  } else if (id == "quit") {
    {
      std::lock_guard lock(mu_);
      if (quitting_) return;
      quitting_ = true;
    }
    StopClient();
    std::this_thread::sleep_for(deps_.settle);
    if (deps_.quit) deps_.quit();
  }
}

bool KavioTray::Running() const {
  std::lock_guard lock(mu_);
  return child_ != nullptr;
}

TrayView KavioTray::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

void KavioTray::StartClient() {
  // The child lives on a task thread of its own, which also drains its
  // output (nobody reads it: a full pipe would stall the tunnel) and waits
  // for it; this call returns once it started or could not.
  auto started = std::make_shared<std::promise<void>>();
  auto done = started->get_future();
  spawn([this, started] {
    std::shared_ptr<process::ChildProcess> child;
    {
      std::unique_lock lock(mu_);
      if (child_ || shut_) {
        started->set_value();
        return;
      }
      TrayConfig c = DefaultTrayConfig(deps_.defaultServer);
      if (deps_.load) (void)deps_.load(&c);
      if (c.Key.empty()) {
        setStatus("请先在设置里填 Key");
        lock.unlock();
        notify();
        started->set_value();
        return;
      }
      process::ChildSpec spec;
      spec.program = deps_.exePath;
      spec.argv.push_back(deps_.exePath);
      for (auto& a : ToArgs(c, deps_.defaultServer)) spec.argv.push_back(std::move(a));
      spec.env = deps_.env;
      spec.hideWindow = deps_.hideChild;
      auto proc =
          deps_.start
              ? deps_.start(spec)
              : base::Result<std::unique_ptr<process::ChildProcess>>(base::Fail("no launcher"));
      if (!proc) {
        setStatus("启动失败: " + proc.error().message());
        lock.unlock();
        notify();
        started->set_value();
        return;
      }
      child = std::move(*proc);
      child_ = child;
      setRunning(c);
    }
    notify();
    started->set_value();
    char sink[4096];
    process::ChildProcess::Stream from;
    while (child->Read(sink, sizeof sink, &from) > 0) {
    }
    child->Wait();
    {
      std::lock_guard lock(mu_);
      if (child_ == child) child_.reset();
      exits_++;
      setStopped();
    }
    cv_.notify_all();
    notify();
  });
  {
    // A task refused after Shutdown never runs: do not wait for it.
    std::lock_guard lock(mu_);
    if (shut_) return;
  }
  done.wait();
}

bool KavioTray::waitExit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return child_ == nullptr; });
}

void KavioTray::StopClient() {
  std::shared_ptr<process::ChildProcess> child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  if (!child) return;
  child->Interrupt();  // the break of its own process group on Windows
  spawn([this, child] {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, deps_.stopGrace, [&] { return child_ != child; })) {
      lock.unlock();
      child->Kill();
    }
  });
}

void KavioTray::Shutdown() {
  std::shared_ptr<process::ChildProcess> child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  if (child) {
    child->Interrupt();
    if (!waitExit(deps_.stopGrace)) child->Kill();
  }
  std::vector<std::thread> tasks;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) t.join();
    tasks.clear();
  }
}

}  // namespace pelora::clientcmd
