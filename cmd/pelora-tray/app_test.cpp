// TrayApp with a fake tray and fake server processes: the states and their
// tooltips and menus, the addresses read from the server, copying, stopping,
// a server that ends by itself, and a restart racing the old server's end.
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "internal/testsupport/testsupport.h"

#include "cmd/pelora-tray/app.h"
#include "cmd/pelora-tray/test_http.h"
#include "cmd/pelora-tray/texts.h"

namespace pelora::trayapp {
namespace {
using namespace std::chrono_literals;
using Stream = process::ChildProcess::Stream;

class FakeTray : public tray::Tray {
 public:
  base::Status Run() override { return {}; }
  void SetCallback(Callback) override {}
  void SetMenu(std::vector<tray::MenuItem> items) override {
    std::lock_guard l(mu);
    menu = std::move(items);
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard l(mu);
    tips.push_back(text);
  }
  void Stop() override { stopped = true; }
  std::string firstItem() {
    std::lock_guard l(mu);
    return menu.empty() ? "" : menu[0].ID;
  }
  bool copyEnabled() {
    std::lock_guard l(mu);
    return menu.size() == 9 && !menu[5].Disabled;
  }
  std::string lastTip() {
    std::lock_guard l(mu);
    return tips.empty() ? "" : tips.back();
  }
  std::vector<std::string> allTips() {
    std::lock_guard l(mu);
    return tips;
  }
  std::atomic<bool> stopped{false};

 private:
  std::mutex mu;
  std::vector<tray::MenuItem> menu;
  std::vector<std::string> tips;
};

class FakeServer : public process::ChildProcess {
 public:
  long Read(char* buf, size_t size, Stream* from) override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !out.empty() || closed || cancelled; });
    if (out.empty()) return 0;
    auto& [s, text] = out.front();
    size_t n = std::min(size, text.size());
    std::memcpy(buf, text.data(), n);
    *from = s;
    text.erase(0, n);
    if (text.empty()) out.pop_front();
    return long(n);
  }
  void CancelReads() override {
    std::lock_guard l(mu);
    cancelled = true;
    cv.notify_all();
  }
  bool Interrupt() override {
    End();
    return true;
  }
  void Kill() override { End(); }
  void Wait() override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return exited; });
  }
  long Pid() const override { return 4242; }

  void Say(Stream s, std::string text) {
    std::lock_guard l(mu);
    out.emplace_back(s, std::move(text));
    cv.notify_all();
  }
  void End() {
    std::lock_guard l(mu);
    exited = closed = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Stream, std::string>> out;
  bool closed = false, exited = false, cancelled = false;
};

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kKey = "kva_agentsecret1";

struct AppTest : ::testing::Test {
  void SetUp() override { SetUILanguage("en"); }
  Deps deps() {
    Deps d;
    d.findServer = [this] { return serverPath; };
    d.start = [this](const process::ChildSpec& spec)
        -> base::Result<std::unique_ptr<process::ChildProcess>> {
      std::lock_guard l(mu);
      specs.push_back(spec);
      if (failStart) return base::Fail("exec format error");
      auto s = std::make_unique<FakeServer>();
      servers.push_back(s.get());
      return s;
    };
    // Ending the tree ends the server unless the test holds it.
    d.endTree = [this](process::ChildProcess& c) {
      ended++;
      if (!holdEnd) c.Kill();
    };
    d.copyToClipboard = [this](const std::string& t) {
      std::lock_guard l(mu);
      clipboard = t;
    };
    d.log = [this](const std::string& line) {
      std::lock_guard l(mu);
      logs.push_back(line);
    };
    d.domain = "relay.example";
    d.restoreAfter = 50ms;
    return d;
  }
  FakeServer* server(size_t i) {
    std::lock_guard l(mu);
    return i < servers.size() ? servers[i] : nullptr;
  }
  size_t started() {
    std::lock_guard l(mu);
    return specs.size();
  }

