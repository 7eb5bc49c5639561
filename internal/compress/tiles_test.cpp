// Finding changed tiles and encoding them: a picture rebuilt from the
// rectangles over the old picture matches the new one within JPEG's loss.
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "internal/compress/compress.h"
#include "internal/compress/tiles.h"

namespace pelora::compress {
namespace {

capture::Image solid(int w, int h, uint8_t v) {
  capture::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, v)};
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  return img;
}

void paint(capture::Image& img, protocol::Rect r, uint8_t v) {
  for (int y = r.y; y < r.y + r.height; y++) {
    for (int x = r.x; x < r.x + r.width; x++) {
      uint8_t* p = &img.pix[(static_cast<size_t>(y) * img.width + x) * 4];
      p[0] = v;
      p[1] = static_cast<uint8_t>(255 - v);
      p[2] = static_cast<uint8_t>((x + y) / 4);
    }
  }
}

TEST(Tiles, MergeRunsAndClipToThePicture) {
  // 4 x 3 tiles of a 100 x 70 picture (the last column and row are partial).
  struct {
    const char* mask;  // rows of '#' (changed) and '.'
    std::vector<protocol::Rect> want;
  } cases[] = {
      {"...."
       "...."
       "....",
       {}},
      {"#..."
       "...."
       "....",
       {{0, 0, 32, 32}}},
      {".##."
       ".##."
       "....",
       {{32, 0, 64, 64}}},
      {"...#"
       "...#"
       "...#",
       {{96, 0, 4, 70}}},
      {"##.#"
       "#..."
       "....",
       {{96, 0, 4, 32}, {0, 0, 64, 32}, {0, 32, 32, 32}}},
  };
  for (const auto& c : cases) {
    std::vector<bool> mask;
    for (const char* p = c.mask; *p; p++) mask.push_back(*p == '#');
    auto got = MergeTiles(mask, 4, 3, 100, 70);
    auto sorted = [](std::vector<protocol::Rect> v) {
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) {
        return std::tie(a.y, a.x, a.width) < std::tie(b.y, b.x, b.width);
      });
      return v;
    };
    EXPECT_EQ(sorted(got), sorted(c.want)) << c.mask;
  }
}

TEST(Tiles, GenerationsTellEachViewerWhatChanged) {
  TileMap m;
  auto a = solid(200, 100, 10);
  EXPECT_TRUE(m.Update(nullptr, a, 1));
  EXPECT_EQ(m.SizeGen(), 1u);
  EXPECT_TRUE(m.ChangedSince(1).empty());

  auto b = a;
  b.pix[(50 * 200 + 70) * 4] ^= 1;  // one pixel at (70, 50)
  EXPECT_TRUE(m.Update(&a, b, 2));
  EXPECT_EQ(m.ChangedSince(1), (std::vector<protocol::Rect>{{64, 32, 32, 32}}));
  EXPECT_FALSE(m.Update(&b, b, 3));  // the same picture again changes nothing

  auto c = b;
  paint(c, {0, 0, 10, 10}, 200);
  EXPECT_TRUE(m.Update(&b, c, 3));
  EXPECT_EQ(m.ChangedSince(2), (std::vector<protocol::Rect>{{0, 0, 32, 32}}));
  // A viewer that holds picture 1 (it missed 2) gets both changes.
  EXPECT_EQ(m.ChangedSince(1).size(), 2u);

  // A new size starts over: every tile, and a new size generation.
  auto d = solid(64, 64, 0);
  EXPECT_TRUE(m.Update(&c, d, 4));
  EXPECT_EQ(m.SizeGen(), 4u);
  EXPECT_EQ(m.ChangedSince(3), (std::vector<protocol::Rect>{{0, 0, 64, 64}}));
}

