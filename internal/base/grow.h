#pragma once
// GrowUninitialized(s, n): resizes s to n bytes without clearing the new
// ones, for buffers that are filled right after they are sized (a read, an
// encoder). The caller writes every new byte, or shrinks s again.
//
// The size is passed to the operation explicitly: the standard library of
// GCC 12 hands the operation the new capacity rather than the requested
// size, so "return what you were given" would keep stray bytes.
#include <cstddef>
#include <string>

namespace pelora::base {

inline void GrowUninitialized(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

}  // namespace pelora::base