  FakeTray tray;
  std::mutex mu;
  std::string serverPath = "C:\\Pelora\\pelora-server.exe";
  bool failStart = false;
  std::atomic<bool> holdEnd{false};
  std::atomic<int> ended{0};
  std::vector<process::ChildSpec> specs;
  std::vector<FakeServer*> servers;
  std::vector<std::string> logs;
  std::string clipboard;
  settings::Settings s{kKey, "pc", kToken, false, ""};
};

TEST_F(AppTest, RunsTheServerReadsItsAddressAndCopiesIt) {
  TrayApp app(s, tray, deps());
  app.onMenuItem("start");
  app.onMenuItem("start");  // a second request while starting is ignored
  // The state changes first, the icon follows.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return app.state() == State::kRunning && tray.allTips().size() >= 2; }));
  EXPECT_EQ(tray.allTips(), (std::vector<std::string>{"Pelora — Starting…",
                                                      "Pelora — Running (waiting for URL…)"}));
  EXPECT_EQ(tray.firstItem(), "stop");
  EXPECT_FALSE(tray.copyEnabled());
  ASSERT_EQ(started(), 1u);
  EXPECT_EQ(specs[0].argv,
            (std::vector<std::string>{serverPath, "-token", kToken, "-verbose",
                                      "-kavio-agent-token", kKey, "-kavio-subdomain", "pc"}));

  // Copying before there is an address says so.
  app.copyAddress();
  EXPECT_EQ(tray.lastTip(), "Pelora — No URL yet (server not ready)");

  auto* srv = server(0);
  srv->Say(Stream::kStderr, "[pelora] local UI:   http://127.0.0.1:8091\r\n[pelora] open in br");
  srv->Say(Stream::kStdout, "[kavio] [OK] Proxy URL: https://relay.example/abc\n");
  srv->Say(Stream::kStderr, "owser: https://pc.relay.example?token=" + kToken + "\n");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return app.publicURL() == "https://pc.relay.example";
  })) << app.publicURL();
  EXPECT_EQ(app.localUIURL(), "http://127.0.0.1:8091");
  EXPECT_TRUE(testsupport::Eventually([&] { return tray.copyEnabled(); }));

  app.onMenuItem("copy_address");
  EXPECT_EQ(clipboard, "https://pc.relay.example?token=" + kToken);
  EXPECT_EQ(tray.lastTip(), "Pelora — Address copied!");
  EXPECT_TRUE(testsupport::Eventually([&] { return tray.lastTip() == "Pelora — Running"; }));

  app.onMenuItem("stop");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return app.state() == State::kStopped && tray.lastTip() == "Pelora — Stopped"; }));
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(tray.firstItem(), "start");
  EXPECT_EQ(app.publicURL(), "");
  app.Shutdown();
  // Neither secret reached the log in clear.
  std::lock_guard l(mu);
  bool sawLine = false;
  for (const auto& line : logs) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    sawLine |= line == "[server] [pelora] open in browser: https://pc.relay.example?token=0123****";
  }
  EXPECT_TRUE(sawLine);
}

TEST_F(AppTest, AServerThatEndsByItselfIsShownStoppedButARestartIsNot) {
  TrayApp app(s, tray, deps());
  app.onMenuItem("start");
  ASSERT_TRUE(testsupport::Eventually([&] { return app.state() == State::kRunning; }));
  server(0)->End();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return app.state() == State::kStopped && tray.firstItem() == "start"; }));
  EXPECT_EQ(tray.lastTip(), "Pelora — Stopped");

  // A restart: the old server ends only after the new one runs.
  app.onMenuItem("start");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return app.state() == State::kRunning && server(1) != nullptr; }));
  holdEnd = true;
  std::thread stopper([&] { app.stopServer(); });  // waits for the old server's end
  ASSERT_TRUE(
      testsupport::Eventually([&] { return ended.load() == 1 && app.state() == State::kStopped; }));
  app.onMenuItem("start");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return server(2) != nullptr && app.state() == State::kRunning; }));
  server(1)->End();  // the old one goes now
  stopper.join();
  std::this_thread::sleep_for(50ms);  // the old watcher has nothing more to do
  EXPECT_EQ(app.state(), State::kRunning);
  EXPECT_EQ(tray.firstItem(), "stop");
  EXPECT_EQ(tray.lastTip(), "Pelora — Running (waiting for URL…)");
  holdEnd = false;
  app.Shutdown();
  EXPECT_EQ(app.state(), State::kStopped);
}

