#include "internal/cdp/testdata/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace pelora::cdp::testdata {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child to end, up to the deadline; true when it was reaped.
bool waitExit(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

base::Result<std::unique_ptr<Chromium>> Chromium::Start() {
  std::unique_ptr<Chromium> c(new Chromium);
  char tmpl[] = "/tmp/pelora-chromium-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Fail(base::Errorf("mkdtemp: {}", std::strerror(errno)));
  c->dir_ = tmpl;
  const char* bin = std::getenv("PELORA_CHROMIUM");
  std::string exe = bin && *bin ? bin : "/usr/bin/chromium";
  std::vector<std::string> args = {exe,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + c->dir_,
                                   "about:blank"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = c->dir_ + "/chromium.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawn(&c->pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    c->pid_ = -1;
    return base::Fail(base::Errorf("start {}: {}", exe, std::strerror(rc)));
  }
  // The browser writes its port into DevToolsActivePort once it listens.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  const std::string port_file = c->dir_ + "/DevToolsActivePort";
  while (Clock::now() < deadline) {
    std::ifstream in(port_file);
    std::string port;
    if (in && std::getline(in, port) && !port.empty() && in.good()) {
      c->addr_ = "127.0.0.1:" + port;
      return c;
    }
    int status = 0;
    if (::waitpid(c->pid_, &status, WNOHANG) == c->pid_) {
      c->pid_ = -1;
      return base::Fail(base::Errorf("chromium exited early; see {}", log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail(base::Errorf("chromium did not announce its DevTools port; see {}", log));
}

void Chromium::reap(int first_signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, first_signal);
  if (!waitExit(pid_, Clock::now() + std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitExit(pid_, Clock::now() + std::chrono::seconds(5));
  }
  pid_ = -1;
}

void Chromium::Kill() { reap(SIGKILL); }

Chromium::~Chromium() {
  reap(SIGTERM);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace pelora::cdp::testdata
