#include "internal/video/video.h"

#include <gtest/gtest.h>
#include <libyuv.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cmath>

#include "internal/testsupport/scroll_text.h"

namespace pelora::video {
namespace {

// A moving picture: gradients and a checkerboard that shift every frame.
capture::Image picture(int w, int h, int n) {
  capture::Image img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = &img.pix[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(128 + 100 * std::sin((x + n * 6) * 0.05));
      p[1] = uint8_t(128 + 100 * std::sin((y + n * 4) * 0.07));
      p[2] = ((x / 16 + y / 16 + n) & 1) ? 200 : 60;
      p[3] = 255;
    }
  }
  return img;
}

// The decoder a browser would run, and the luma PSNR of its pictures
// against the source's (scaled to the coded size, as the encoder does).
class Decoder {
 public:
  Decoder() { EXPECT_EQ(vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK); }
  ~Decoder() { vpx_codec_destroy(&ctx_); }
  // Decodes one frame; the PSNR of its luma against src's, or -1 when it
  // did not decode.
  double Decode(const Frame& f, const capture::Image& src) {
    if (vpx_codec_decode(&ctx_, f.bytes.data(), static_cast<unsigned>(f.bytes.size()), nullptr, 0))
      return -1;
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* d = vpx_codec_get_frame(&ctx_, &it);
    if (!d) return -1;
    const int w = int(d->d_w), h = int(d->d_h);
    const uint8_t* pix = src.pix.data();
    std::vector<uint8_t> scaled;
    if (w != src.width || h != src.height) {
      scaled.resize(size_t(w) * h * 4);
      libyuv::ARGBScale(pix, src.width * 4, src.width, src.height, scaled.data(), w * 4, w, h,
                        libyuv::kFilterBilinear);
      pix = scaled.data();
    }
    std::vector<uint8_t> y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size());
    libyuv::ABGRToI420(pix, w * 4, y.data(), w, u.data(), (w + 1) / 2, v.data(), (w + 1) / 2, w, h);
    double se = 0;
    for (int r = 0; r < h; r++) {
      for (int c = 0; c < w; c++) {
        const double e = double(d->planes[0][r * d->stride[0] + c]) - y[size_t(r) * w + c];
        se += e * e;
      }
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * w * h / se);
  }

 private:
  vpx_codec_ctx_t ctx_{};
};

TEST(Video, PickFollowsTheViewersOrderAmongOurCodecs) {
  struct Case {
    std::vector<std::string> offered;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"av01.0.04M.08", "vp8"}, "vp8"},
      {{"VP8"}, ""},  // codec strings are exact
      {{"avc1.42E01F"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Pick(c.offered), c.want);
}

TEST(Video, BitrateFollowsPresetPixelsAndFrames) {
  EXPECT_EQ(Bitrate(protocol::kQualityMedium, 1920, 1080, 30), 3'000'000);
  EXPECT_EQ(Bitrate(protocol::kQualityLow, 1920, 1080, 30), 1'500'000);
  EXPECT_EQ(Bitrate(protocol::kQualityHigh, 1920, 1080, 15), 2'250'000);
  EXPECT_EQ(Bitrate(protocol::kQualityMedium, 960, 540, 30), 750'000);
  EXPECT_EQ(Bitrate(protocol::kQualityLow, 16, 16, 1), 150'000);  // a floor for tiny streams
}

TEST(Video, CodedSizeKeepsSmallPicturesAndScalesLargeOnesDown) {
  struct Case {
    protocol::Quality q;
    int w, h, cw, ch;
  } cases[] = {
      {protocol::kQualityLow, 800, 600, 800, 600},
      {protocol::kQualityLow, 1920, 1080, 960, 540},
      {protocol::kQualityMedium, 1920, 1080, 1280, 720},
      {protocol::kQualityHigh, 1920, 1080, 1920, 1080},
      {protocol::kQualityHigh, 3840, 2160, 1920, 1080},
      {protocol::kQualityMedium, 2560, 1440, 1280, 720},
      {protocol::kQualityLow, 1921, 1081, 958, 540},  // odd sides: even frames
  };
  for (const auto& c : cases) {
    auto s = CodedSize(c.q, c.w, c.h);
    EXPECT_EQ(s.width, c.cw) << c.w << "x" << c.h << " at " << int(c.q);
    EXPECT_EQ(s.height, c.ch) << c.w << "x" << c.h << " at " << int(c.q);
  }
  // A stream of large pictures decodes at its coded size.
  auto enc = NewEncoder("vp8", 1920, 1080, 30, protocol::kQualityLow);
  ASSERT_TRUE(enc);
  EXPECT_EQ((*enc)->Width(), 1920);
  auto f = (*enc)->Encode(picture(1920, 1080, 0), false);
  ASSERT_TRUE(f);
  vpx_codec_ctx_t dec{};
  ASSERT_EQ(vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK);
  ASSERT_EQ(vpx_codec_decode(&dec, f->bytes.data(), unsigned(f->bytes.size()), nullptr, 0),
            VPX_CODEC_OK);
  vpx_codec_iter_t it = nullptr;
  vpx_image_t* img = vpx_codec_get_frame(&dec, &it);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->d_w, 960u);
  EXPECT_EQ(img->d_h, 540u);
  vpx_codec_destroy(&dec);
}

TEST(Video, AStreamDecodesFrameByFrameWithKeyFramesWhereAsked) {
  const int w = 321, h = 181;  // odd sizes: the chroma planes round up
  auto enc = NewEncoder("vp8", w, h, 30, protocol::kQualityHigh);
  ASSERT_TRUE(enc) << enc.error().message();
  Decoder dec;
  size_t deltaBytes = 0, keyBytes = 0, deltas = 0;
  for (int n = 0; n < 30; n++) {
    const auto img = picture(w, h, n);
    auto f = (*enc)->Encode(img, n == 20);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->key, n == 0 || n == 20) << "frame " << n;
    // A delta frame may be dropped to keep to the rate (this tiny stream
    // gets the floor's rate for a busy picture); the rest decode in order.
    if (f->bytes.empty()) {
      EXPECT_FALSE(f->key) << "frame " << n;
      continue;
    }
    (f->key ? keyBytes : deltaBytes) += f->bytes.size();
    deltas += !f->key;
    const double db = dec.Decode(*f, img);
    EXPECT_GT(db, 28) << "frame " << n;
  }
  // Differences cost less than whole pictures.
  ASSERT_GT(deltas, 10u);
  EXPECT_LT(deltaBytes / deltas, keyBytes / 2);
}

