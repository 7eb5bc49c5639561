// The Windows side of platform.h. Stop requests are console control events;
// the server runs in a job object (see internal/process), so ending it ends
// its whole tree, tunnel client included, as taskkill /T /F would.
// windows.h first: shellapi.h needs its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <functional>

#include <fmt/format.h>

#include "cmd/pelora-tray/clipboard.h"
#include "cmd/pelora-tray/platform.h"
#include "cmd/pelora-tray/stale.h"
#include "cmd/pelora-tray/texts.h"
#include "cmd/pelora-tray/win_dialog.h"
#include "internal/base/home_dir.h"
#include "internal/base/utf8_path.h"
#include "internal/tray/icon.h"
#include "internal/tray/win_tray.h"
#include "internal/win32/utf16.h"

namespace pelora::trayapp {
namespace {

HANDLE stopEvent = nullptr;
std::function<void(const std::string&)>* closeLog = nullptr;

BOOL WINAPI onStopEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  ::SetEvent(stopEvent);
  return TRUE;
}

BOOL WINAPI consoleCtrlHandler(DWORD type) {
  if (closeLog) (*closeLog)(fmt::format("[tray] consoleCtrlHandler: ctrlType={}", type));
  if (type == CTRL_CLOSE_EVENT) {
    if (closeLog) (*closeLog)("[tray] CTRL_CLOSE_EVENT received, ignoring");
    return TRUE;
  }
  return FALSE;
}

// Runs one command to its end, its output discarded; missing programs and
// failures are ignored.
void runQuietly(const std::vector<std::string>& argv) {
  std::string program = process::LookPath(argv[0] + ".exe");
  if (program.empty()) return;
  auto child = process::ChildProcess::Start({program, argv, process::Environment()});
  if (!child) return;
  char buf[4096];
  process::ChildProcess::Stream from;
  while ((*child)->Read(buf, sizeof buf, &from) > 0) {
  }
  (*child)->Wait();
}

std::string currentUser() {
  char user[256], domain[256];
  DWORD n = sizeof user, d = sizeof domain;
  if (!::GetEnvironmentVariableA("USERNAME", user, n)) return "";
  if (!::GetEnvironmentVariableA("USERDOMAIN", domain, d)) return user;
  return std::string(domain) + "\\" + user;
}

}  // namespace

void PrepareStop() { stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void WaitForStop() {
  ::SetConsoleCtrlHandler(onStopEvent, TRUE);
  ::WaitForSingleObject(stopEvent, INFINITE);
}

void ignoreConsoleClose(const std::function<void(const std::string&)>& log) {
  static std::function<void(const std::string&)> kept;
  kept = log;
  closeLog = &kept;
  BOOL ret = ::SetConsoleCtrlHandler(consoleCtrlHandler, TRUE);
  DWORD err = ret ? 0 : ::GetLastError();
  log(fmt::format("[tray] SetConsoleCtrlHandler: ret={} err={}", ret ? 1 : 0,
                  err ? std::system_category().message(static_cast<int>(err)) : "<nil>"));
}

std::string detectSystemLanguage() { return LanguageFromLangID(::GetUserDefaultUILanguage()); }

namespace {
std::string SelfDir() {
  auto exe = base::PathFromUtf8(process::SelfExecutable());
  return exe.empty() ? "" : base::Utf8FromPath(exe.parent_path());
}
}  // namespace

std::unique_ptr<tray::Tray> MakeTray(const std::function<void(const std::string&)>& log) {
  tray::WinTrayOptions o;
  o.selfDir = SelfDir();
  o.home = base::HomeDir();
  o.log = log;
  return std::make_unique<tray::WinTray>(std::move(o));
}

DialogRunner SettingsDialog(const std::function<void(const std::string&)>& log) {
  return [log](const settings::Settings& s, const std::string& address, const std::string& token) {
    DialogEnv env;
    env.log = log;
    env.copy = [](const std::string& text) { copyToClipboardWindows(text); };
    env.generateToken = settings::GenerateToken;
    env.iconFile = tray::findIconFile(SelfDir(), base::HomeDir(), log);
    return RunSettingsDialog(s, address, token, env);
  };
}

void EndServerTree(process::ChildProcess& server) { server.Kill(); }

void killStaleProcesses(const std::string& key,
                        const std::function<void(const std::string&)>& log) {
  runQuietly(StaleServerKill(currentUser()));
  EndStaleClients(key, log);
}

void copyToClipboard(const std::string& text) { copyToClipboardWindows(text); }

// The shell's "open" verb on the file itself: no command interpreter sees
// the path, so no character in it (an "&" in a user name) can change what
// runs.
void openImage(const std::string& path, const std::function<void(const std::string&)>& log) {
  std::u16string wide = win32::Utf16FromUtf8(path);
  auto r = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"open", reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32 && log) log(fmt::format("[tray] open image: ShellExecute failed ({})", r));
}

std::string ServerExeName() { return "pelora-server.exe"; }

}  // namespace pelora::trayapp
