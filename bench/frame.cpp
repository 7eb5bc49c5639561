// Frame cost: how long the demo desktop takes to render and how long the
// frame encoder takes per preset, next to plain TurboJPEG on the same pixels
// with the same settings (reused handle, preallocated output). Prints median
// times per frame, and the cost of refining tiles losslessly by batch size;
// the figures are for reading, nothing here fails on them.
//
//   frame [iterations]     (default 40)
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/capture/capture.h"
#include "internal/compress/compress.h"
#include "internal/compress/tiles.h"
#include "internal/demo/demo.h"

namespace {

using namespace pelora;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- a desktop-like picture: wallpaper, windows, text, a code editor ----

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {  // splitmix64: the same sequence on every platform
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  int Int(int lo, int hi) {
    return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  uint64_t s_;
};

struct Canvas {
  capture::Image img;
  Canvas(int w, int h) {
    img.width = w;
    img.height = h;
    img.pix.assign(static_cast<size_t>(w) * h * 4, 255);
  }
  uint8_t* At(int x, int y) { return &img.pix[(static_cast<size_t>(y) * img.width + x) * 4]; }
  void Blend(int x, int y, uint8_t r, uint8_t g, uint8_t b, int a) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    uint8_t* p = At(x, y);
    p[0] = static_cast<uint8_t>((r * a + p[0] * (255 - a)) / 255);
    p[1] = static_cast<uint8_t>((g * a + p[1] * (255 - a)) / 255);
    p[2] = static_cast<uint8_t>((b * a + p[2] * (255 - a)) / 255);
  }
  void Rect(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b, int a = 255) {
    for (int yy = std::max(y, 0); yy < std::min(y + h, img.height); yy++)
      for (int xx = std::max(x, 0); xx < std::min(x + w, img.width); xx++)
        Blend(xx, yy, r, g, b, a);
  }
};

// A 6 x 9 "font" of random glyph shapes: strokes with soft edges, so text
// lines carry the fine detail and anti-aliasing of real screen text.
struct Glyphs {
  uint8_t cov[64][9][6];
  Glyphs() {
    Rng rng(7);
    for (auto& g : cov) {
      uint8_t bits[9][6] = {};
      int strokes = rng.Int(2, 4);
      for (int s = 0; s < strokes; s++) {
        if (rng.Next() % 2) {
          int x = rng.Int(0, 5), y0 = rng.Int(0, 3), y1 = rng.Int(5, 8);
          for (int y = y0; y <= y1; y++) bits[y][x] = 1;
        } else {
          int y = rng.Int(2, 8), x0 = rng.Int(0, 2), x1 = rng.Int(3, 5);
          for (int x = x0; x <= x1; x++) bits[y][x] = 1;
        }
      }
      for (int y = 0; y < 9; y++)
        for (int x = 0; x < 6; x++) {
          int n = 0;
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
              int yy = y + dy, xx = x + dx;
              if (yy >= 0 && yy < 9 && xx >= 0 && xx < 6 && bits[yy][xx]) n++;
            }
          g[y][x] = bits[y][x] ? 255 : static_cast<uint8_t>(std::min(n * 40, 160));
        }
    }
  }
};

void TextLine(Canvas& c, const Glyphs& f, Rng& rng, int x, int y, int width, uint8_t r, uint8_t g,
              uint8_t b) {
  int end = x + width;
  while (x + 7 < end) {
    int word = rng.Int(2, 9);
    for (int i = 0; i < word && x + 7 < end; i++, x += 7) {
      const auto& gl = f.cov[rng.Next() % 64];
      for (int yy = 0; yy < 9; yy++)
        for (int xx = 0; xx < 6; xx++)
          if (gl[yy][xx]) c.Blend(x + xx, y + yy, r, g, b, gl[yy][xx]);
    }
    x += 7;  // the space
  }
}

