#include "cmd/pelora-tray/find_server.h"

namespace pelora::trayapp {
namespace {

std::string join(const Files& fs, const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out = dir;
  if (out.back() != fs.Separator() && out.back() != '/') out += fs.Separator();
  return out + name;
}

}  // namespace

std::string findServerBinary(const Files& fs, const std::string& exeName) {
  if (std::string self = fs.SelfDir(); !self.empty()) {
    if (std::string p = join(fs, self, exeName); fs.IsFile(p)) return p;
  }
  if (std::string p = join(fs, fs.CurrentDir(), exeName); fs.IsFile(p)) return p;
  return fs.SearchPath(exeName);
}

}  // namespace pelora::trayapp
