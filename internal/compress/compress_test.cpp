#include <cstring>

#include <spng.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "internal/compress/compress.h"

namespace pelora::compress {
namespace {

capture::Image gradient(int w, int h) {
  capture::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &img.pix[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = 128;
      p[3] = 255;
    }
  }
  return img;
}

bool isJPEG(const std::vector<uint8_t>& b) { return b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8; }
bool isPNG(const std::vector<uint8_t>& b) {
  return b.size() > 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
}

TEST(Encoder, PresetTable) {
  struct {
    protocol::Quality q;
    int w, h;
    protocol::ImageFormat fmt;
    int jpeg_q;
  } cases[] = {
      {1, 320, 240, protocol::kFormatJPEG, 40}, {2, 320, 240, protocol::kFormatJPEG, 60},
      {3, 200, 200, protocol::kFormatPNG, 0},   {3, 256, 256, protocol::kFormatJPEG, 85},
      {0, 320, 240, protocol::kFormatJPEG, 50}, {7, 320, 240, protocol::kFormatJPEG, 50},
  };
  for (const auto& c : cases) {
    Choice ch = ChooseFormat(c.q, c.w, c.h);
    EXPECT_EQ(ch.format, c.fmt) << int(c.q) << " " << c.w;
    EXPECT_EQ(ch.jpeg_quality, c.jpeg_q) << int(c.q) << " " << c.w;

    Encoder enc(c.q);
    auto out = enc.Encode(gradient(c.w, c.h));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->format, c.fmt);
    EXPECT_EQ(out->quality, c.q);
    EXPECT_EQ(out->scale, 1);
    EXPECT_TRUE(c.fmt == protocol::kFormatPNG ? isPNG(out->payload) : isJPEG(out->payload));
  }
}

TEST(Encoder, OutputDecodesToTheImage) {
  capture::Image img = gradient(64, 48);
  // PNG is lossless: every pixel comes back.
  auto png = EncodePNG(img);
  ASSERT_TRUE(png);
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png->data(), png->size());
  size_t size = 0;
  ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size), 0);
  std::vector<uint8_t> back(size);
  ASSERT_EQ(spng_decode_image(ctx, back.data(), size, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(back, img.pix);

  // JPEG: right size, and close to the original colours.
  auto jpg = EncodeJPEG(img, 85);
  ASSERT_TRUE(jpg);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, jpg->data(), jpg->size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  ASSERT_EQ(tjDecompress2(d, jpg->data(), jpg->size(), px.data(), w, 0, h, TJPF_RGBA, 0), 0);
  tjDestroy(d);
  size_t mid = (24 * 64 + 32) * 4;
  for (int k = 0; k < 3; k++) EXPECT_NEAR(px[mid + k], img.pix[mid + k], 12) << k;
}

TEST(Encoder, QualityChangeAppliesToNextEncodeAndErrorsAreReported) {
  Encoder enc(2);
  capture::Image img = gradient(320, 240);
  auto a = enc.Encode(img);
  enc.SetQuality(1);
  auto b = enc.Encode(img);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->quality, 2);
  EXPECT_EQ(b->quality, 1);
  EXPECT_LT(b->payload.size(), a->payload.size());

  capture::Image bad{10, 10, std::vector<uint8_t>(12)};
  EXPECT_FALSE(enc.Encode(bad));
  EXPECT_FALSE(enc.Encode(capture::Image{}));
}

}  // namespace
}  // namespace pelora::compress
