// pelora-tray's Windows layer under Wine: the settings dialog as a real
// window (read with WM_GETTEXT and friends, driven by posted input), the
// application's menu on the real icon in both languages, the clipboard with
// Chinese text and the log-on value in the registry.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/pelora-tray/app.h"
#include "cmd/pelora-tray/clipboard.h"
#include "cmd/pelora-tray/server_control.h"
#include "cmd/pelora-tray/stale.h"
#include "cmd/pelora-tray/texts.h"
#include "cmd/pelora-tray/win_dialog.h"
#include "internal/autostart/autostart.h"
#include "internal/capture/capture.h"
#include "internal/compress/compress.h"
#include "internal/tray/win_test_input.h"
#include "internal/tray/win_tray.h"
#include "internal/win32/utf16.h"

namespace pelora::trayapp {
namespace {

using namespace std::chrono_literals;
using namespace tray::wintest;

std::string ClassOf(HWND h) {
  wchar_t buf[64] = {};
  ::GetClassNameW(h, buf, 63);
  return Utf8(buf);
}

std::string Clipboard() {
  if (!::OpenClipboard(nullptr)) return "<closed>";
  std::string out;
  if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
      out = Utf8(p);
      ::GlobalUnlock(h);
    }
  }
  ::CloseClipboard();
  return out;
}

// The screen as a PNG among the test artifacts (PELORA_ARTIFACTS_DIR), to
// look at the windows in both languages; nothing when it is not set.
void SaveScreen(const std::string& name) {
  const char* dir = std::getenv("PELORA_ARTIFACTS_DIR");
  if (!dir || !*dir) return;
  auto cap = capture::NewGDI();
  ASSERT_TRUE(cap);
  auto img = (*cap)->Capture();
  ASSERT_TRUE(img);
  auto png = compress::EncodePNG(**img);
  ASSERT_TRUE(png);
  std::filesystem::create_directories(dir);
  std::ofstream(std::filesystem::path(dir) / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

const settings::Settings kSettings{"kvt_key", "pc", "tok123", true, "zh"};

// The dialog on a thread of its own, as on the tray's thread.
class OpenDialog {
 public:
  OpenDialog(const std::string& address, std::vector<std::string>* copied,
             std::vector<std::string>* log)
      : log_(log) {
    thread_ = std::thread([=, this] {
      DialogEnv env;
      env.log = [log](const std::string& l) { log->push_back(l); };
      env.copy = [copied](const std::string& t) {
        copied->push_back(t);
        copyToClipboardWindows(t);
      };
      env.generateToken = [] {
        return base::Result<std::string>("fresh0123456789abcdef0123456789ab");
      };
      result_ = RunSettingsDialog(kSettings, address, "tok123", env);
      ended_ = true;
    });
    // Shown once every control exists. The first window of a fresh Wine
    // prefix waits for its font cache.
    EXPECT_TRUE(WaitUntil(
        [&] {
          window_ = ::FindWindowW(L"PeloraSettingsDlg", nullptr);
          return window_ && ::IsWindowVisible(window_);
        },
        60s));
  }
  ~OpenDialog() {
    if (thread_.joinable()) {
      if (!ended_) ::PostMessageW(window_, WM_CLOSE, 0, 0);
      thread_.join();
    }
  }
  HWND window() const { return window_; }
  HWND control(int id) const { return ::GetDlgItem(window_, id); }
  std::optional<DialogResult> Wait() {
    if (!WaitUntil([&] { return ended_.load(); })) {
      ADD_FAILURE() << "the dialog did not end";
      for (const auto& l : *log_) std::fprintf(stderr, "%s\n", l.c_str());
      ::PostMessageW(window_, WM_CLOSE, 0, 0);
    }
    thread_.join();
    return result_;
  }

 private:
  std::vector<std::string>* log_;
  std::thread thread_;
  HWND window_ = nullptr;
  std::atomic<bool> ended_{false};
  std::optional<DialogResult> result_;
};

TEST(WinDialog, ControlsMatchTheTableInBothLanguages) {
  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    SetUILanguage(lang);
    std::vector<std::string> copied, log;
    OpenDialog d("https://pc.relay.example", &copied, &log);
    ASSERT_NE(d.window(), nullptr);
    EXPECT_EQ(WindowText(d.window()), translate("dlg.title"));
    for (const auto& c : SettingsDialogControls(kSettings, "https://pc.relay.example", "tok123")) {
      SCOPED_TRACE(c.id);
      HWND h = d.control(c.id);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(ClassOf(h), c.cls == "COMBOBOX" ? "ComboBox"
                            : c.cls == "EDIT"   ? "Edit"
                            : c.cls == "BUTTON" ? "Button"
                                                : "Static");
      if (c.cls != "COMBOBOX") EXPECT_EQ(WindowText(h), c.text);
      LONG style = ::GetWindowLongW(h, GWL_STYLE);
      EXPECT_EQ((style & WS_TABSTOP) != 0, (c.flags & kTabStop) != 0);
      EXPECT_EQ((style & WS_DISABLED) != 0, (c.flags & kDisabled) != 0);
      RECT r;
      ::GetWindowRect(h, &r);
      ::MapWindowPoints(HWND_DESKTOP, d.window(), reinterpret_cast<POINT*>(&r), 2);
      EXPECT_EQ((std::vector<long>{r.left, r.top, r.right - r.left}),
                (std::vector<long>{c.x, c.y, c.width}));
    }
    HWND list = d.control(kIdLanguage);
    ASSERT_EQ(::SendMessageW(list, CB_GETCOUNT, 0, 0), 3);
    for (int i = 0; i < 3; ++i) {
      wchar_t buf[64] = {};
      ::SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buf));
      EXPECT_EQ(Utf8(buf), DialogLanguages()[size_t(i)]);
    }
    EXPECT_EQ(::SendMessageW(list, CB_GETCURSEL, 0, 0), 2);  // "zh" stored
    EXPECT_EQ(::SendMessageW(d.control(kIdAutoStart), BM_GETCHECK, 0, 0), BST_CHECKED);
    std::this_thread::sleep_for(200ms);  // drawn
    SaveScreen(std::string("pelora-tray-dialog-") + lang);
    Key(d.control(kIdKey), VK_ESCAPE);
    EXPECT_FALSE(d.Wait());
  }
  SetUILanguage("en");
}