TEST(Video, AFrameTheDecoderNeverGotIsMendedByAKeyFrame) {
  auto enc = NewEncoder("vp8", 160, 96, 30, protocol::kQualityMedium);
  ASSERT_TRUE(enc);
  Decoder dec;
  ASSERT_GT(dec.Decode(*(*enc)->Encode(picture(160, 96, 0), false), picture(160, 96, 0)), 25);
  (void)(*enc)->Encode(picture(160, 96, 1), false);  // dropped on the way
  auto key = (*enc)->Encode(picture(160, 96, 2), true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->key);
  EXPECT_GT(dec.Decode(*key, picture(160, 96, 2)), 25);
}

// Text scrolling a few lines a frame is the costliest picture there is: at
// every preset a stream of the desktop the rates are stated for keeps to its
// bit rate over a second (counted in bytes, frame by frame) at a readable
// picture, once past its key frame.
TEST(Video, ScrollingTextKeepsToTheRateAtEveryPreset) {
  const int w = 1920, h = 1080, fps = 30;
  const testsupport::ScrollText page{w, h, 3};
  for (auto q : {protocol::kQualityLow, protocol::kQualityMedium, protocol::kQualityHigh}) {
    auto enc = NewEncoder("vp8", w, h, fps, q);
    ASSERT_TRUE(enc);
    Decoder dec;
    capture::Image img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    size_t second[2] = {0, 0};
    double db = 0;
    int shown = 0;
    for (int n = 0; n < 2 * fps; n++) {
      page.DrawRGBA(n, img.pix);
      auto f = (*enc)->Encode(img, false);
      ASSERT_TRUE(f) << f.error().message();
      second[n / fps] += f->bytes.size();
      if (f->bytes.empty()) continue;
      const double p = dec.Decode(*f, img);
      ASSERT_GT(p, 0) << "frame " << n << " at " << int(q);
      if (n >= fps) db += p, shown++;
    }
    const double rate = double(Bitrate(q, w, h, fps)) / 8;  // bytes a second
    // The first second carries the key frame and the stream's settling.
    EXPECT_LT(second[0], 1.5 * rate) << "preset " << int(q);
    EXPECT_LT(second[1], 1.15 * rate) << "preset " << int(q);
    EXPECT_GT(second[1], 0.5 * rate) << "preset " << int(q);  // not starved
    ASSERT_GT(shown, fps / 2) << "preset " << int(q);
    EXPECT_GT(db / shown, 28) << "preset " << int(q);
  }
}

TEST(Video, Refusals) {
  EXPECT_FALSE(NewEncoder("avc1.42E01F", 64, 64, 30, protocol::kQualityLow));
  EXPECT_FALSE(NewEncoder("vp8", 0, 64, 30, protocol::kQualityLow));
  auto enc = NewEncoder("vp8", 64, 64, 30, protocol::kQualityLow);
  ASSERT_TRUE(enc);
  EXPECT_FALSE((*enc)->Encode(picture(64, 32, 0), false));
}

}  // namespace
}  // namespace pelora::video
