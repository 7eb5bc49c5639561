/*
 * Prepares the relay's folder and files on disk with permissions for their owner alone, and
 * formats times. EnsureDataDir has to come before PrivateFile for a file in a new folder, since
 * PrivateFile creates no folders.
 */
#include "internal/kaviorelay/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pelora::kaviorelay {

base::Status EnsureDataDir(const std::string& dir) {
  if (dir.empty()) return base::Fail(base::Error("no data folder"));
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes /a, then /a/b. Parents that
    // already exist keep their mode.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Errorf("create data folder {}: {}", path, std::strerror(errno)));
    }
  }
  // mkdir reports EEXIST for a plain file too, so the kind is checked here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("data folder {} is not a folder", dir));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return base::Fail(
        base::Errorf("data folder {}: make it private: {}", dir, std::strerror(errno)));
  }
  return {};
}

base::Status PrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  // The mode given to open counts only for a new file; this sets it on an existing one, whose
  // content stays.
  int rc = ::fchmod(fd, 0600);
  // Saved first, because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::Errorf("make {} private: {}", path, std::strerror(err)));
  return {};
}

std::string DatabasePath(const std::string& dir) { return dir + "/relay.db"; }

std::string FormatTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace pelora::kaviorelay
