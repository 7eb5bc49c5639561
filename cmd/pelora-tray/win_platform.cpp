// The Windows side of platform.h. Stop requests are console control events;
// the server runs in a job object (see internal/tunnel), so ending it ends
// its whole tree, tunnel client included, as taskkill /T /F would.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "cmd/pelora-tray/clipboard.h"
#include "cmd/pelora-tray/find_server.h"
#include "cmd/pelora-tray/platform.h"
#include "cmd/pelora-tray/stale.h"
#include "cmd/pelora-tray/texts.h"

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

// Paths in UTF-8, whatever the system's code page.
std::filesystem::path fromUtf8(const std::string& s) { return std::u8string(s.begin(), s.end()); }
std::string toUtf8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The tray icon comes with the tray package; until then the tray runs the
// server alone in its console.
class NoTray : public tray::Tray {
 public:
  base::Status Run() override { return base::Fail("no notification-area icon in this build"); }
  void SetCallback(Callback) override {}
  void SetMenu(std::vector<tray::MenuItem>) override {}
  void SetTooltip(const std::string&) override {}
  void Stop() override {}
};

class WinFiles : public Files {
 public:
  bool IsFile(const std::string& p) const override {
    std::error_code ec;
    return std::filesystem::is_regular_file(fromUtf8(p), ec);
  }
  std::string SelfDir() const override {
    std::string self = tunnel::SelfExecutable();
    return self.empty() ? "" : toUtf8(fromUtf8(self).parent_path());
  }
  std::string CurrentDir() const override {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? "" : toUtf8(p);
  }
  std::string SearchPath(const std::string& name) const override { return tunnel::LookPath(name); }
  char Separator() const override { return '\\'; }
};

// Runs one command to its end, its output discarded; missing programs and
// failures are ignored.
void runQuietly(const std::vector<std::string>& argv) {
  std::string program = tunnel::LookPath(argv[0] + ".exe");
  if (program.empty()) return;
  auto child = tunnel::ChildProcess::Start({program, argv, tunnel::Environment()});
  if (!child) return;
  char buf[4096];
  tunnel::ChildProcess::Stream from;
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

std::unique_ptr<tray::Tray> MakeTray() { return std::make_unique<NoTray>(); }

void EndServerTree(tunnel::ChildProcess& server) { server.Kill(); }

void killStaleProcesses(const std::string& key, const std::function<void(const std::string&)>&) {
  for (const auto& cmd : StaleKillCommands(key, currentUser())) runQuietly(cmd);
}

void copyToClipboard(const std::string& text) { copyToClipboardWindows(text); }

std::string ServerExeName() { return "pelora-server.exe"; }

const Files& SystemFiles() {
  static const WinFiles files;
  return files;
}

}  // namespace pelora::trayapp
