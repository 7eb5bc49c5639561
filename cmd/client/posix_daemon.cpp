#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "cmd/client/daemon.h"
#include "internal/base/private_file.h"
#include "internal/base/text.h"
#include "internal/client/console.h"
#include "internal/client/local_files.h"
#include "internal/client/state.h"

extern char** environ;

namespace pelora::clientcmd {
namespace {

using client::Err;
using client::Errf;
using client::Out;
using client::Outf;

// The PID a PID file names, or 0.
int readPID(const std::string& path, bool* exists) {
  auto data = client::ReadSmallFile(path);
  *exists = data.has_value();
  if (!data) return 0;
  std::string_view t = base::TrimSpace(*data);
  size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') n++;
  long long pid = 0;
  if (n == 0 || n > 9 || !base::ParseInt(t.substr(0, n), &pid)) return 0;
  return static_cast<int>(pid);
}

// Starts this program again with the stage variable set, in a new session,
// with no input and its output appended to the daemon log.
int spawnStage(const std::vector<std::string>& args, const char* stage, int logFd, pid_t* pid) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return errno;
  self[n] = '\0';
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (std::strncmp(*e, "KORVA_DAEMON=", 13) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string("KORVA_DAEMON=") + stage);
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string name = "kavio-client";
  argv.push_back(name.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, logFd, 1);
  posix_spawn_file_actions_adddup2(&fa, logFd, 2);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawn(pid, self, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

int openLog() {
  return ::open(DaemonLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

std::string PIDFilePath() {
  std::string dir = client::StateDir();
  return dir.empty() ? "" : client::JoinPath(dir, "kavio-client.pid");
}

std::string DaemonLogPath() {
  const char* tmp = std::getenv("TMPDIR");
  return client::JoinPath(tmp && *tmp ? tmp : "/tmp", "kavio-client.log");
}

void WritePIDFile() {
  std::string path = PIDFilePath();
  if (path.empty() || !client::MakePrivateDir(client::StateDir())) return;
  (void)base::WriteFileAtomic(path, std::to_string(client::SelfPID()), 0644);
}

void RemovePIDFile() {
  std::string path = PIDFilePath();
  if (!path.empty()) (void)client::RemoveFile(path);
}

void StartDaemon(const std::vector<std::string>& args) {
  std::string pidPath = PIDFilePath();
  if (pidPath.empty()) {
    Err("Daemon error: cannot resolve home directory for the PID file\n");
    std::exit(1);
  }
  bool exists = false;
  int old = readPID(pidPath, &exists);
  if (exists) {
    if (client::IsKavioClient(old)) {
      Errf("Daemon already running (PID: {})\n", old);
      std::exit(1);
    }
    RemovePIDFile();  // left by a daemon that is gone: never reported as the new one
  }
  int log = openLog();
  if (log < 0) {
    Errf("Daemon error: could not open log file: open {}: {}\n", DaemonLogPath(),
         std::strerror(errno));
    std::exit(1);
  }
  pid_t child = 0;
  if (int rc = spawnStage(args, "1", log, &child); rc != 0) {
    Errf("Daemon error: failed to start: {}\n", std::strerror(rc));
    std::exit(1);
  }
  ::close(log);
  Outf("  Daemon starting (intermediate PID: {})...\n", child);
  Outf("  Log file: {}\n", DaemonLogPath());
  Out("  Stop command: kavio-client --stop\n");
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool present = false;
    if (int pid = readPID(pidPath, &present); pid > 0) {
      Outf("  Daemon started (PID: {})\n", pid);
      std::exit(0);
    }
  }
  Out("  Daemon started (PID file not yet written, check logs)\n");
  std::exit(0);
}

void DaemonFork2(const std::vector<std::string>& args) {
  int log = openLog();
  if (log < 0) std::exit(1);
  pid_t child = 0;
  if (spawnStage(args, "2", log, &child) != 0) std::exit(1);
  ::close(log);
  std::exit(0);
}

void RedirectStdio() {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    ::dup2(in, 0);
    ::close(in);
  }
  int log = openLog();
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::close(log);
  }
}

void StopDaemon() {
  std::string path = PIDFilePath();
  bool exists = false;
  int pid = path.empty() ? 0 : readPID(path, &exists);
  if (!exists) {
    Err("Daemon not running (PID file not found)\n");
    std::exit(1);
  }
  if (pid <= 0) {
    Err("Invalid PID file format\n");
    std::exit(1);
  }
  if (!client::IsKavioClient(pid)) {
    Errf("Process {} is not a running kavio-client; removed the stale PID file\n", pid);
    RemovePIDFile();
    std::exit(1);
  }
  if (::kill(pid, SIGTERM) != 0) {
    Errf("Failed to send SIGTERM to process {}: SIGTERM failed: {}, try kill -KILL {}\n", pid,
         std::strerror(errno), pid);
    std::exit(1);
  }
  RemovePIDFile();
  Outf("  Daemon stopped (PID: {})\n", pid);
  std::exit(0);
}

std::vector<int> StopSignals() { return {SIGINT, SIGTERM, SIGHUP}; }

}  // namespace pelora::clientcmd
