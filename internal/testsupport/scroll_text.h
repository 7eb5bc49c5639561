#pragma once
// A terminal-like page of text lines that scrolls up a few lines per frame:
// the workload where text moves under a video encoder (bench/anim.cpp draws
// it on X; the video bench and tests encode it directly). Header-only and
// without dependencies, so that the X animation can use it without linking
// the test helpers.
//
// Pure functions of their arguments: any thread, any order of frames.
#include <cstdint>
#include <span>

namespace pelora::testsupport {

struct ScrollText {
  static constexpr int kCellW = 8, kCellH = 16;  // a terminal font's cell
  int width = 0, height = 0;
  int linesPerFrame = 3;

  // The page after n frames of scrolling, one 0x00RRGGBB word per pixel,
  // row by row (px holds width * height words).
  void Draw(long n, std::span<uint32_t> px) const {
    for (int y = 0; y < height; y++) {
      const long line = y / kCellH + n * linesPerFrame;
      const int gy = y % kCellH;
      uint32_t* row = &px[size_t(y) * width];
      for (int x = 0; x < width; x++) row[x] = Ink(line, x / kCellW, x % kCellW, gy);
    }
  }

  // Draw's pixels as R, G, B, A bytes (the captured pictures' order).
  void DrawRGBA(long n, std::span<uint8_t> px) const {
    for (int y = 0; y < height; y++) {
      const long line = y / kCellH + n * linesPerFrame;
      for (int x = 0; x < width; x++) {
        const uint32_t c = Ink(line, x / kCellW, x % kCellW, y % kCellH);
        uint8_t* p = &px[(size_t(y) * width + x) * 4];
        p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 255;
      }
    }
  }

 private:
  static uint32_t Mix(uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ull;
    return uint32_t(v ^ (v >> 33));
  }

  // The colour of glyph pixel (gx, gy) of column col on text line `line`:
  // lines of varied length, words between spaces, a few coloured (a prompt,
  // a file name), each glyph a fixed pattern of strokes per character.
  static uint32_t Ink(long line, int col, int gx, int gy) {
    constexpr uint32_t kBack = 0x101418, kFore = 0xd8d8d0;
    const uint32_t lh = Mix(uint64_t(line) * 0x9e3779b97f4a7c15ull);
    if (col >= int(lh % 150) + 4) return kBack;
    const uint32_t ch = Mix(uint64_t(line) << 12 ^ uint64_t(col));
    if (ch % 6 == 0) return kBack;  // a space between words
    if (gx == 0 || gx == 7 || gy < 3 || gy > 13) return kBack;
    const uint32_t glyph = 33 + ch % 94;
    // Which of the 6 x 6 dots (a dot 1 x 2 pixels) the glyph has.
    const uint64_t bits = uint64_t(Mix(glyph)) << 32 | Mix(glyph + 1000);
    const int sx = gx - 1, sy = (gy - 3) / 2;
    const bool on = (bits >> (sy * 6 + sx)) & 1;
    if (!on) return kBack;
    return col < 12 && lh % 3 == 0 ? 0x60c060 : (ch % 17 == 0 ? 0x6090e0 : kFore);
  }
};

}  // namespace pelora::testsupport
