#include "internal/demo/text.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/utf8.h"

// The only place that compiles the rasteriser; kept static so another package
// using the same single-header library cannot clash with it.
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb_truetype.h>

namespace pelora::demo {
// Defined in the source generated from the font file at build time.
extern const unsigned char kEmbed_DejaVuSans_ttf[];
extern const std::size_t kEmbed_DejaVuSans_ttf_size;
}  // namespace pelora::demo

namespace pelora::demo::text {
namespace {

// 18, 22 and 44 points at 96 dots per inch.
constexpr float kPixelsPerEm[] = {24.0f, 88.0f / 3.0f, 176.0f / 3.0f};

struct Glyph {
  bool ready = false;
  int x0 = 0, y0 = 0, w = 0, h = 0;  // bitmap box relative to the pen on the baseline
  int advance = 0;                   // whole pixels, so cached bitmaps line up exactly
  std::vector<uint8_t> coverage;     // w * h, 0..255
};

struct FaceCache {
  float scale = 0;
  std::vector<Glyph> glyphs;  // by glyph index: bounded by the font, whatever is typed
};

struct Font {
  stbtt_fontinfo info{};
  FaceCache faces[3];
};

std::unique_ptr<Font> Load() {
  if (kEmbed_DejaVuSans_ttf_size < 12) return nullptr;
  int offset = stbtt_GetFontOffsetForIndex(kEmbed_DejaVuSans_ttf, 0);
  if (offset < 0) return nullptr;
  auto f = std::make_unique<Font>();
  if (!stbtt_InitFont(&f->info, kEmbed_DejaVuSans_ttf, offset) || f->info.numGlyphs <= 0)
    return nullptr;
  for (int i = 0; i < 3; i++) {
    f->faces[i].scale = stbtt_ScaleForMappingEmToPixels(&f->info, kPixelsPerEm[i]);
    f->faces[i].glyphs.resize(static_cast<size_t>(f->info.numGlyphs));
  }
  return f;
}

Font* GetFont() {
  static const std::unique_ptr<Font> font = Load();
  return font.get();
}

const Glyph& GetGlyph(Font& f, FaceCache& face, int index) {
  Glyph& g = face.glyphs[static_cast<size_t>(index)];
  if (g.ready) return g;
  int adv = 0, lsb = 0;
  stbtt_GetGlyphHMetrics(&f.info, index, &adv, &lsb);
  g.advance = static_cast<int>(std::lround(adv * face.scale));
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  stbtt_GetGlyphBitmapBox(&f.info, index, face.scale, face.scale, &x0, &y0, &x1, &y1);
  if (x1 > x0 && y1 > y0) {
    g.x0 = x0;
    g.y0 = y0;
    g.w = x1 - x0;
    g.h = y1 - y0;
    g.coverage.assign(static_cast<size_t>(g.w) * static_cast<size_t>(g.h), 0);
    stbtt_MakeGlyphBitmap(&f.info, g.coverage.data(), g.w, g.h, g.w, face.scale, face.scale, index);
  }
  g.ready = true;
  return g;
}

// Opaque colour over the existing pixel with coverage m, in every channel
// (alpha too), so text over a translucent box makes that spot more opaque.
inline void Blend(uint8_t* p, Rgba c, unsigned m) {
  if (m == 255) {
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    return;
  }
  unsigned n = 255 - m;
  p[0] = static_cast<uint8_t>((c.r * m + p[0] * n + 127) / 255);
  p[1] = static_cast<uint8_t>((c.g * m + p[1] * n + 127) / 255);
  p[2] = static_cast<uint8_t>((c.b * m + p[2] * n + 127) / 255);
  p[3] = static_cast<uint8_t>((c.a * m + p[3] * n + 127) / 255);
}

void DrawGlyph(capture::Image& img, const Glyph& g, int pen_x, int base_y, Rgba c) {
  int left = pen_x + g.x0, top = base_y + g.y0;
  int i0 = std::max(0, -left), i1 = std::min(g.w, img.width - left);
  int j0 = std::max(0, -top), j1 = std::min(g.h, img.height - top);
  for (int j = j0; j < j1; j++) {
    const uint8_t* src = g.coverage.data() + static_cast<size_t>(j) * g.w;
    uint8_t* row = img.pix.data() + (static_cast<size_t>(top + j) * img.width + left) * 4;
    for (int i = i0; i < i1; i++) {
      if (unsigned m = src[i]) Blend(row + static_cast<size_t>(i) * 4, c, m);
    }
  }
}

}  // namespace

bool Available() { return GetFont() != nullptr; }

void Draw(capture::Image& img, Face face, int x, int y, Rgba colour, std::string_view utf8) {
  Font* f = GetFont();
  if (!f || img.pix.size() < static_cast<size_t>(img.width) * img.height * 4) return;
  FaceCache& fc = f->faces[static_cast<int>(face)];
  int pen = x, prev = -1;
  for (char32_t cp : base::DecodeUTF8(utf8)) {
    // Missing characters draw as the font's "missing glyph" (index 0).
    int index = stbtt_FindGlyphIndex(&f->info, static_cast<int>(cp));
    if (prev >= 0) {
      pen += static_cast<int>(
          std::lround(stbtt_GetGlyphKernAdvance(&f->info, prev, index) * fc.scale));
    }
    const Glyph& g = GetGlyph(*f, fc, index);
    if (!g.coverage.empty()) DrawGlyph(img, g, pen, y, colour);
    pen += g.advance;
    prev = index;
  }
}

}  // namespace pelora::demo::text
