#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "internal/base/random.h"

namespace pelora::base {

Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("random source: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace pelora::base
