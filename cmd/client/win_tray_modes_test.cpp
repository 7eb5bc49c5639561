// kavio-client's tray and settings modes under Wine, run on threads of this
// process and driven by posted input: the settings window's controls, cue
// banners, bounds and message boxes, saving the file; the Chinese menu with
// its hidden items, and the log-on value written and removed from it.
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/client/settings_form.h"
#include "cmd/client/tray_config.h"
#include "cmd/client/tray_modes.h"
#include "internal/autostart/autostart.h"
#include "internal/tray/win_test_input.h"
#include "internal/tray/win_window.h"
#include "internal/win32/utf16.h"

namespace pelora::clientcmd {
namespace {

using namespace std::chrono_literals;
using namespace tray::wintest;
namespace fs = std::filesystem;

constexpr char kServer[] = "kavio.example:6639";

// A private %APPDATA% for the configuration file.
class AppData {
 public:
  AppData() {
    dir_ =
        fs::temp_directory_path() / ("kavio-tray-test-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::SetEnvironmentVariableW(L"APPDATA", dir_.wstring().c_str());
  }
  ~AppData() { fs::remove_all(dir_); }
  std::string File() {
    std::ifstream f(dir_ / "kavio" / "config.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  fs::path dir_;
};

// The settings window on a thread; its exit status once it ends.
class SettingsWindow {
 public:
  SettingsWindow() {
    thread_ = std::thread([this] {
      status_ = RunSettingsMode(kServer);
      ended_ = true;
    });
    // Shown once every control exists; the first window of a fresh prefix
    // waits for the font cache.
    EXPECT_TRUE(WaitUntil(
        [&] {
          window_ = ::FindWindowW(L"KavioSettingsWindow", nullptr);
          return window_ && ::IsWindowVisible(window_);
        },
        60s));
  }
  ~SettingsWindow() {
    if (!ended_ && window_) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND control(int id) const { return ::GetDlgItem(window_, id); }
  int Wait() {
    EXPECT_TRUE(WaitUntil([&] { return ended_.load(); }));
    return ended_ ? status_.load() : -1;
  }
  // The message box the window shows, its text, and then closes it.
  std::string MessageBoxText(const std::string& title) {
    HWND box = nullptr;
    if (!WaitUntil(
            [&] { return (box = ::FindWindowW(L"#32770", tray::Wide(title).c_str())) != nullptr; }))
      return "<none>";
    std::string text = WindowText(::GetDlgItem(box, 0xFFFF));
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    WaitUntil([&] { return !::IsWindow(box); });
    return text;
  }

 private:
  std::thread thread_;
  HWND window_ = nullptr;
  std::atomic<bool> ended_{false};
  std::atomic<int> status_{-1};
};

TEST(KavioSettings, ControlsCueBannersAndBounds) {
  AppData appdata;
  TrayConfig saved{"kvt_1", 8080, "relay.example:1", "127.0.0.1", "22", true, false};
  ASSERT_TRUE(SaveConfig(saved));
  SettingsWindow w;
  EXPECT_EQ(WindowText(::FindWindowW(L"KavioSettingsWindow", nullptr)), "kavio 设置");
  for (const auto& c : SettingsForm(saved).controls) {
    SCOPED_TRACE(c.id);
    HWND h = w.control(c.id);
    ASSERT_NE(h, nullptr);
    if (!(c.flags & tray::kCheckBox)) EXPECT_EQ(WindowText(h), c.text);
    if (c.flags & tray::kCheckBox)
      EXPECT_EQ(::SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED, c.checked);
    if (!c.cue.empty()) {
      wchar_t cue[128] = {};
      ::SendMessageW(h, 0x1502 /* EM_GETCUEBANNER */, reinterpret_cast<WPARAM>(cue), 127);
      EXPECT_EQ(Utf8(cue), c.cue);
    }
  }
  // The port takes digits only.
  EXPECT_TRUE(::GetWindowLongW(w.control(kSetPort), GWL_STYLE) & ES_NUMBER);
  Key(w.control(kSetKey), VK_ESCAPE);
  EXPECT_EQ(w.Wait(), 1);
  EXPECT_EQ(appdata.File(), EncodeTrayConfig(saved));
}

TEST(KavioSettings, SaveSaysWhyOrWritesTheFile) {
  AppData appdata;
  SettingsWindow w;
  // Defaults: no key yet.
  EXPECT_EQ(WindowText(w.control(kSetServer)), kServer);
  EXPECT_EQ(WindowText(w.control(kSetHost)), "localhost");
  ::PostMessageW(w.control(kSetSave), BM_CLICK, 0, 0);
  EXPECT_EQ(w.MessageBoxText("提示"), "Key 不能为空");

  Type(w.control(kSetKey), " kvt_新 ");
  Type(w.control(kSetPort), "70000");
  Key(w.control(kSetPort), VK_RETURN);
  EXPECT_EQ(w.MessageBoxText("提示"), "本地服务端口须在 0 到 65535 之间");

  Type(w.control(kSetPort), "3000");
  Type(w.control(kSetTCPPorts), "22,3389");
  Key(w.control(kSetAutoConnect), VK_SPACE);
  ::PostMessageW(w.control(kSetSave), BM_CLICK, 0, 0);
  EXPECT_EQ(w.Wait(), 0);
  EXPECT_EQ(appdata.File(), EncodeTrayConfig(TrayConfig{" kvt_新 ", 3000, kServer, "localhost",
                                                        "22,3389", false, true}));
}

// The tray on a thread of this process; its menu read from the open popup.
class TrayMode {
 public:
  explicit TrayMode(const std::string& exe = "C:\\nowhere\\kavio-client.exe") {
    TrayModeOptions o;
    o.exePath = exe;
    o.defaultServer = kServer;
    o.lockName = "Local\\KavioTrayTest";
    o.hideConsole = false;
    thread_ = std::thread([this, o] {
      status_ = RunTrayMode(o);
      ended_ = true;
    });
    EXPECT_TRUE(WaitUntil(
        [&] { return (window_ = ::FindWindowW(L"KavioTrayClass", nullptr)) != nullptr; }, 60s));
  }
  ~TrayMode() {
    if (!ended_) Choose("quit");
    thread_.join();
  }
  // The menu's labels as shown (separators as "-", disabled items in
  // brackets), then closed again.
  std::vector<std::string> Menu() {
    std::vector<std::string> out;
    HMENU m = Open();
    if (!m) return {"<no menu>"};
    for (int i = 0; i < ::GetMenuItemCount(m); ++i) {
      wchar_t text[128] = {};
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
      info.dwTypeData = text;
      info.cch = 127;
      ::GetMenuItemInfoW(m, UINT(i), TRUE, &info);
      std::string label = (info.fType & MFT_SEPARATOR) ? "-" : Utf8(text);
      out.push_back((info.fState & MFS_DISABLED) ? "[" + label + "]" : label);
    }
    Key(window_, VK_ESCAPE);
    WaitUntil([&] {
      return !::FindWindowW(L"#32768", nullptr) ||
             !::IsWindowVisible(::FindWindowW(L"#32768", nullptr));
    });
    return out;
  }
  // Chooses the item with this ID by keys, counting what the menu shows.
  void Choose(const std::string& id) {
    static const std::map<std::string, std::string> labels = {
        {"start", "启动隧道"},        {"stop", "停止隧道"},
        {"autostart_on", "开机启动"}, {"autostart_off", "取消开机启动"},
        {"settings", "设置..."},      {"quit", "退出"}};
    auto shown = Menu();
    int downs = 0;
    for (const auto& l : shown) {
      if (l != "-") ++downs;
      if (l == labels.at(id)) break;
    }
    Open();
    for (int i = 0; i < downs; ++i) Key(window_, VK_DOWN);
    Key(window_, VK_RETURN);
  }
  int Wait() {
    EXPECT_TRUE(WaitUntil([&] { return ended_.load(); }));
    return status_;
  }

 private:
  HMENU Open() {
    std::this_thread::sleep_for(700ms);  // a new click, not a duplicate of the last
    ::PostMessageW(window_, WM_USER + 1, 0, MAKELPARAM(WM_RBUTTONUP, 100));
    HWND popup = nullptr;
    if (!WaitUntil([&] {
          return (popup = ::FindWindowW(L"#32768", nullptr)) && ::IsWindowVisible(popup);
        }))
      return nullptr;
    return reinterpret_cast<HMENU>(::SendMessageW(popup, 0x01E1 /* MN_GETHMENU */, 0, 0));
  }

  std::thread thread_;
  HWND window_ = nullptr;
  std::atomic<bool> ended_{false};
  std::atomic<int> status_{-1};
};

TEST(KavioTrayMode, ChineseMenuWithItsHiddenItemsAndTheLogOnValue) {
  AppData appdata;
  (void)SetAutoStart(false, "");
  TrayMode t;
  EXPECT_EQ(t.Menu(), (std::vector<std::string>{"[kavio - 已停止]", "-", "启动隧道", "-",
                                                "开机启动", "-", "设置...", "-", "退出"}));
  t.Choose("autostart_on");
  ASSERT_TRUE(WaitUntil([] { return AutoStartEnabled(); }));
  EXPECT_EQ(autostart::RunValue(kAutoStartValue), "\"C:\\nowhere\\kavio-client.exe\" tray");
  EXPECT_EQ(t.Menu(), (std::vector<std::string>{"[kavio - 已停止]", "-", "启动隧道", "-",
                                                "取消开机启动", "-", "设置...", "-", "退出"}));
  t.Choose("autostart_off");
  ASSERT_TRUE(WaitUntil([] { return !AutoStartEnabled(); }));

  // No key saved: starting says so in the status line.
  t.Choose("start");
  EXPECT_TRUE(WaitUntil([&] { return t.Menu().front() == "[请先在设置里填 Key]"; }));

  // A second tray of the same user gives way.
  TrayModeOptions second;
  second.lockName = "Local\\KavioTrayTest";
  second.hideConsole = false;
  EXPECT_EQ(RunTrayMode(second), 1);

  t.Choose("quit");
  EXPECT_EQ(t.Wait(), 0);
}

// With a key saved, "启动隧道" starts the child (a stand-in that stays until
// ended) and the status shows it running; "停止隧道" ends it; quitting while
// it runs leaves no child behind.
TEST(KavioTrayMode, StartStopAndQuitWithAChild) {
  AppData appdata;
  ASSERT_TRUE(SaveConfig(TrayConfig{"kvt_k", 8080, kServer, "localhost", "22", false, false}));
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string driver =
      win32::Utf8FromUtf16((fs::path(self).parent_path() / "pelora_tray_driver.exe").u16string());
  auto children = [] {
    int n = 0;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e))
      n += _wcsicmp(e.szExeFile, L"pelora_tray_driver.exe") == 0;
    ::CloseHandle(snap);
    return n;
  };
  ASSERT_EQ(children(), 0);
  {
    TrayMode t(driver);
    t.Choose("start");
    EXPECT_TRUE(WaitUntil([&] {
      return t.Menu() == std::vector<std::string>{"[● 运行中 (端口 8080) TCP:22]",
                                                  "-",
                                                  "停止隧道",
                                                  "-",
                                                  "开机启动",
                                                  "-",
                                                  "设置...",
                                                  "-",
                                                  "退出"};
    }));
    EXPECT_EQ(children(), 1);
    t.Choose("stop");
    EXPECT_TRUE(WaitUntil([&] { return t.Menu().front() == "[○ kavio - 已停止]"; }));
    EXPECT_EQ(children(), 0);
    t.Choose("start");
    EXPECT_TRUE(WaitUntil([&] { return children() == 1; }));
    t.Choose("quit");
    EXPECT_EQ(t.Wait(), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return children() == 0; }));
}

}  // namespace
}  // namespace pelora::clientcmd
