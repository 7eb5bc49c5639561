// The Windows icon under Wine: the tray runs on a thread of this process
// (menus cannot be read from another process under Wine) and is driven by
// the messages the shell and the keyboard would post.
#include "internal/tray/win_tray.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tray/win_test_input.h"

namespace pelora::tray {
namespace {

using namespace std::chrono_literals;
using namespace wintest;

constexpr UINT kSystray = WM_USER + 1;

struct ShownItem {
  UINT id = 0;
  std::u16string label;
  bool separator = false, disabled = false, checked = false;
};

std::vector<ShownItem> ReadMenu(void* menu) {
  std::vector<ShownItem> out;
  HMENU m = static_cast<HMENU>(menu);
  int n = ::GetMenuItemCount(m);
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 255;
    if (!::GetMenuItemInfoW(m, UINT(i), TRUE, &info)) continue;
    out.push_back({info.wID, reinterpret_cast<const char16_t*>(text),
                   (info.fType & MFT_SEPARATOR) != 0, (info.fState & MFS_DISABLED) != 0,
                   (info.fState & MFS_CHECKED) != 0});
  }
  return out;
}

// A tray on its own thread, with its log kept for the assertions.
class RunningTray {
 public:
  explicit RunningTray(WinTrayOptions o = {}) {
    home_ = std::filesystem::temp_directory_path() /
            ("pelora-tray-test-" + std::to_string(::GetCurrentProcessId()));
    o.home = home_.string();
    o.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
    tray_ = std::make_unique<WinTray>(std::move(o));
  }
  ~RunningTray() { Stop(); }

  void Start() {
    thread_ = std::thread([this] {
      auto st = tray_->Run();
      std::lock_guard lock(mu_);
      result_ = st ? "" : st.error().message();
      ended_ = true;
    });
    // Long: the first window of a fresh Wine prefix waits for its font cache.
    ASSERT_TRUE(WaitUntil([&] { return tray_->window() != nullptr; }, 60s)) << LogText();
  }
  std::string Stop() {
    if (!thread_.joinable()) return result();
    tray_->Stop();
    thread_.join();
    return result();
  }
  std::string result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  WinTray& tray() { return *tray_; }
  HWND window() { return static_cast<HWND>(tray_->window()); }
  void Post(UINT msg, WPARAM wp, LPARAM lp) { ASSERT_TRUE(::PostMessageW(window(), msg, wp, lp)); }
  void RightClick() {
    // One right click reaches the icon twice: the second notification comes
    // while the menu of the first is already open.
    Post(kSystray, 0, MAKELPARAM(WM_RBUTTONUP, 100));
    Post(kSystray, 0, MAKELPARAM(WM_CONTEXTMENU, 100));
    ASSERT_TRUE(WaitUntil([&] { return tray_->menuOpen(); })) << LogText();
  }
  void Key(WPARAM vk) {
    Post(WM_KEYDOWN, vk, 1);
    Post(WM_KEYUP, vk, 0xC0000001);
  }
  int Count(const std::string& needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : log_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string LogText() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : log_) all += l + "\n";
    return all;
  }

 private:
  std::filesystem::path home_;
  std::unique_ptr<WinTray> tray_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::string result_;
  bool ended_ = false;
};

const std::vector<MenuItem> kItems = {
    {"status", "Running", true},
    {"start", "Start server"},
    {"autostart_on", "开机自启", false, true},
    {.Separator = true},
    {"screenshot", "Screenshot"},
    {"exit", "Exit"},
};

TEST(WinTray, RunAddsTheIconAndStopRemovesIt) {
  RunningTray t;
  t.tray().SetTooltip("before the icon");
  t.Start();
  auto calls = t.tray().notifyCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().op, unsigned(NIM_ADD));
  EXPECT_TRUE(calls.front().ok);
  EXPECT_TRUE(calls.front().flags & NIF_MESSAGE);
  // The tooltip set before Run is applied once the icon exists.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& c : t.tray().notifyCalls())
      if (c.op == NIM_MODIFY && c.ok && c.tip == u"before the icon" && (c.flags & NIF_TIP))
        return true;
    return false;
  })) << t.LogText();

  EXPECT_EQ(t.Stop(), "");
  calls = t.tray().notifyCalls();
  EXPECT_EQ(calls.back().op, unsigned(NIM_DELETE));
  EXPECT_TRUE(calls.back().ok);
  EXPECT_EQ(t.Count("[tray] WM_QUIT received, exiting"), 1);
}

TEST(WinTray, LongTooltipIsCutTo127Units) {
  RunningTray t;
  t.Start();
  std::string text;
  for (int i = 0; i < 200; ++i) text += char('a' + i % 26);
  t.tray().SetTooltip(text);
  std::u16string want(text.begin(), text.begin() + 127);
  EXPECT_TRUE(WaitUntil([&] {
    auto calls = t.tray().notifyCalls();
    return calls.back().op == NIM_SETVERSION && calls[calls.size() - 2].tip == want;
  })) << t.LogText();
}