void Window(Canvas& c, const Glyphs& f, Rng& rng, int x, int y, int w, int h, bool code) {
  c.Rect(x + 6, y + 6, w, h, 0, 0, 0, 60);  // shadow
  c.Rect(x, y, w, h, 160, 160, 170);        // border
  for (int i = 0; i < 30; i++) {            // title bar with a vertical gradient
    uint8_t v = static_cast<uint8_t>(235 - i * 2);
    c.Rect(x + 1, y + 1 + i, w - 2, 1, v, v, static_cast<uint8_t>(v + 4 > 255 ? 255 : v + 4));
  }
  TextLine(c, f, rng, x + 12, y + 11, std::min(220, w / 2), 40, 40, 40);
  for (int k = 0; k < 3; k++) c.Rect(x + w - 30 - k * 26, y + 9, 14, 14, 120 + k * 40, 90, 90);
  int top = y + 31, body = h - 32;
  if (code) {
    c.Rect(x + 1, top, w - 2, body, 30, 32, 38);
    c.Rect(x + 1, top, 44, body, 40, 42, 50);
    static const uint8_t colours[][3] = {
        {220, 220, 200}, {86, 156, 214}, {206, 145, 120}, {106, 153, 85}, {197, 134, 192}};
    for (int ly = top + 6; ly + 14 < top + body; ly += 17) {
      TextLine(c, f, rng, x + 8, ly, 28, 110, 110, 120);  // line numbers
      int indent = rng.Int(0, 4) * 28, len = rng.Int(0, w - 120 - indent);
      for (int seg = 0; seg < len;) {
        int n = std::min(rng.Int(20, 120), len - seg);
        const uint8_t* col = colours[rng.Next() % 5];
        TextLine(c, f, rng, x + 56 + indent + seg, ly, n, col[0], col[1], col[2]);
        seg += n + 7;
      }
    }
    return;
  }
  c.Rect(x + 1, top, w - 2, body, 255, 255, 255);
  c.Rect(x + 1, top, w - 2, 34, 243, 243, 246);  // toolbar
  for (int k = 0; k < 6; k++)
    c.Rect(x + 10 + k * 34, top + 7, 22, 20, 70 + k * 25, 120, 200 - k * 20);
  int side = std::min(200, w / 4);
  c.Rect(x + 1, top + 34, side, body - 34, 246, 247, 250);
  for (int ly = top + 48; ly + 12 < top + body; ly += 24) {
    TextLine(c, f, rng, x + 14, ly, side - 30, 60, 60, 70);
  }
  int cx = x + side + 20, cw = w - side - 40;
  for (int ly = top + 50; ly + 12 < top + body; ly += 19) {
    if (rng.Next() % 9 == 0) {  // a picture in the document
      int ph = std::min(120, top + body - ly - 10);
      for (int yy = 0; yy < ph; yy++)
        for (int xx = 0; xx < cw / 2; xx++)
          c.Blend(cx + xx, ly + yy,
                  static_cast<uint8_t>(120 + 100 * std::sin(xx * 0.05 + yy * 0.02)),
                  static_cast<uint8_t>(140 + 80 * std::cos(yy * 0.07)),
                  static_cast<uint8_t>(90 + 60 * std::sin((xx + yy) * 0.03)), 255);
      ly += ph;
      continue;
    }
    TextLine(c, f, rng, cx, ly, rng.Int(cw / 2, cw), 30, 30, 30);
  }
}

