// The Windows side of token_file.h. The data folder lies in the user's
// profile, whose permissions every file inherits: only the user (and the
// system's administrators) can read it, so no mode is checked here.
#include <filesystem>
#include <fstream>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/base/utf8_path.h"
#include "internal/config/token_file.h"

namespace pelora::config {
namespace fs = std::filesystem;
using base::PathFromUtf8;

std::string ReadTokenFile(const std::string& path, std::string* warning) {
  std::error_code ec;
  fs::path p = PathFromUtf8(path);
  if (fs::is_symlink(p, ec)) {
    *warning = base::Errorf("{} is a symbolic link: not used", path).message();
    return "";
  }
  if (!fs::is_regular_file(p, ec)) return "";
  std::ifstream f(p, std::ios::binary);
  std::string content;
  char buf[4096];
  // A token is 32 characters; a huge file is not a token file.
  while (f && content.size() < 64 * 1024) {
    f.read(buf, sizeof buf);
    content.append(buf, static_cast<size_t>(f.gcount()));
  }
  return std::string(base::TrimSpace(content));
}

base::Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(PathFromUtf8(dir), ec);
  if (!fs::is_directory(PathFromUtf8(dir), ec)) {
    return base::Fail(base::Errorf("mkdir {}: not a directory", dir));
  }
  return {};
}

}  // namespace pelora::config
