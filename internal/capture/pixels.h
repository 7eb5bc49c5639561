#pragma once
// Pixel conversion shared by the capturers. Pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelora::capture {

// n pixels of blue, green, red, unused (the layout of 32-bit GDI DIBs and of
// X's usual 24-bit TrueColor images) to red, green, blue, 255. src and dst
// may be the same buffer. Little-endian hosts only (the words are read as
// 0xXXRRGGBB). Runs once per captured pixel, so it works on 16 bytes at a
// time with the compiler's portable vector types.
inline void BgrxToRgba(const uint8_t* src, uint8_t* dst, size_t n) {
  using V = uint32_t __attribute__((vector_size(16)));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    V v;
    std::memcpy(&v, src + 4 * i, 16);
    v = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) | 0xFF000000u;
    std::memcpy(dst + 4 * i, &v, 16);
  }
  for (; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, src + 4 * i, 4);
    v = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) | 0xFF000000u;
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

}  // namespace pelora::capture