TEST(WinDialog, EnterSavesExactlyWhatWasTyped) {
  std::vector<std::string> copied, log;
  OpenDialog d("", &copied, &log);
  Type(d.control(kIdKey), "  新的 key  ");
  Type(d.control(kIdToken), "");
  Key(d.control(kIdAutoStart), VK_SPACE);  // untick
  ::PostMessageW(d.control(kIdLanguage), CB_SETCURSEL, 1, 0);
  Key(d.control(kIdToken), VK_RETURN);
  auto r = d.Wait();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->agentKey, "  新的 key  ");
  EXPECT_EQ(r->authToken, "");
  EXPECT_FALSE(r->autoStart);
  EXPECT_EQ(r->language, "en");
  // Lengths only in the log.
  for (const auto& l : log) EXPECT_EQ(l.find("kvt_key"), std::string::npos) << l;
  EXPECT_NE(std::find(log.begin(), log.end(), "[settings] dialog closed ok=true"), log.end());
}

TEST(WinDialog, EscapeCancelsAndRegenerateAloneChangesNothing) {
  std::vector<std::string> copied, log;
  OpenDialog d("https://pc.relay.example/中文", &copied, &log);
  ::PostMessageW(d.control(kIdRegenerate), BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitUntil(
      [&] { return WindowText(d.control(kIdToken)) == "fresh0123456789abcdef0123456789ab"; }));
  // Copying uses the token the dialog opened with, also after Regenerate,
  // and the Chinese text survives the clipboard.
  ::PostMessageW(d.control(kIdCopy), BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return !copied.empty(); }));
  EXPECT_EQ(copied[0], "https://pc.relay.example/中文?token=tok123");
  EXPECT_EQ(Clipboard(), "https://pc.relay.example/中文?token=tok123");
  EXPECT_TRUE(WaitUntil([&] {
    return WindowText(d.control(kIdAddress)) ==
           translate("dlg.copied") + "https://pc.relay.example/中文?token=tok123";
  }));
  Key(d.control(kIdToken), VK_ESCAPE);
  EXPECT_FALSE(d.Wait());
}