capture::Image DesktopPicture(int w, int h) {
  Canvas c(w, h);
  // Wallpaper: a smooth gradient with slow waves, like a blurred photograph.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = c.At(x, y);
      double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      p[0] = static_cast<uint8_t>(40 + 60 * u + 20 * std::sin(x * 0.011 + y * 0.004));
      p[1] = static_cast<uint8_t>(70 + 50 * v + 15 * std::sin(y * 0.013));
      p[2] = static_cast<uint8_t>(120 + 80 * (1 - u * v) + 15 * std::cos(x * 0.007));
      p[3] = 255;
    }
  Glyphs f;
  Rng rng(42);
  for (int i = 0; i < 6; i++) {  // desktop icons with labels
    c.Rect(30, 30 + i * 100, 48, 48, static_cast<uint8_t>(60 + i * 30), 160, 220);
    TextLine(c, f, rng, 20, 84 + i * 100, 70, 255, 255, 255);
  }
  Window(c, f, rng, 180, 60, 1100, 720, false);
  Window(c, f, rng, 760, 240, 1000, 640, true);
  Window(c, f, rng, 420, 520, 560, 380, false);
  c.Rect(0, h - 48, w, 48, 32, 34, 40);  // taskbar
  for (int i = 0; i < 12; i++) c.Rect(60 + i * 52, h - 40, 32, 32, 80 + i * 12, 140, 210 - i * 8);
  TextLine(c, f, rng, w - 120, h - 30, 90, 230, 230, 230);
  return std::move(c.img);
}

// ---- measurements ----

struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};
struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};

