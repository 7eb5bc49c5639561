// The POSIX side of token_file.h: the file is opened without following a
// link, and one that others may read is made private (mode 0600).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/config/token_file.h"

namespace pelora::config {
namespace fs = std::filesystem;

// The saved token, trimmed ("" when there is none or it cannot be read).
// Opened without following a symbolic link; a file that others may read
// is made private and *warning says so.
std::string ReadTokenFile(const std::string& path, std::string* warning) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) *warning = base::Errorf("{} is a symbolic link: not used", path).message();
    return "";
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  if ((st.st_mode & 077) != 0) {
    ::fchmod(fd, 0600);
    *warning = base::Errorf("{} was readable by others (mode {:04o}); made private (0600)", path,
                            st.st_mode & 07777)
                   .message();
  }
  std::string content;
  char buf[4096];
  // A token is 32 characters; a huge file is not a token file.
  while (content.size() < 64 * 1024) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::string(base::TrimSpace(content));
}

base::Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  // Create each missing level with 0755 (the process umask may narrow it).
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || fs::exists(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::Errorf("mkdir {}: {}", cur.string(), std::strerror(errno)));
    }
  }
  if (!fs::is_directory(p, ec)) return base::Fail(base::Errorf("mkdir {}: not a directory", dir));
  return {};
}

}  // namespace pelora::config
