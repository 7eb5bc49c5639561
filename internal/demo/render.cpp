// The demo picture: a gradient background, three drifting panels, a pulsing
// circle, the texts and a cursor, all from one state snapshot and one instant.
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/demo/demo.h"
#include "internal/demo/text.h"

namespace pelora::demo {
namespace {

constexpr Rgba kC0{230, 237, 243, 255};  // title, keystrokes, cursor
constexpr Rgba kC1{88, 166, 255, 255};   // clock
constexpr Rgba kC2{63, 185, 80, 255};    // instructions
constexpr Rgba kC3{210, 153, 34, 255};   // "Session" heading, clipboard line
constexpr Rgba kC4{248, 81, 75, 255};    // circle and cursor while the left button is held
constexpr Rgba kC5{139, 148, 158, 255};  // secondary text
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kTitleStrip{48, 59, 85, 255};
constexpr Rgba kKeysBox{13, 17, 23, 220};
constexpr Rgba kClipBox{26, 18, 8, 220};

// Texts() yields the panel texts first, then the keystroke box's two lines,
// then the clipboard line; Render fills each box before the texts inside it.
constexpr size_t kPanelTexts = 13, kKeysTexts = 2;

constexpr size_t kKeysShown = 90, kClipShown = 110;

struct Panel {
  int cx, cy, w, h;
  Rgba colour;
  double phase;
};
constexpr Panel kPanels[] = {
    {300, 300, 260, 180, {33, 43, 69, 255}, 0},
    {700, 260, 300, 220, {31, 58, 58, 255}, 1.1},
    {980, 470, 240, 160, {58, 33, 63, 255}, 2.3},
};

constexpr std::array<int, 7 * 2> kCursorPoints = {0, 0, 0, 20, 5, 13, 8, 20, 11, 18, 6, 12, 12, 12};

// Rendering is serialised process-wide: the glyph caches are shared.
std::mutex g_render_mu;

// Every row of the background is the same dark blue gradient.
const std::array<uint8_t, kWidth * 4>& BackgroundRow() {
  static const auto row = [] {
    std::array<uint8_t, kWidth * 4> r{};
    for (int c = 0; c < kWidth; c++) {
      r[c * 4 + 0] = static_cast<uint8_t>(13 + 18 * c / kWidth);
      r[c * 4 + 1] = static_cast<uint8_t>(17 + 26 * c / kWidth);
      r[c * 4 + 2] = static_cast<uint8_t>(34 + 48 * c / kWidth);
      r[c * 4 + 3] = 255;
    }
    return r;
  }();
  return row;
}

inline void Put(uint8_t* p, Rgba c) { p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a; }

// Sets pixels without blending, clipped to the image.
void FillRect(capture::Image& img, int64_t x, int64_t y, int64_t w, int64_t h, Rgba c) {
  int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + w, img.width);
  int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(y + h, img.height);
  for (int64_t yy = y0; yy < y1; yy++) {
    uint8_t* p = img.pix.data() + (yy * img.width + x0) * 4;
    for (int64_t xx = x0; xx < x1; xx++, p += 4) Put(p, c);
  }
}

// Every pixel (cx + dx, cy + dy) with dx² + dy² <= r², without blending.
void FillDisc(capture::Image& img, int cx, int cy, int r, Rgba c) {
  if (r < 1) return;
  for (int dy = -r; dy <= r; dy++) {
    int rem = r * r - dy * dy;
    int dx = static_cast<int>(std::sqrt(static_cast<double>(rem)));
    while ((dx + 1) * (dx + 1) <= rem) dx++;
    while (dx * dx > rem) dx--;
    FillRect(img, cx - dx, cy + dy, 2 * dx + 1, 1, c);
  }
}

void DrawCursor(capture::Image& img, int64_t x, int64_t y, Rgba c) {
  // The shape spans offsets -1..14 across and -1..22 down: far-off positions
  // draw nothing (and cannot overflow below).
  if (x < -20 || x > img.width + 1 || y < -30 || y > img.height + 1) return;
  for (size_t i = 0; i < kCursorPoints.size(); i += 2) {
    FillRect(img, x + kCursorPoints[i], y + kCursorPoints[i + 1], 3, 3, c);
  }
  for (size_t i = 0; i < kCursorPoints.size(); i += 2) {
    FillRect(img, x + kCursorPoints[i] - 1, y + kCursorPoints[i + 1] - 1, 1, 1, kBlack);
  }
}

// Whole seconds and the nanoseconds within them, rounded toward the past.
std::pair<int64_t, int64_t> SplitTime(std::chrono::system_clock::time_point now) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  if (frac < 0) secs--, frac += 1'000'000'000;
  return {secs, frac};
}

std::string ClockText(std::chrono::system_clock::time_point now) {
  auto [secs, frac] = SplitTime(now);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, frac / 1'000'000);
}

