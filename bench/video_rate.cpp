// What the viewer's video stream costs on scrolling text, against the bit
// rate the README documents per preset: the session's own encoder
// (video::NewEncoder) encodes a 1920x1080 terminal-like page scrolling up a
// few lines a frame at 30 frames a second. Printed per preset: the documented
// Mbit/s, bytes per frame (mean, key frame, largest delta), Mbit/s over the
// run and over the worst second, and the luma PSNR a decoder makes of the
// frames against the picture at the coded size (the quality the bytes buy),
// and the encoder's CPU milliseconds per frame (scaling and conversion in).
//
//   video-rate [frames=150] [lines-per-frame=3]
//
// Counts bytes, not time: the figures are those of a viewer that takes every
// frame, whatever the machine's speed.
#include <libyuv.h>
#include <time.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "internal/testsupport/scroll_text.h"
#include "internal/video/video.h"

namespace {

using namespace pelora;

constexpr int W = 1920, H = 1080, kFps = 30;

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Luma PSNR of the decoded frame against src scaled to the coded size, as the
// encoder scales it; -1 when the frame did not decode.
double decodedPsnr(vpx_codec_ctx_t& dec, const video::Frame& f, const capture::Image& src) {
  if (vpx_codec_decode(&dec, f.bytes.data(), unsigned(f.bytes.size()), nullptr, 0)) return -1;
  vpx_codec_iter_t it = nullptr;
  vpx_image_t* d = vpx_codec_get_frame(&dec, &it);
  if (!d) return -1;
  const int cw = int(d->d_w), ch = int(d->d_h);
  std::vector<uint8_t> scaled(size_t(cw) * ch * 4);
  libyuv::ARGBScale(src.pix.data(), W * 4, W, H, scaled.data(), cw * 4, cw, ch,
                    libyuv::kFilterBilinear);
  std::vector<uint8_t> y(size_t(cw) * ch), u(size_t(cw / 2) * (ch / 2)), v(u.size());
  libyuv::ABGRToI420(scaled.data(), cw * 4, y.data(), cw, u.data(), cw / 2, v.data(), cw / 2, cw,
                     ch);
  double se = 0;
  for (int r = 0; r < ch; r++) {
    for (int c = 0; c < cw; c++) {
      const double e = double(d->planes[0][r * d->stride[0] + c]) - y[size_t(r) * cw + c];
      se += e * e;
    }
  }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * cw * ch / se);
}

int run(protocol::Quality q, const char* name, int frames, int lines) {
  auto enc = video::NewEncoder("vp8", W, H, kFps, q);
  if (!enc) {
    std::fprintf(stderr, "video-rate: %s\n", enc.error().message().c_str());
    return 1;
  }
  vpx_codec_ctx_t dec{};
  if (vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), nullptr, 0)) return 1;
  const testsupport::ScrollText page{W, H, lines};
  capture::Image img{W, H, std::vector<uint8_t>(size_t(W) * H * 4)};
  int dropped = 0;
  size_t total = 0, keyBytes = 0, maxDelta = 0, window = 0, worstSecond = 0;
  std::deque<size_t> last;  // the bytes of the frames of the last second
  double db = 0, minDb = 99, ms = 0;
  for (int n = 0; n < frames; n++) {
    page.DrawRGBA(n, img.pix);
    const double t0 = cpuMs();
    auto f = (*enc)->Encode(img, false);
    ms += cpuMs() - t0;
    if (!f) {
      std::fprintf(stderr, "video-rate: %s\n", f.error().message().c_str());
      return 1;
    }
    const size_t b = f->bytes.size();
    if (b == 0) dropped++;
    total += b;
    if (f->key) {
      keyBytes += b;
    } else {
      maxDelta = std::max(maxDelta, b);
    }
    last.push_back(b);
    window += b;
    if (int(last.size()) > kFps) window -= last.front(), last.pop_front();
    if (int(last.size()) == kFps) worstSecond = std::max(worstSecond, window);
    if (b > 0) {  // a dropped picture: the viewer goes on showing the last one
      const double p = decodedPsnr(dec, *f, img);
      db += p;
      minDb = std::min(minDb, p);
    }
  }
  vpx_codec_destroy(&dec);
  const double documented = video::Bitrate(q, W, H, kFps) / 1e6;
  std::printf("%-7s %6.2f %9.1f %8.1f %9.1f %8.2f %9.2f %7.1f %6.1f %7.1f %7d\n", name, documented,
              total / 1e3 / frames, keyBytes / 1e3, maxDelta / 1e3,
              total * 8.0 / 1e6 * kFps / frames, worstSecond * 8.0 / 1e6,
              db / std::max(1, frames - dropped), minDb, ms / frames, dropped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = std::clamp(argc > 1 ? std::atoi(argv[1]) : 150, kFps, 3000);
  const int lines = std::clamp(argc > 2 ? std::atoi(argv[2]) : 3, 1, 60);
  std::printf("scrolling text, %dx%d at %d frames/s, %d lines (of %d px) a frame, %d frames\n", W,
              H, kFps, lines, testsupport::ScrollText::kCellH, frames);
  std::printf("%-7s %6s %9s %8s %9s %8s %9s %7s %6s %7s %7s\n", "preset", "doc", "KB/frame",
              "key KB", "max Δ KB", "Mbit/s", "worst 1s", "PSNR-Y", "min", "CPU ms", "dropped");
  const struct {
    protocol::Quality q;
    const char* name;
  } presets[] = {{protocol::kQualityLow, "low"},
                 {protocol::kQualityMedium, "medium"},
                 {protocol::kQualityHigh, "high"}};
  for (const auto& p : presets) {
    if (int rc = run(p.q, p.name, frames, lines)) return rc;
  }
  return 0;
}