// With a damage report only the tiles it touches are compared: a cheap look
// for a still screen, and the exact tiles for a small change.
TEST(Tiles, DamageLimitsTheComparison) {
  TileMap m;
  auto a = solid(200, 100, 10);
  m.Update(nullptr, a, 1);
  auto b = a;
  b.pix[(50 * 200 + 70) * 4] ^= 1;   // (70, 50): tile (2, 1)
  b.pix[(80 * 200 + 150) * 4] ^= 1;  // (150, 80): tile (4, 2), outside the damage
  // Damage across the tile edges at x 64 and y 32: tiles (1..2, 0..1).
  const std::vector<capture::Rect> damage{{60, 30, 10, 25}};
  const std::vector<capture::Rect> none;
  EXPECT_FALSE(m.Update(&a, b, 2, &none));
  EXPECT_TRUE(m.Update(&a, b, 2, &damage));
  EXPECT_EQ(m.ChangedSince(1), (std::vector<protocol::Rect>{{64, 32, 32, 32}}));
}

// Decodes a JPEG or PNG region and pastes it into canvas at its rectangle.
void paste(capture::Image& canvas, const protocol::Rect& r, protocol::ImageFormat f,
           const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> px(static_cast<size_t>(r.width) * r.height * 4);
  ASSERT_EQ(f, protocol::kFormatJPEG);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, bytes.data(), bytes.size(), &w, &h, &sub, &cs), 0);
  ASSERT_EQ(w, r.width);
  ASSERT_EQ(h, r.height);
  ASSERT_EQ(tjDecompress2(d, bytes.data(), bytes.size(), px.data(), w, 0, h, TJPF_RGBA, 0), 0);
  tjDestroy(d);
  for (int y = 0; y < h; y++) {
    std::memcpy(&canvas.pix[((static_cast<size_t>(r.y) + y) * canvas.width + r.x) * 4],
                &px[static_cast<size_t>(y) * w * 4], static_cast<size_t>(w) * 4);
  }
}

TEST(Tiles, RegionsRebuildTheNewPicture) {
  auto before = solid(320, 240, 60);
  auto after = before;
  paint(after, {100, 37, 50, 50}, 220);  // spans tile edges
  paint(after, {300, 230, 20, 10}, 30);  // the corner, partial tiles
  TileMap m;
  m.Update(nullptr, before, 1);
  ASSERT_TRUE(m.Update(&before, after, 2));
  auto rects = m.ChangedSince(1);
  ASSERT_FALSE(rects.empty());
  Encoder enc;
  capture::Image canvas = before;  // what the viewer shows
  int64_t area = 0;
  for (const auto& r : rects) {
    auto out = enc.EncodeRect(after, r, protocol::kQualityMedium);
    ASSERT_TRUE(out) << out.error().message();
    paste(canvas, r, out->format, out->payload);
    area += int64_t{r.width} * r.height;
  }
  EXPECT_LT(area, 320 * 240 / 4);  // only around the changes
  // The rectangles lose no more than a whole frame of the new picture does.
  capture::Image whole = solid(320, 240, 0);
  auto full = enc.EncodeAt(after, protocol::kQualityMedium);
  ASSERT_TRUE(full);
  paste(whole, {0, 0, 320, 240}, full->format, full->payload);
  auto worst = [&](const capture::Image& img) {
    int w = 0;
    for (size_t i = 0; i < img.pix.size(); i++) {
      w = std::max(w, std::abs(int(img.pix[i]) - int(after.pix[i])));
    }
    return w;
  };
  EXPECT_LE(worst(canvas), worst(whole) + 4);
  // Far from the changes the viewer's picture is untouched.
  EXPECT_EQ(canvas.pix[(200 * 320 + 10) * 4], 60);

  // Rectangles outside the image are refused; at "high" a small one is PNG.
  EXPECT_FALSE(enc.EncodeRect(after, {300, 0, 32, 32}, 2));
  auto png = enc.EncodeRect(after, {0, 0, 32, 32}, protocol::kQualityHigh);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->format, protocol::kFormatPNG);
}

}  // namespace
}  // namespace pelora::compress