// The application on the real icon: its menu in both languages, and the
// settings item opening the dialog on the icon's thread.
TEST(WinTrayApp, MenuFollowsThePlanAndSettingsOpensTheDialog) {
  tray::WinTrayOptions o;
  o.lockName = "Local\\PeloraTrayAppTest";
  o.home = (std::filesystem::temp_directory_path() / "pelora-tray-app-test").string();
  tray::WinTray icon(o);
  std::vector<std::string> log;
  std::mutex logMu;
  Deps deps;
  deps.findServer = [] { return std::string(); };
  deps.log = [&](const std::string& l) {
    std::lock_guard lock(logMu);
    log.push_back(l);
  };
  deps.runDialog = [&](const settings::Settings& s, const std::string& a, const std::string& t) {
    DialogEnv env;
    env.log = deps.log;
    return RunSettingsDialog(s, a, t, env);
  };
  deps.save = [](const settings::Settings&) { return base::Status{}; };
  TrayApp app(kSettings, icon, deps);
  icon.SetCallback([&](const std::string& id) { app.onMenuItem(id); });
  std::thread loop([&] { EXPECT_TRUE(icon.Run()); });
  ASSERT_TRUE(WaitUntil([&] { return icon.window() != nullptr; }, 60s));
  HWND w = static_cast<HWND>(icon.window());

  for (const char* lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    SetUILanguage(lang);
    app.refreshMenu();
    auto plan = MenuPlan(State::kStopped, true, false);
    std::this_thread::sleep_for(700ms);  // a new click, not a duplicate
    ::PostMessageW(w, WM_USER + 1, 0, MAKELPARAM(WM_RBUTTONUP, 100));
    ASSERT_TRUE(WaitUntil([&] { return icon.menuOpen(); }));
    HMENU m = static_cast<HMENU>(icon.popupMenu());
    ASSERT_EQ(::GetMenuItemCount(m), int(plan.size()));
    for (size_t i = 0; i < plan.size(); ++i) {
      wchar_t text[128] = {};
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STATE | MIIM_STRING | MIIM_FTYPE;
      info.dwTypeData = text;
      info.cch = 127;
      ASSERT_TRUE(::GetMenuItemInfoW(m, UINT(i), TRUE, &info));
      if (plan[i].Separator) {
        EXPECT_TRUE(info.fType & MFT_SEPARATOR) << i;
        continue;
      }
      EXPECT_EQ(Utf8(text), plan[i].Label) << i;
      EXPECT_EQ((info.fState & MFS_DISABLED) != 0, plan[i].Disabled) << i;
      EXPECT_EQ((info.fState & MFS_CHECKED) != 0, plan[i].Checked) << i;
    }
    std::this_thread::sleep_for(200ms);  // drawn
    SaveScreen(std::string("pelora-tray-menu-") + lang);
    Key(w, VK_ESCAPE);
    ASSERT_TRUE(WaitUntil([&] { return !icon.menuOpen(); }));
  }

  // "settings": the dialog opens on the icon's thread, which keeps serving
  // the icon meanwhile; Escape closes it and nothing is applied.
  auto plan = MenuPlan(State::kStopped, true, false);
  int downs = 0;
  for (const auto& item : plan) {
    if (!item.Separator) ++downs;
    if (item.ID == "settings") break;
  }
  std::this_thread::sleep_for(700ms);
  ::PostMessageW(w, WM_USER + 1, 0, MAKELPARAM(WM_RBUTTONUP, 100));
  ASSERT_TRUE(WaitUntil([&] { return icon.menuOpen(); }));
  for (int i = 0; i < downs; ++i) Key(w, VK_DOWN);
  Key(w, VK_RETURN);
  HWND dlg = nullptr;
  ASSERT_TRUE(
      WaitUntil([&] { return (dlg = ::FindWindowW(L"PeloraSettingsDlg", nullptr)) != nullptr; }));
  icon.SetTooltip("while the dialog is open");
  EXPECT_TRUE(WaitUntil([&] {
    auto calls = icon.notifyCalls();
    for (const auto& c : calls)
      if (c.tip == u"while the dialog is open") return true;
    return false;
  }));
  Key(::GetDlgItem(dlg, kIdKey), VK_ESCAPE);
  EXPECT_TRUE(WaitUntil([&] { return ::FindWindowW(L"PeloraSettingsDlg", nullptr) == nullptr; }));
  icon.Stop();
  loop.join();
  app.Shutdown();
  std::lock_guard lock(logMu);
  EXPECT_NE(std::find(log.begin(), log.end(), "[settings] dialog closed ok=false"), log.end());
  SetUILanguage("en");
}

