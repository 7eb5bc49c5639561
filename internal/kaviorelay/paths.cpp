#include "internal/kaviorelay/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pelora::kaviorelay {

base::Status EnsureDataDir(const std::string& dir) {
  if (dir.empty()) return base::Fail(base::Error("no data folder"));
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Errorf("create data folder {}: {}", path, std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("data folder {} is not a folder", dir));
  }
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