TEST_F(AppTest, MissingOrUnstartableServerAndExit) {
  struct Case {
    std::string path;
    bool fail;
    std::string tip;
  } cases[] = {
      {"", false, "Pelora — Error (server not found)"},
      {"C:\\Pelora\\pelora-server.exe", true, "Pelora — Error (could not start)"},
  };
  for (const auto& c : cases) {
    serverPath = c.path;
    failStart = c.fail;
    FakeTray t;
    TrayApp app(s, t, deps());
    app.startServer();
    EXPECT_EQ(app.state(), State::kStopped);
    EXPECT_EQ(t.lastTip(), c.tip);
    EXPECT_EQ(t.firstItem(), "start");
  }
  serverPath = "C:\\Pelora\\pelora-server.exe";
  failStart = false;
  TrayApp app(s, tray, deps());
  app.onMenuItem("start");
  ASSERT_TRUE(testsupport::Eventually([&] { return app.state() == State::kRunning; }));
  app.onMenuItem("exit");
  ASSERT_TRUE(testsupport::Eventually([&] { return tray.stopped.load(); }));
  EXPECT_EQ(app.state(), State::kStopped);
  EXPECT_EQ(ended.load(), 1);
}

// The screenshot command through the server's address: the picture saved in
// the pictures folder, opened, and the tooltip telling where; without a
// server, a failure in the tooltip and both reasons in the log.
TEST_F(AppTest, ScreenshotIsSavedOpenedAndShown) {
  testhttp::Server shot({{"/api/screenshot", 200, "\x89PNG from the server"}});
  char tmpl[] = "/tmp/pelora-home-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  std::vector<std::string> opened;
  Deps d = deps();
  d.home = home;
  d.openImage = [&](const std::string& path) {
    std::lock_guard l(mu);
    opened.push_back(path);
  };
  TrayApp app(s, tray, d);

  app.onMenuItem("screenshot");  // no server yet
  ASSERT_TRUE(testsupport::Eventually([&] { return tray.lastTip() == "Pelora — Stopped"; }));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(opened.empty());
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "[tray] screenshot failed: no screenshot endpoint available (server not "
                        "running?) (local: no local screenshot backend for linux)"),
              logs.end());
  }
  auto tips = tray.allTips();
  ASSERT_GE(tips.size(), 3u);
  EXPECT_EQ(tips[tips.size() - 3], "Pelora — Taking screenshot…");
  EXPECT_EQ(tips[tips.size() - 2], "Pelora — Screenshot failed");

  app.onMenuItem("start");
  ASSERT_TRUE(testsupport::Eventually([&] { return server(0) != nullptr; }));
  server(0)->Say(Stream::kStderr, "[pelora] local UI:   " + shot.base() + "/\n");
  ASSERT_TRUE(testsupport::Eventually([&] { return !app.localUIURL().empty(); }));
  app.onMenuItem("screenshot");
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard l(mu);
    return !opened.empty();
  }));
  const std::string path = opened[0];
  EXPECT_TRUE(path.starts_with(home + "/Pictures/Pelora/pelora-")) << path;
  std::ifstream f(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "\x89PNG from the server");
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto t = tray.allTips();
    return std::find(t.begin(), t.end(), "Pelora — Screenshot saved: " + path) != t.end();
  }));
  EXPECT_TRUE(testsupport::Eventually([&] {
    return tray.lastTip() == "Pelora — Running (waiting for URL…)" ||
           tray.lastTip() == "Pelora — Running";
  })) << tray.lastTip();
  app.Shutdown();
  for (const auto& line : logs) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// The settings dialog through the app: a confirmed dialog is saved and