TEST(WinTray, OneRightClickOpensOneMenuAsPlanned) {
  RunningTray t;
  t.Start();
  t.tray().SetMenu(kItems);
  ASSERT_TRUE(WaitUntil([&] { return t.Count("wmBuildMenu -> rebuild") == 1; }));
  t.RightClick();
  ASSERT_TRUE(WaitUntil([&] { return t.Count("SUPPRESSED") + t.Count("menu already open") == 1; }))
      << t.LogText();
  EXPECT_EQ(t.Count("right-click -> showMenu"), 2) << "one open, one suppressed:\n" << t.LogText();

  auto shown = ReadMenu(t.tray().popupMenu());
  ASSERT_EQ(shown.size(), kItems.size());
  const std::vector<UINT> ids = {2200, 2101, 2103, 2090, 2201, 2107};
  for (size_t i = 0; i < kItems.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i].id, ids[i]);
    EXPECT_EQ(shown[i].separator, kItems[i].Separator);
    if (kItems[i].Separator) continue;
    EXPECT_EQ(shown[i].disabled, kItems[i].Disabled);
    EXPECT_EQ(shown[i].checked, kItems[i].Checked);
  }
  EXPECT_EQ(shown[0].label, u"Running");
  EXPECT_EQ(shown[2].label, u"开机自启");
  t.Key(VK_ESCAPE);
  EXPECT_TRUE(WaitUntil([&] { return !t.tray().menuOpen(); })) << t.LogText();
}

TEST(WinTray, ChoosingAnItemCallsBackWithItsID) {
  RunningTray t;
  std::mutex mu;
  std::vector<std::string> chosen;
  t.tray().SetCallback([&](const std::string& id) {
    std::lock_guard lock(mu);
    chosen.push_back(id);
  });
  t.tray().SetMenu(kItems);
  t.Start();
  // Keys move over every item but separators (the disabled status line
  // too). "screenshot" has no fixed ID (2201 here) and still reaches the
  // callback.
  for (auto [downs, want] : {std::pair{4, "screenshot"}, std::pair{2, "start"}}) {
    SCOPED_TRACE(want);
    std::this_thread::sleep_for(700ms);  // past the duplicate-click window
    t.RightClick();
    for (int i = 0; i < downs; ++i) t.Key(VK_DOWN);
    t.Key(VK_RETURN);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return !chosen.empty();
    })) << t.LogText();
    std::lock_guard lock(mu);
    EXPECT_EQ(chosen, std::vector<std::string>{want});
    chosen.clear();
  }
}

TEST(WinTray, MenuChangesWhileOpenApplyAfterItCloses) {
  RunningTray t;
  t.tray().SetMenu(kItems);
  t.Start();
  t.RightClick();
  auto changed = kItems;
  changed[0].Label = "Stopped";
  std::thread other([&] { t.tray().SetMenu(changed); });
  other.join();
  ASSERT_TRUE(WaitUntil([&] { return t.Count("wmBuildMenu deferred (menu open)") == 1; }))
      << t.LogText();
  EXPECT_EQ(ReadMenu(t.tray().popupMenu())[0].label, u"Running");
  t.Key(VK_ESCAPE);
  ASSERT_TRUE(WaitUntil([&] { return t.Count("running deferred rebuild") == 1; })) << t.LogText();
  ASSERT_TRUE(WaitUntil([&] {
    auto shown = ReadMenu(t.tray().popupMenu());
    return !shown.empty() && shown[0].label == u"Stopped";
  }));
}

TEST(WinTray, ASecondInstanceSaysItIsAlreadyRunning) {
  WinTrayOptions o;
  o.lockName = "Local\\PeloraTrayTestInstance";
  {
    RunningTray first(o);
    first.Start();
    WinTray second(o);
    EXPECT_FALSE(second.Claim());
    auto st = second.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Pelora tray is already running");
    for (const auto& c : first.tray().notifyCalls()) EXPECT_NE(c.op, unsigned(NIM_DELETE));
    EXPECT_EQ(first.Stop(), "");
  }
  // The lock goes with the tray that held it.
  WinTray later(o);
  EXPECT_TRUE(later.Claim());
}

TEST(WinTray, TaskbarRestartAddsTheIconAgain) {
  RunningTray t;
  t.Start();
  t.Post(::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return t.Count("taskbarCreated: icon re-added") == 1; }))
      << t.LogText();
  auto calls = t.tray().notifyCalls();
  ASSERT_GE(calls.size(), 3u);
  std::vector<std::pair<unsigned, bool>> last(3);
  std::transform(calls.end() - 3, calls.end(), last.begin(), [](const NotifyCall& c) {
    return std::pair{c.op, c.ok};
  });
  EXPECT_EQ(last, (std::vector<std::pair<unsigned, bool>>{
                      {NIM_DELETE, true}, {NIM_ADD, true}, {NIM_SETVERSION, true}}));
}

}  // namespace
}  // namespace pelora::tray