TEST(WinTrayApp, LogOnValueIsWrittenOnceAndRemoved) {
  tray::Unavailable icon("test");
  Deps deps;
  deps.findServer = [] { return std::string(); };
  deps.save = [](const settings::Settings&) { return base::Status{}; };
  deps.enableAutoStart = [](const std::string& exe) { return autostart::enable(exe); };
  deps.disableAutoStart = [] { return autostart::disable(); };
  deps.exePath = "C:\\Program Files\\Pelora 中文\\pelora-tray.exe";
  auto runValues = [] {
    HKEY key;
    DWORD values = 0;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                        KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr);
      ::RegCloseKey(key);
    }
    return values;
  };
  TrayApp app(kSettings, icon, deps);
  app.toggleAutoStart(false);
  const DWORD before = runValues();
  app.toggleAutoStart(true);
  app.toggleAutoStart(true);
  EXPECT_EQ(autostart::RunValue(autostart::kValueName), deps.exePath);
  EXPECT_EQ(runValues(), before + 1);
  app.toggleAutoStart(false);
  EXPECT_EQ(autostart::RunValue(autostart::kValueName), std::nullopt);
  EXPECT_EQ(runValues(), before);
  app.Shutdown();
}

// Left-over tunnel clients, found in the process list: stand-ins named
// kavio-client.exe with chosen command lines.
TEST(WinStale, EndsTheClientsOfTheKeyAndThenTheFreeOnes) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto dir = std::filesystem::temp_directory_path() / "pelora-stale-test";
  std::filesystem::create_directories(dir);
  auto exe = dir / "kavio-client.exe";
  std::filesystem::copy_file(std::filesystem::path(self).parent_path() / "pelora_tray_driver.exe",
                             exe, std::filesystem::copy_options::overwrite_existing);
  auto start = [&](const std::wstring& args) {
    std::wstring cmd = L"\"" + exe.wstring() + L"\" wait " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(::CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
  };
  HANDLE keyed = start(L"-k kvt_a%c -p 8080");
  HANDLE other = start(L"-k kvt_abc -p 8080");  // what a LIKE pattern "kvt_a%c" would also take
  HANDLE free = start(L"-p 8080");
  std::this_thread::sleep_for(500ms);
  auto alive = [](HANDLE h) { return ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT; };

  std::vector<std::string> log;
  EXPECT_EQ(EndStaleClients("kvt_a%c", [&](const std::string& l) { log.push_back(l); }), 1);
  EXPECT_EQ(::WaitForSingleObject(keyed, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(alive(other));
  EXPECT_TRUE(alive(free));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("kvt_a"), std::string::npos) << "no command line in the log";

  EXPECT_EQ(EndStaleClients("", nullptr), 1);
  EXPECT_EQ(::WaitForSingleObject(free, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(alive(other));
  ::TerminateProcess(other, 0);
  for (HANDLE h : {keyed, other, free}) ::CloseHandle(h);
}

}  // namespace
}  // namespace pelora::trayapp
