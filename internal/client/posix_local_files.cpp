#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/client/local_files.h"

namespace pelora::client {

const base::Error ErrInstanceLocked =
    base::Error::Sentinel("another kavio instance holds this tunnel's lock");

namespace {

base::Error sysError(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

class PosixLock : public FileLock {
 public:
  PosixLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLock() override {
    // Removed before the lock is let go, so the next holder always locks a
    // file that is still on disk (it checks that after locking).
    ::unlink(path_.c_str());
    ::close(fd_);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

base::Status MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(sysError("mkdir " + dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(sysError("stat " + dir));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("{} is not a folder", dir));
  return {};
}

base::Result<std::string> ReadSmallFile(const std::string& path, size_t max) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return base::Fail(sysError("open " + path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("read " + path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return base::Fail(base::Errorf("{} is larger than {} bytes", path, max));
  }
  return out;
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(sysError("remove " + path));
  return {};
}

base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
  // A holder that unlinks its file between our open and our lock leaves us
  // with a lock on a file nobody else can see; then try the new file again.
  for (int attempt = 0; attempt < 5; attempt++) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return base::Fail(base::Wrapf(sysError("open"), "cannot create lock file {}", path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return base::Fail(ErrInstanceLocked);
      errno = e;
      return base::Fail(base::Wrapf(sysError("flock"), "cannot lock {}", path));
    }
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev) {
      ::close(fd);
      continue;
    }
    std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.data(), pid.size()) < 0) {
      // The lock holds without the note for people; not a reason to fail.
      // (A few digits go out in one write.)
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd, path));
  }
  return base::Fail(base::Errorf("cannot lock {}: the file keeps changing", path));
}

int SelfPID() { return static_cast<int>(::getpid()); }

bool IsKavioClient(int pid) {
  if (pid <= 0) return false;
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string exe(buf, static_cast<size_t>(n));
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  auto slash = exe.rfind('/');
  return exe.substr(slash == std::string::npos ? 0 : slash + 1) == "kavio-client";
}

}  // namespace pelora::client
