#include <cstdlib>

#include "internal/base/home_dir.h"

namespace pelora::base {

std::string EnvUtf8(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string HomeDir() { return EnvUtf8("HOME"); }

}  // namespace pelora::base
