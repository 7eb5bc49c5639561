// The Windows side of daemon.h: the stages are started with CreateProcess in
// a new process group with their output appended to the log. No signal can
// be sent to another process here, so the daemon waits on a named event of
// its own ("kavio-client-stop-<pid>" in the user's session) and --stop sets
// it; the daemon then stops as on Ctrl+Break.
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "cmd/client/daemon.h"
#include "internal/base/home_dir.h"
#include "internal/base/private_file.h"
#include "internal/base/text.h"
#include "internal/base/utf8_path.h"
#include "internal/client/console.h"
#include "internal/client/local_files.h"
#include "internal/client/state.h"

namespace pelora::clientcmd {
namespace {

int readPID(bool* exists) {
  auto data = client::ReadSmallFile(PIDFilePath());
  *exists = data.has_value();
  long long pid = 0;
  if (!data || !base::ParseInt(base::TrimSpace(*data), &pid) || pid <= 0) return 0;
  return static_cast<int>(pid);
}

bool spawnStage(const std::vector<std::string>& args, const char* stage) {
  char self[MAX_PATH];
  if (!::GetModuleFileNameA(nullptr, self, MAX_PATH)) return false;
  std::string cmd = "\"" + std::string(self) + "\"";
  for (const auto& a : args) cmd += " \"" + a + "\"";
  ::SetEnvironmentVariableA("KORVA_DAEMON", stage);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE log = ::CreateFileW(base::PathFromUtf8(DaemonLogPath()).wstring().c_str(),
                             FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return false;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = log;
  PROCESS_INFORMATION pi{};
  bool ok =
      ::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  ::CloseHandle(log);
  if (ok) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  return ok;
}

std::wstring stopEventName(int pid) {
  std::string n = "Local\\kavio-client-stop-" + std::to_string(pid);
  return std::wstring(n.begin(), n.end());
}

}  // namespace

std::string PIDFilePath() {
  std::string dir = client::StateDir();
  return dir.empty() ? "" : client::JoinPath(dir, "kavio-client.pid");
}

std::string DaemonLogPath() {
  std::string t = base::EnvUtf8("TEMP");
  if (t.empty()) t = base::EnvUtf8("TMP");
  return client::JoinPath(t.empty() ? "C:\\Temp" : t, "kavio-client.log");
}

void WritePIDFile() {
  // The event comes first, so that a --stop that finds the PID file finds
  // the event too. It lives as long as the process.
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, stopEventName(client::SelfPID()).c_str());
  if (stop) {
    std::thread([stop] {
      ::WaitForSingleObject(stop, INFINITE);
      std::raise(SIGBREAK);
    }).detach();
  }
  if (PIDFilePath().empty() || !client::MakePrivateDir(client::StateDir())) return;
  (void)base::WriteFileAtomic(PIDFilePath(), std::to_string(client::SelfPID()), 0644);
}

void RemovePIDFile() {
  if (!PIDFilePath().empty()) (void)client::RemoveFile(PIDFilePath());
}

void StartDaemon(const std::vector<std::string>& args) {
  bool exists = false;
  int old = readPID(&exists);
  if (exists && client::IsKavioClient(old)) {
    client::Errf("Daemon already running (PID: {})\n", old);
    std::exit(1);
  }
  if (exists) RemovePIDFile();
  if (!spawnStage(args, "1")) {
    client::Errf("Daemon error: failed to start: error {}\n", ::GetLastError());
    std::exit(1);
  }
  client::Outf("  Log file: {}\n", DaemonLogPath());
  client::Out("  Stop command: kavio-client --stop\n");
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool present = false;
    if (int pid = readPID(&present); pid > 0) {
      client::Outf("  Daemon started (PID: {})\n", pid);
      std::exit(0);
    }
  }
  client::Out("  Daemon started (PID file not yet written, check logs)\n");
  std::exit(0);
}

void DaemonFork2(const std::vector<std::string>& args) { std::exit(spawnStage(args, "2") ? 0 : 1); }

void RedirectStdio() {}  // the stage was started with its output in the log

void StopDaemon() {
  bool exists = false;
  int pid = readPID(&exists);
  if (!exists) {
    client::Err("Daemon not running (PID file not found)\n");
    std::exit(1);
  }
  if (pid <= 0) {
    client::Err("Invalid PID file format\n");
    std::exit(1);
  }
  if (!client::IsKavioClient(pid)) {
    client::Errf("Process {} is not a running kavio-client; removed the stale PID file\n", pid);
    RemovePIDFile();
    std::exit(1);
  }
  HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName(pid).c_str());
  if (!stop || !::SetEvent(stop)) {
    client::Errf("Failed to stop process {}: error {}, try taskkill /PID {} /F\n", pid,
                 ::GetLastError(), pid);
    if (stop) ::CloseHandle(stop);
    std::exit(1);
  }
  ::CloseHandle(stop);
  RemovePIDFile();
  client::Outf("  Daemon stopped (PID: {})\n", pid);
  std::exit(0);
}

std::vector<int> StopSignals() { return {SIGINT, SIGBREAK}; }

}  // namespace pelora::clientcmd
