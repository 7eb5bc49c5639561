#include "cmd/pelora-tray/find_server.h"

#include <filesystem>

#include "internal/base/utf8_path.h"
#include "internal/process/child.h"

namespace pelora::trayapp {
namespace {

std::string join(const Files& fs, const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out = dir;
  if (out.back() != fs.Separator() && out.back() != '/') out += fs.Separator();
  return out + name;
}

class RealFiles : public Files {
 public:
  bool IsFile(const std::string& p) const override {
    std::error_code ec;
    return std::filesystem::is_regular_file(base::PathFromUtf8(p), ec);
  }
  std::string SelfDir() const override {
    std::string self = process::SelfExecutable();
    return self.empty() ? "" : base::Utf8FromPath(base::PathFromUtf8(self).parent_path());
  }
  std::string CurrentDir() const override {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? "" : base::Utf8FromPath(p);
  }
  std::string SearchPath(const std::string& name) const override { return process::LookPath(name); }
  char Separator() const override {
    return static_cast<char>(std::filesystem::path::preferred_separator);
  }
};

}  // namespace

const Files& SystemFiles() {
  static const RealFiles files;
  return files;
}

std::string findServerBinary(const Files& fs, const std::string& exeName) {
  if (std::string self = fs.SelfDir(); !self.empty()) {
    if (std::string p = join(fs, self, exeName); fs.IsFile(p)) return p;
  }
  if (std::string p = join(fs, fs.CurrentDir(), exeName); fs.IsFile(p)) return p;
  return fs.SearchPath(exeName);
}

}  // namespace pelora::trayapp
