// The POSIX side of private_file.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/private_file.h"

namespace pelora::base {
namespace {

Error sysError(std::string_view step, const std::string& path, int err) {
  return Errorf("{} {}: {}", step, path, std::strerror(err));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The folder's entry for the renamed file is only durable once the folder
// itself is synced. Filesystems that cannot sync a folder say EINVAL; that
// is as good as it gets there, not a failure.
Status syncFolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("sync folder", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return Fail(sysError("sync folder", dir, err));
  return {};
}

// Writes and syncs the new temporary file; on failure it is removed.
Status writeTemp(const std::string& tmp, std::string_view data, FileMode mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return Fail(sysError("create", tmp, errno));
  Error failed;
  bool ok = writeAll(fd, data);
  if (!ok) failed = sysError("write", tmp, errno);
  if (ok && ::fsync(fd) != 0) ok = false, failed = sysError("sync", tmp, errno);
  if (::close(fd) != 0 && ok) ok = false, failed = sysError("close", tmp, errno);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(failed);
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
  auto tmp = TempPathBeside(path);
  if (!tmp) return Fail(tmp.error());
  if (auto st = writeTemp(*tmp, data, mode); !st) return st;
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return Fail(Errorf("rename {} -> {}: {}", *tmp, path, std::strerror(err)));
  }
  return syncFolderOf(path);
}

}  // namespace pelora::base
