/*
 * Starts a program with fork and execve, carries its output back through pipes, and looks up
 * executables and the environment. Start opens four pipes: two for the child's outputs, one on
 * which the child reports a failed start, and one that stays on this side to wake a blocked Read.
 * The object it returns owns the read ends and the wake pair until it is destroyed. Sending a
 * signal and reaping the child share one mutex, so a process number is not signalled once it has
 * been given back.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "internal/process/child.h"

namespace pelora::process {
namespace {

class PosixChild : public ChildProcess {
 public:
  PosixChild(pid_t pid, int out, int err, int wakeR, int wakeW)
      : pid_(pid), fds_{out, err}, wake_{wakeR, wakeW} {}
  ~PosixChild() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  long Read(char* buf, size_t size, Stream* from) override {
    for (;;) {
      // poll ignores negative descriptors, so an output that has ended can stay in the array as
      // -1.
      pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (fds_[0] < 0 && fds_[1] < 0) return 0;
      int n = ::poll(p, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      // The wake byte is never read back, so after one CancelReads every later Read returns 0 too,
      // even with output still in the pipes.
      if (p[2].revents) return 0;
      for (int i = 0; i < 2; i++) {
        // Any event counts, not only POLLIN: a closed write end may show as POLLHUP alone, and
        // only the read below finds the end.
        if (fds_[i] < 0 || !p[i].revents) continue;
        ssize_t got = ::read(fds_[i], buf, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          ::close(fds_[i]);
          fds_[i] = -1;
          continue;
        }
        *from = i == 0 ? Stream::kStdout : Stream::kStderr;
        return got;
      }
    }
  }

  void CancelReads() override {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }

  long Pid() const override { return pid_; }
  bool Interrupt() override { return signal(SIGINT); }
  void Kill() override { signal(SIGKILL); }

  void Wait() override {
    // Wait without reaping first, so that a signal sent under the lock can
    // never reach another process that took over the number.
    siginfo_t info{};
    // Blocks without holding mu_, so Interrupt and Kill still get through from other threads
    // meanwhile.
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  bool signal(int sig) {
    std::lock_guard lock(mu_);
    return !reaped_ && ::kill(pid_, sig) == 0;
  }

  pid_t pid_;
  int fds_[2];
  int wake_[2];
  std::mutex mu_;
  bool reaped_ = false;
};

void closeBoth(int p[2]) {
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildSpec& spec) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<char*> argv, envp;
  // The pointers borrow the strings of spec, which must stay unchanged until execve has run.
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // With -1 as the start value, closeBoth skips pairs that were never opened when a later pipe2
  // fails.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, fail[2] = {-1, -1}, wake[2] = {-1, -1};
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0 || ::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0 ||
      ::pipe2(fail, O_CLOEXEC) < 0 || ::pipe2(wake, O_CLOEXEC) < 0) {
    std::string why = std::strerror(errno);
    if (devnull >= 0) ::close(devnull);
    closeBoth(out), closeBoth(err), closeBoth(fail), closeBoth(wake);
    return base::Fail(why);
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that ends after the prctl call; a changed parent
    // number reveals one that ended before it.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // Our programs block their stop signals and ignore SIGPIPE; the child
    // starts with the defaults.
    sigset_t none;
    // A blocked mask and ignored signals survive execve, so they are reset here.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) {
      int e = errno;
      (void)!::write(fail[1], &e, sizeof e);
      ::_exit(127);
    }
    // No descriptor of this process (a listener above all) reaches the child.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(spec.program.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(fail[1], &e, sizeof e);
    ::_exit(127);
  }
  int forkErr = errno;
  ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  ::close(fail[1]);
  if (pid < 0) {
    ::close(out[0]), ::close(err[0]), ::close(fail[0]), closeBoth(wake);
    return base::Fail(std::strerror(forkErr));
  }
  int childErr = 0;
  ssize_t got;
  // A successful execve closes the child's write end, and the read returns 0. A failed start sends
  // its errno first: a missing program gives ENOENT, reported as "No such file or directory".
  while ((got = ::read(fail[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(fail[0]);
  if (got > 0) {
    int status;
    // No object is handed out on this path, so the failed child is reaped here.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]), ::close(err[0]), closeBoth(wake);
    return base::Fail(std::strerror(childErr));
  }
  return std::make_unique<PosixChild>(pid, out[0], err[0], wake[0], wake[1]);
}

}  // namespace pelora::process

namespace pelora::process {

std::string SelfExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

namespace {
bool executableFile(const std::string& p) {
  struct stat st;
  // Folders usually carry the execute bit too, hence the test for a regular file.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return executableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    // With PATH "/a::/b" and name "x" this tries /a/x, ./x and /b/x; an unset PATH tries ./x
    // alone.
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

}  // namespace pelora::process
