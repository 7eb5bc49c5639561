// The POSIX side of proxy_platform.h.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/client/proxy_platform.h"

extern char** environ;

namespace pelora::clientcmd::proxy {

long ReadStdin(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(0, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

bool WriteStdout(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(1, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SetKeepAlive(boost::asio::ip::tcp::socket& s, std::chrono::seconds period) {
  boost::system::error_code ignored;
  s.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(period.count());
  int fd = s.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

void BindListener(boost::asio::ip::tcp::acceptor& a, const boost::asio::ip::tcp::endpoint& ep,
                  boost::system::error_code& ec) {
  // Here SO_REUSEADDR only lets the port be taken despite closed
  // connections still in TIME_WAIT; a live listener still keeps it.
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(boost::asio::socket_base::max_listen_connections, ec);
}

std::string SelfPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  return std::string(self, static_cast<size_t>(n));
}

std::string FindProgram(const std::string& name) {
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::string RDPClientProgram() { return "xfreerdp"; }

namespace {

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int err) : pid_(pid), err_(err) {}
  ~PosixProcess() override {
    if (err_ >= 0) ::close(err_);
  }
  long ReadStderr(char* buf, size_t size) override {
    if (err_ < 0) return -1;
    for (;;) {
      ssize_t n = ::read(err_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? -1 : static_cast<long>(n);
    }
  }
  void Kill() override { ::kill(pid_, SIGKILL); }
  std::string Wait() override {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fmt::format("wait: {}", std::strerror(errno));
    if (WIFEXITED(status)) {
      return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return "ended abnormally";
  }

 private:
  pid_t pid_;
  int err_;
};

}  // namespace

base::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                      bool capture_stderr) {
  int pipefd[2] = {-1, -1};
  if (capture_stderr && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture_stderr) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  }
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  // This program ignores SIGPIPE; its children start with the default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (capture_stderr) ::close(pipefd[1]);
  if (rc != 0) {
    if (capture_stderr) ::close(pipefd[0]);
    return base::Fail(fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc)));
  }
  return std::make_unique<PosixProcess>(pid, capture_stderr ? pipefd[0] : -1);
}

}  // namespace pelora::clientcmd::proxy
