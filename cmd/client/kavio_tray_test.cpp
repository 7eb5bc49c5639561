// kavio-client's tray mode with a fake launcher: the menu and its states,
// starting and stopping the tunnel child, the log-on items, the settings
// round and quitting.
#include "cmd/client/kavio_tray.h"

#include <atomic>
#include <deque>

#include <gtest/gtest.h>

#include "internal/testsupport/testsupport.h"

namespace pelora::clientcmd {
namespace {
using namespace std::chrono_literals;

// A child that runs until it is interrupted (unless it ignores that), killed
// or told to end. Its state outlives the process object the tray drops.
struct ChildState {
  explicit ChildState(bool ignore) : ignoreBreak(ignore) {}
  void End() {
    std::lock_guard l(mu);
    ended = true;
    cv.notify_all();
  }
  void WaitEnd() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ended; });
  }
  const bool ignoreBreak;
  std::atomic<int> interrupts{0}, kills{0};
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

class FakeChild : public process::ChildProcess {
 public:
  explicit FakeChild(std::shared_ptr<ChildState> s) : s_(std::move(s)) {}
  long Read(char*, size_t, Stream*) override {
    s_->WaitEnd();
    return 0;
  }
  void CancelReads() override {}
  bool Interrupt() override {
    s_->interrupts++;
    if (!s_->ignoreBreak) s_->End();
    return true;
  }
  void Kill() override {
    s_->kills++;
    s_->End();
  }
  void Wait() override { s_->WaitEnd(); }
  long Pid() const override { return 7; }

 private:
  std::shared_ptr<ChildState> s_;
};

struct KavioTrayTest : ::testing::Test {
  KavioTray::Deps deps() {
    KavioTray::Deps d;
    d.load = [this](TrayConfig* c) {
      std::lock_guard l(mu);
      *c = config;
      return base::Status{};
    };
    d.start = [this](const process::ChildSpec& spec)
        -> base::Result<std::unique_ptr<process::ChildProcess>> {
      std::lock_guard l(mu);
      specs.push_back(spec);
      if (failStart) return base::Fail("exec format error");
      auto state = std::make_shared<ChildState>(ignoreBreak);
      children.push_back(state);
      return std::make_unique<FakeChild>(state);
    };
    d.exePath = "C:\\kavio\\kavio-client.exe";
    d.defaultServer = "kavio.example:6639";
    d.autoStartEnabled = [this] { return autoStart.load(); };
    d.setAutoStart = [this](bool on) {
      if (registryFails) return base::Status(base::Fail("access denied"));
      autoStart = on;
      return base::Status{};
    };
    d.runSettings = [this] {
      settingsRuns++;
      return true;
    };
    d.quit = [this] { quits++; };
    d.changed = [this] { changes++; };
    d.stopGrace = 100ms;
    d.restartWait = 500ms;
    d.settle = 10ms;
    return d;
  }
  std::shared_ptr<ChildState> child(size_t i) {
    std::lock_guard l(mu);
    return i < children.size() ? children[i] : nullptr;
  }
  size_t started() {
    std::lock_guard l(mu);
    return specs.size();
  }
  static const TrayItem& find(const TrayView& v, const std::string& id) {
    for (const auto& i : v.items)
      if (i.id == id) return i;
    static TrayItem none;
    ADD_FAILURE() << "no item " << id;
    return none;
  }

  std::mutex mu;
  TrayConfig config{"kvt_key", 8080, "kavio.example:6639", "localhost", "22", false, false};
  std::vector<process::ChildSpec> specs;
  std::vector<std::shared_ptr<ChildState>> children;
  bool failStart = false, ignoreBreak = false;
  std::atomic<bool> autoStart{false}, registryFails{false};
  std::atomic<int> settingsRuns{0}, quits{0}, changes{0};
};