// The text cut to its first `keep` characters and "…" when it is longer.
std::string Shorten(std::string_view s, size_t keep) {
  // A character takes at most four bytes and an invalid byte counts as one,
  // so the first keep+1 characters lie within the first 4*(keep+1) bytes.
  std::u32string cps = base::DecodeUTF8(s.substr(0, std::min(s.size(), 4 * (keep + 1))));
  if (cps.size() <= keep && s.size() <= 4 * (keep + 1)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < keep && i < cps.size(); i++) base::AppendUTF8(out, cps[i]);
  out += "…";
  return out;
}

}  // namespace

std::vector<TextItem> Texts(const Snapshot& s, std::chrono::system_clock::time_point now) {
  std::string keys;
  for (char32_t cp : s.keys) base::AppendUTF8(keys, cp);
  return {
      {Face::kLarge, 40, 80, kC0, "Pelora — Live Demo Desktop"},
      {Face::kSmall, 40, 110, kC5, "headless sandbox backend (no real display attached)"},
      {Face::kLarge, 40, 180, kC1, ClockText(now)},
      {Face::kMedium, 40, 240, kC2, "Move your mouse — the cursor below tracks it live."},
      {Face::kMedium, 40, 272, kC2,
       "Click — the pulsing circle turns red & click counter increments."},
      {Face::kMedium, 40, 304, kC2, "Type — your keystrokes echo in the box at the bottom."},
      {Face::kMedium, 40, 336, kC2, "Use the Clipboard bar to send text — it appears here too."},
      {Face::kSmall, 980, 130, kC3, "Session"},
      {Face::kSmall, 980, 155, kC5, "backend: demo"},
      {Face::kSmall, 980, 178, kC5, fmt::format("canvas: {}x{}", kWidth, kHeight)},
      {Face::kSmall, 980, 201, kC5, fmt::format("clicks: {}", s.clicks)},
      {Face::kSmall, 980, 224, kC5, fmt::format("mouse: {},{}", s.mouse_x, s.mouse_y)},
      {Face::kSmall, 980, 247, kC5,
       s.mouse_mask == 0 ? std::string("buttons: none")
                         : fmt::format("buttons: 0x{:x}", s.mouse_mask)},
      {Face::kSmall, 56, 664, kC5, "Keystrokes:"},
      {Face::kMedium, 56, 696, kC0,
       keys.empty() ? std::string("(type anywhere on the canvas…)") : Shorten(keys, kKeysShown)},
      {Face::kSmall, 56, 746, kC3,
       "Clipboard: " + (s.clip.empty() ? std::string("(empty)") : Shorten(s.clip, kClipShown))},
  };
}

void Render(const Snapshot& s, std::chrono::system_clock::time_point now, capture::Image& img) {
  std::lock_guard lock(g_render_mu);
  if (img.width != kWidth || img.height != kHeight ||
      img.pix.size() != size_t{kWidth} * kHeight * 4) {
    img.width = kWidth;
    img.height = kHeight;
    img.pix.resize(size_t{kWidth} * kHeight * 4);
  }

  const auto& row = BackgroundRow();
  for (int y = 0; y < kHeight; y++)
    std::memcpy(&img.pix[size_t{kWidth} * 4 * y], row.data(), row.size());

  auto [secs, frac] = SplitTime(now);
  const double t = static_cast<double>(secs) + static_cast<double>(frac) * 1e-9;

  for (const Panel& p : kPanels) {
    int left = static_cast<int>(p.cx + 40 * std::sin(0.6 * t + p.phase) - p.w / 2.0);
    int top = static_cast<int>(p.cy + 25 * std::cos(0.5 * t + p.phase) - p.h / 2.0);
    FillRect(img, left, top, p.w, p.h, p.colour);
    FillRect(img, left, top, p.w, 22, kTitleStrip);
  }

  const bool held = s.mouse_mask & protocol::kButtonLeft;
  const auto v = static_cast<uint8_t>(static_cast<int>(120 + 100 * std::sin(2 * t)));
  FillDisc(img, 640, 420, 60, held ? kC4 : Rgba{v, 255, v, 255});
  FillDisc(img, 640, 420, 60 + static_cast<int>(10 * std::sin(4 * t)), kClear);

  const std::vector<TextItem> texts = Texts(s, now);
  auto draw = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < texts.size(); i++) {
      const TextItem& it = texts[i];
      try {
        text::Draw(img, it.face, it.x, it.y, it.colour, it.text);
      } catch (...) {
        // One text that cannot be drawn must not cost the frame.
      }
    }
  };
  draw(0, kPanelTexts);
  FillRect(img, 40, 640, 1200, 70, kKeysBox);
  draw(kPanelTexts, kPanelTexts + kKeysTexts);
  FillRect(img, 40, 720, 1200, 40, kClipBox);
  draw(kPanelTexts + kKeysTexts, texts.size());

  DrawCursor(img, s.mouse_x, s.mouse_y, held ? kC4 : kC0);
}

}  // namespace pelora::demo
