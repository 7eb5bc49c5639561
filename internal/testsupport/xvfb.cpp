#include "internal/testsupport/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

extern char** environ;

namespace pelora::testsupport::xvfb {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int remaining(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : int(ms);
}

base::Error sysError(std::string_view what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

// The environment of this process with DISPLAY replaced.
std::vector<std::string> envWith(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// fd_map: child descriptor -> parent descriptor to put there.
base::Result<pid_t> spawn(std::vector<std::string> argv, std::vector<std::string> env,
                          const std::vector<std::pair<int, int>>& fd_map) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (auto [child, parent] : fd_map) posix_spawn_file_actions_adddup2(&fa, parent, child);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Fail(fmt::format("start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

Fd pidfd(pid_t pid) { return Fd(int(::syscall(SYS_pidfd_open, pid, 0))); }

// Waits for the process to end, up to the deadline. True when it has ended
// (and been reaped); *status gets its exit status or -1.
bool reap(pid_t pid, Clock::time_point deadline, int* status) {
  Fd pf = pidfd(pid);
  if (pf.fd >= 0) {
    pollfd p{pf.fd, POLLIN, 0};
    while (::poll(&p, 1, remaining(deadline)) < 0 && errno == EINTR) {
    }
  }
  int ws = 0;
  pid_t r = ::waitpid(pid, &ws, WNOHANG);
  if (r != pid) return false;
  if (status != nullptr) *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return true;
}

Fd devNull(int flags) { return Fd(::open("/dev/null", flags | O_CLOEXEC)); }

}  // namespace

bool Installed(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "/usr/bin:/bin" : path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    auto file = std::filesystem::path(dir) / program;
    if (::access(file.c_str(), X_OK) == 0) return true;
  }
  return false;
}

base::Result<std::unique_ptr<Server>> Server::Start(const Options& opt) {
  if (opt.high && opt.number < 0) {
    Options o = opt;
    base::Error last = base::Error("no free display number from 600 up");
    for (int n = 600 + int(::getpid() % 300), tries = 0; tries < 20; ++n, ++tries) {
      o.number = n;
      auto s = Start(o);
      if (s) return s;
      last = s.error();
    }
    return std::unexpected(last);
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe"));
  Fd rd(p[0]), wr(p[1]);
  std::vector<std::string> argv = {"Xvfb"};
  if (opt.number >= 0) argv.push_back(fmt::format(":{}", opt.number));
  for (std::string a : {"-displayfd", "3", opt.tcp ? "-listen" : "-nolisten", "tcp"})
    argv.push_back(a);
  if (!opt.reset) argv.push_back("-noreset");
  argv.push_back("-screen");
  argv.push_back("0");
  argv.push_back(fmt::format("{}x{}x{}", opt.width, opt.height, opt.depth));
  if (!opt.shm) {
    argv.push_back("-extension");
    argv.push_back("MIT-SHM");
  }
  if (!opt.damage) {
    argv.push_back("-extension");
    argv.push_back("DAMAGE");
  }
  Fd null_in = devNull(O_RDONLY), null_out = devNull(O_WRONLY);
  auto pid =
      spawn(argv, envWith(""), {{0, null_in.fd}, {1, null_out.fd}, {2, null_out.fd}, {3, wr.fd}});
  if (!pid) return std::unexpected(pid.error());
  wr.reset();

  std::unique_ptr<Server> s(new Server());
  s->pid_ = *pid;
  // Xvfb writes its display number once it accepts clients.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string text;
  for (;;) {
    pollfd pf{rd.fd, POLLIN, 0};
    int n = ::poll(&pf, 1, remaining(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("Xvfb did not start within 20s");
    char buf[32];
    ssize_t got = ::read(rd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Fail("Xvfb exited before accepting clients");
    text.append(buf, size_t(got));
    if (text.find('\n') != std::string::npos) break;
  }
  s->number_ = std::atoi(text.c_str());
  s->display_ = fmt::format(":{}", s->number_);
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a stopped server must run to see the SIGTERM
  if (!reap(pid_, Clock::now() + std::chrono::seconds(10), nullptr)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, Clock::now() + std::chrono::seconds(10), nullptr);
  }
  pid_ = -1;
}

base::Result<RunResult> Run(const std::vector<std::string>& argv, const std::string& display,
                            std::string_view input, bool collect_output,
                            std::chrono::milliseconds limit) {
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  auto deadline = Clock::now() + limit;

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe"));
  Fd in_rd(in[0]), in_wr(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe"));
  Fd out_rd(out[0]), out_wr(out[1]);
  Fd null_out = devNull(O_WRONLY);

  int child_out = collect_output ? out_wr.fd : null_out.fd;
  auto pid = spawn(argv, envWith(display), {{0, in_rd.fd}, {1, child_out}, {2, null_out.fd}});
  if (!pid) return std::unexpected(pid.error());
  in_rd.reset();
  out_wr.reset();
  if (!collect_output) out_rd.reset();
  ::fcntl(in_wr.fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) in_wr.reset();

  RunResult res;
  Fd pf = pidfd(*pid);
  bool exited = false;
  int ws = 0;
  while (!exited || out_rd.fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int i_pid = -1, i_out = -1, i_in = -1;
    if (!exited) fds[i_pid = n++] = {pf.fd, POLLIN, 0};
    if (out_rd.fd >= 0) fds[i_out = n++] = {out_rd.fd, POLLIN, 0};
    if (in_wr.fd >= 0) fds[i_in = n++] = {in_wr.fd, POLLOUT, 0};
    int r = ::poll(fds, nfds_t(n), remaining(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) break;  // deadline
    if (i_in >= 0 && fds[i_in].revents != 0) {
      ssize_t w = ::write(in_wr.fd, input.data(), input.size());
      if (w > 0) input.remove_prefix(size_t(w));
      if (w < 0 && errno != EAGAIN) input = {};
      if (input.empty()) in_wr.reset();
    }
    if (i_out >= 0 && fds[i_out].revents != 0) {
      char buf[65536];
      ssize_t got = ::read(out_rd.fd, buf, sizeof buf);
      if (got > 0) res.out.append(buf, size_t(got));
      if (got == 0 || (got < 0 && errno != EINTR)) out_rd.reset();
    }
    if (i_pid >= 0 && fds[i_pid].revents != 0) {
      exited = ::waitpid(*pid, &ws, 0) == *pid;
      in_wr.reset();
    }
  }
  if (!exited || out_rd.fd >= 0) {
    if (!exited) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &ws, 0);
    }
    return base::Fail(fmt::format("{} did not finish within {}ms", argv[0], limit.count()));
  }
  res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return res;
}

}  // namespace pelora::testsupport::xvfb
