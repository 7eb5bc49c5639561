#include <cstdlib>

#include "internal/base/home_dir.h"

namespace pelora::base {

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "";
}

}  // namespace pelora::base