TEST_F(KavioTrayTest, MenuAndItsStates) {
  KavioTray t(deps());
  auto v = t.View();
  std::vector<std::string> ids, titles;
  for (const auto& i : v.items) {
    ids.push_back(i.id);
    titles.push_back(i.title);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "", "start", "stop", "", "autostart_on",
                                           "autostart_off", "", "settings", "", "quit"}));
  EXPECT_EQ(titles,
            (std::vector<std::string>{"kavio - 已停止", "", "启动隧道", "停止隧道", "", "开机启动",
                                      "取消开机启动", "", "设置...", "", "退出"}));
  EXPECT_TRUE(find(v, "status").disabled);
  EXPECT_TRUE(find(v, "stop").hidden);
  EXPECT_EQ(find(v, "settings").tooltip, "配置 token / 端口等");
  EXPECT_EQ(v.tooltip, "kavio - 已停止");
  EXPECT_EQ(v.icon, "icon_stopped");

  autoStart = true;
  t.Ready();  // no auto-connect: nothing starts
  v = t.View();
  EXPECT_TRUE(find(v, "autostart_on").hidden);
  EXPECT_FALSE(find(v, "autostart_off").hidden);
  EXPECT_EQ(started(), 0u);

  const int before = changes;
  t.Click("start");
  t.Click("start");  // one child only
  ASSERT_TRUE(t.Running());
  EXPECT_EQ(started(), 1u);
  EXPECT_EQ(changes, before + 1) << "the icon is told once the child runs";
  EXPECT_EQ(specs[0].argv,
            (std::vector<std::string>{"C:\\kavio\\kavio-client.exe", "-k", "kvt_key", "-p", "8080",
                                      "--tcp-ports", "22", "--no-p2p"}));
  v = t.View();
  EXPECT_EQ(find(v, "status").title, "● 运行中 (端口 8080) TCP:22");
  EXPECT_EQ(v.tooltip, "kavio - 运行中 (端口 8080) TCP:22");
  EXPECT_EQ(v.icon, "icon_running");
  EXPECT_TRUE(find(v, "start").hidden);
  EXPECT_FALSE(find(v, "stop").hidden);

  // A child that ends by itself (the service refused it) shows stopped.
  child(0)->End();
  ASSERT_TRUE(testsupport::Eventually([&] { return !t.Running() && changes == before + 2; }));
  v = t.View();
  EXPECT_EQ(find(v, "status").title, "○ kavio - 已停止");
  EXPECT_FALSE(find(v, "start").hidden);
  EXPECT_TRUE(find(v, "stop").hidden);

  // The log-on items follow the registry; a failed change leaves them.
  t.Click("autostart_off");
  EXPECT_FALSE(find(t.View(), "autostart_on").hidden);
  registryFails = true;
  t.Click("autostart_on");
  EXPECT_FALSE(find(t.View(), "autostart_on").hidden);
}

TEST_F(KavioTrayTest, StartFailuresShowInTheStatus) {
  KavioTray t(deps());
  config.Key = "";
  t.Click("start");
  EXPECT_EQ(find(t.View(), "status").title, "请先在设置里填 Key");
  EXPECT_EQ(t.View().tooltip, "kavio - 请先在设置里填 Key");
  EXPECT_EQ(started(), 0u);
  config.Key = "kvt_key";
  failStart = true;
  t.Click("start");
  EXPECT_EQ(find(t.View(), "status").title, "启动失败: exec format error");
  EXPECT_FALSE(t.Running());
}

TEST_F(KavioTrayTest, AutoConnectStopKillSettingsAndQuit) {
  config.AutoConnect = true;
  ignoreBreak = true;  // the first child ignores the break
  KavioTray t(deps());
  t.Ready();
  ASSERT_TRUE(testsupport::Eventually([&] { return t.Running(); }));

  t.Click("stop");
  ASSERT_TRUE(testsupport::Eventually([&] { return !t.Running(); }));
  EXPECT_EQ(child(0)->interrupts.load(), 1);
  EXPECT_EQ(child(0)->kills.load(), 1) << "killed after the grace period";

  // Settings while running: the tunnel restarts with the saved configuration.
  ignoreBreak = false;
  t.Click("start");
  ASSERT_TRUE(t.Running());
  config.Port = 9090;
  t.Click("settings");
  ASSERT_TRUE(testsupport::Eventually([&] { return started() == 3 && t.Running(); }));
  EXPECT_EQ(settingsRuns.load(), 1);
  EXPECT_EQ(child(1)->kills.load(), 0);
  EXPECT_EQ(specs[2].argv[4], "9090");

  t.Click("quit");
  t.Click("quit");
  EXPECT_EQ(quits.load(), 1);
  ASSERT_TRUE(testsupport::Eventually([&] { return !t.Running(); }));
  EXPECT_EQ(child(2)->interrupts.load(), 1);
}

}  // namespace
}  // namespace pelora::clientcmd