// applied (language at once, log-on entry, stale clients, a restart when the
// key or the token changed); Cancel and a second opening change nothing.
TEST_F(AppTest, SettingsDialogAppliesWhatWasConfirmed) {
  std::vector<settings::Settings> saved;
  std::vector<std::string> killed, autostart;
  std::optional<DialogResult> answer;
  TrayApp* appPtr = nullptr;
  Deps d = deps();
  d.save = [&](const settings::Settings& x) {
    std::lock_guard l(mu);
    saved.push_back(x);
    return base::Status{};
  };
  d.generateToken = [] { return base::Result<std::string>("fresh-token"); };
  d.enableAutoStart = [&](const std::string& exe) {
    std::lock_guard l(mu);
    autostart.push_back("on " + exe);
    return base::Status{};
  };
  d.disableAutoStart = [&] {
    std::lock_guard l(mu);
    autostart.push_back("off");
    return base::Fail("access denied");
  };
  d.exePath = "C:\\Pelora\\pelora-tray.exe";
  d.killStale = [&](const std::string& key) {
    std::lock_guard l(mu);
    killed.push_back(key);
  };
  d.runDialog = [&](const settings::Settings& opened, const std::string&,
                    const std::string& token) -> std::optional<DialogResult> {
    EXPECT_EQ(opened.AuthToken, token);
    appPtr->onMenuItem("settings");  // a second opening while this one is open
    return answer;
  };
  settings::Settings start{"", "pc", kToken, false, ""};
  TrayApp app(start, tray, d);
  appPtr = &app;
  app.onMenuItem("start");
  ASSERT_TRUE(testsupport::Eventually([&] { return app.state() == State::kRunning; }));

  // Cancel: nothing saved or restarted.
  answer = DialogResult{"kvt_ignored", "x", true, "zh", false};
  app.onMenuItem("settings");
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(saved.empty());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "[tray] settings dialog already open — ignoring"),
              logs.end());
  }

  // OK with a key where there was none, an emptied token and Chinese.
  answer = DialogResult{"kvt_new", "", false, "zh", true};
  app.onMenuItem("settings");
  ASSERT_TRUE(testsupport::Eventually([&] { return started() == 2; }))
      << "the running server is restarted";
  ASSERT_TRUE(testsupport::Eventually([&] { return app.state() == State::kRunning; }));
  auto now = app.currentSettings();
  EXPECT_EQ(now, (settings::Settings{"kvt_new", "pc", "fresh-token", false, "zh"}));
  EXPECT_EQ(specs[1].argv[2], "fresh-token");
  EXPECT_EQ(UILanguage(), "zh");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], now);
    EXPECT_EQ(killed, (std::vector<std::string>{"", ""}));  // the old (no) key, then no key
    EXPECT_EQ(autostart, (std::vector<std::string>{"off"}));
    auto has = [&](const std::string& line) {
      return std::find(logs.begin(), logs.end(), line) != logs.end();
    };
    EXPECT_TRUE(has("[tray] access token cleared by user — new token generated"));
    EXPECT_TRUE(has("autostart disable: access denied"));
    EXPECT_TRUE(has("[tray] settings saved (key_len=7 token_len=11 lang=zh)"));
  }

  // Only the language: relabelled, nothing restarted or killed.
  answer = DialogResult{"kvt_new", "fresh-token", false, "en", true};
  app.onMenuItem("settings");
  ASSERT_TRUE(testsupport::Eventually([&] { return UILanguage() == "en"; }));
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::lock_guard l(mu);
    return saved.size() == 2;
  }));
  EXPECT_EQ(started(), 2u);

  // The menu's log-on items.
  app.onMenuItem("autostart_on");
  EXPECT_TRUE(app.currentSettings().AutoStart);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(autostart.back(), "on C:\\Pelora\\pelora-tray.exe");
    EXPECT_TRUE(saved.back().AutoStart);
  }
  app.onMenuItem("autostart_off");
  EXPECT_FALSE(app.currentSettings().AutoStart);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(autostart.back(), "off");
    EXPECT_FALSE(saved.back().AutoStart);
  }
  app.Shutdown();
  SetUILanguage("en");
}

}  // namespace
}  // namespace pelora::trayapp
