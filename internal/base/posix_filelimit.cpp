#include <sys/resource.h>

#include "internal/base/filelimit.h"

namespace pelora::base {

size_t FileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  return rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<size_t>(rl.rlim_cur);
}

size_t RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    // Some systems report an unlimited hard limit that setrlimit refuses;
    // the kernel's own ceiling is then the next best.
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && rl.rlim_max == RLIM_INFINITY) {
      rl.rlim_cur = 1 << 20;
      (void)setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  return FileLimit();
}

}  // namespace pelora::base
