#include "internal/base/constant_time.h"

namespace pelora::base {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret (tokens have a fixed shape); the content is.
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); i++) {
    acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace pelora::base
