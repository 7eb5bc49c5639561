#include "internal/base/home_dir.h"

#include "internal/base/utf8_path.h"

namespace pelora::base {

std::string HomeSubdir(std::string_view name) {
  std::string home = HomeDir();
  if (home.empty()) return std::string(name);
  return Utf8FromPath(PathFromUtf8(home) / PathFromUtf8(std::string(name)));
}

}  // namespace pelora::base
