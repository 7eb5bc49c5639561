#include "internal/base/allocator.h"

#include <cstdlib>  // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pelora::base {

void KeepLargeBuffers() {
#if defined(__GLIBC__)
  // Setting either turns off the library's own moving thresholds, so both
  // are set: blocks below 8 MiB come from the heap, and a heap gives memory
  // back only once 16 MiB at its top are free.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

void LimitHeaps(int n) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace pelora::base