// TurboJPEG alone, the way a caller that owns its buffers would use it.
class RawJpeg {
 public:
  explicit RawJpeg(const capture::Image& img)
      : h_(tjInitCompress()),
        cap_(tjBufSize(img.width, img.height, TJSAMP_420)),
        buf_(tjAlloc(static_cast<int>(cap_))) {}
  unsigned long Encode(const capture::Image& img, int quality) {
    unsigned char* out = buf_.get();
    unsigned long size = cap_;
    if (tjCompress2(h_.get(), img.pix.data(), img.width, img.width * 4, img.height, TJPF_RGBA, &out,
                    &size, TJSAMP_420, quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0) {
      fmt::print(stderr, "tjCompress2: {}\n", tjGetErrorStr2(h_.get()));
      std::exit(1);
    }
    return size;
  }

 private:
  std::unique_ptr<void, TjDestroy> h_;
  unsigned long cap_;
  std::unique_ptr<unsigned char, TjFree> buf_;
};

void Row(const std::string& picture, const std::string& what, double ms, const std::string& rest) {
  fmt::print("{:<20} {:<22} {:>9.3f}  {}\n", picture, what, ms, rest);
}

void MeasureEncoding(const std::string& name, const capture::Image& img, int iterations) {
  RawJpeg raw(img);
  for (protocol::Quality q = 0; q <= 3; q++) {
    compress::Encoder enc(q);
    compress::Choice choice = compress::ChooseFormat(q, img.width, img.height);
    std::vector<double> ours, plain;
    size_t our_bytes = 0;
    unsigned long raw_bytes = 0;
    for (int i = 0; i < iterations + 2; i++) {
      // Interleave the two, taking turns at going first, so that load from
      // elsewhere and a picture left warm in the cache favour neither.
      auto ours_once = [&] {
        auto t0 = Clock::now();
        auto e = enc.Encode(img);
        auto t1 = Clock::now();
        if (!e) {
          fmt::print(stderr, "encode: {}\n", e.error().message());
          std::exit(1);
        }
        our_bytes = e->payload.size();
        return Millis(t1 - t0);
      };
      auto raw_once = [&] {
        if (choice.format != protocol::kFormatJPEG) return 0.0;
        auto t0 = Clock::now();
        raw_bytes = raw.Encode(img, choice.jpeg_quality);
        return Millis(Clock::now() - t0);
      };
      double a = 0, b = 0;
      if (i % 2) {
        a = ours_once();
        b = raw_once();
      } else {
        b = raw_once();
        a = ours_once();
      }
      if (i < 2) continue;  // warm-up
      ours.push_back(a);
      plain.push_back(b);
    }
    std::string label = choice.format == protocol::kFormatJPEG
                            ? fmt::format("preset {} (JPEG {})", q, choice.jpeg_quality)
                            : fmt::format("preset {} (PNG)", q);
    double m = Median(ours);
    if (choice.format != protocol::kFormatJPEG) {
      Row(name, label, m, fmt::format("{} bytes", our_bytes));
      continue;
    }
    double r = Median(plain);
    Row(name, label, m,
        fmt::format("{:>8} bytes   raw TurboJPEG {:7.3f} ms {:>8} bytes   ours/raw {:.3f}x",
                    our_bytes, r, raw_bytes, m / r));
  }
}

// Refinement: lossless PNG of so many 32-pixel tiles of the desktop, row by
// row (as a viewer's refinement walks a whole screen that settled), per
// batch, at the PNG effort refinement uses (fast) beside the defaults
// (small). The budget per tick is the batch that keeps within a quarter of
// a 30 Hz tick (8 ms) on one worker, so input and other viewers' frames are
// not held up; the whole screen then takes ceil(tiles / budget) ticks.
void MeasureRefine(const capture::Image& img, int iterations) {
  using compress::kTile;
  const int cols = (img.width + kTile - 1) / kTile, rows = (img.height + kTile - 1) / kTile;
  const int all = cols * rows;
  struct Run {
    int n;
    compress::PNGEffort effort;
  };
  const auto fast = compress::PNGEffort::kFast, small = compress::PNGEffort::kSmall;
  for (auto [n, effort] : {Run{120, fast}, Run{240, fast}, Run{480, fast}, Run{960, fast},
                           Run{all, fast}, Run{480, small}, Run{all, small}}) {
    std::vector<bool> mask(static_cast<size_t>(all));
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < iterations + 1; i++) {
      // A different batch each run, cycling through the screen.
      std::fill(mask.begin(), mask.end(), false);
      const int start = (i * n) % all;
      for (int k = 0; k < n; k++) mask[static_cast<size_t>((start + k) % all)] = true;
      auto rects = compress::MergeTiles(mask, cols, rows, img.width, img.height);
      auto t0 = Clock::now();
      size_t b = 0;
      for (const auto& r : rects) {
        auto png = compress::EncodePNGRect(img, r, effort);
        if (!png) {
          fmt::print(stderr, "png: {}\n", png.error().message());
          std::exit(1);
        }
        b += png->size();
      }
      if (i == 0) continue;  // warm-up
      times.push_back(Millis(Clock::now() - t0));
      bytes += b;
    }
    const double ms = Median(times);
    Row("desktop 1920x1080",
        fmt::format("refine {} tiles ({})", n, effort == fast ? "fast" : "small"), ms,
        fmt::format("{:>8} bytes   {:5.1f} tiles/ms   whole screen in {} ticks   target <= 8 ms",
                    bytes / times.size(), n / ms, (all + n - 1) / n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  fmt::print("frame benchmark: median of {} runs per figure (ms per frame)\n", iterations);
  fmt::print("targets: encode within 1.15x of raw TurboJPEG; demo render < 3 ms\n\n");

  // The demo picture with some input in it, rendered at the wall clock so the
  // panels and the circle move as they do for a viewer.
  demo::State st;
  auto inj = demo::NewInjector(st);
  protocol::MouseEvent m;
  m.x = 700;
  m.y = 500;
  m.mask = 1;
  (void)inj->Mouse(m);
  (void)inj->Type("hello from the frame benchmark — typing shows here");
  auto clip = demo::NewManager(st);
  (void)clip->Write(std::string(150, 'c'), clipboard::Selection::kClipboard);
  capture::Image demo_img;
  std::vector<double> renders;
  for (int i = 0; i < iterations * 3 + 3; i++) {
    auto t0 = Clock::now();
    demo::Render(st.Get(), std::chrono::system_clock::now(), demo_img);
    auto t1 = Clock::now();
    if (i >= 3) renders.push_back(Millis(t1 - t0));
  }
  Row("demo 1280x800", "render", Median(renders),
      fmt::format("(best {:.3f} ms)", *std::min_element(renders.begin(), renders.end())));
  MeasureEncoding("demo 1280x800", demo_img, iterations);

  fmt::print("\n");
  capture::Image desk = DesktopPicture(1920, 1080);
  MeasureEncoding("desktop 1920x1080", desk, iterations);
  fmt::print("\n");
  MeasureRefine(desk, iterations);
  return 0;
}
