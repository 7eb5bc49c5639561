#include "internal/demo/demo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace pelora::demo {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// An instant at which sin(4t) is almost -1: the transparent disc then has
// radius 51 and leaves a coloured ring from 52 to 60 around the centre.
const system_clock::time_point kInstant{milliseconds(1'700'000'001'139)};

constexpr Rgba kC0{230, 237, 243, 255}, kC4{248, 81, 75, 255};

}  // namespace

void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "{" << +c.r << "," << +c.g << "," << +c.b << "," << +c.a << "}";
}

namespace {

Rgba Pixel(const capture::Image& img, int x, int y) {
  const uint8_t* p = &img.pix[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::string Text(const Snapshot& s, size_t i) { return Texts(s, kInstant).at(i).text; }

protocol::KeyEvent Press(std::string key, bool down = true) {
  protocol::KeyEvent e;
  e.key = std::move(key);
  e.down = down;
  return e;
}

protocol::MouseEvent Mouse(int64_t x, int64_t y, uint16_t mask) {
  protocol::MouseEvent e;
  e.x = x;
  e.y = y;
  e.mask = mask;
  return e;
}

TEST(Demo, StartStateTexts) {
  State st;
  std::vector<std::string> want = {
      "Pelora — Live Demo Desktop",
      "headless sandbox backend (no real display attached)",
      "",  // the clock, below
      "Move your mouse — the cursor below tracks it live.",
      "Click — the pulsing circle turns red & click counter increments.",
      "Type — your keystrokes echo in the box at the bottom.",
      "Use the Clipboard bar to send text — it appears here too.",
      "Session",
      "backend: demo",
      "canvas: 1280x800",
      "clicks: 0",
      "mouse: 640,400",
      "buttons: none",
      "Keystrokes:",
      "(type anywhere on the canvas…)",
      "Clipboard: (empty)",
  };
  auto texts = Texts(st.Get(), kInstant);
  ASSERT_EQ(texts.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    if (i != 2) {
      EXPECT_EQ(texts[i].text, want[i]) << i;
    }
  }
}

TEST(Demo, ClockIsLocalTimeWithMilliseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Text(State().Get(), 2), "22:13:21.139");
  setenv("TZ", "XST-5:30", 1);  // five and a half hours east of UTC, no zone files needed
  tzset();
  EXPECT_EQ(Text(State().Get(), 2), "03:43:21.139");
  unsetenv("TZ");
  tzset();
}

TEST(Demo, MouseCountsLeftPressesAndShowsButtons) {
  State st;
  auto inj = NewInjector(st);
  for (uint16_t mask : {1, 1, 0, 1}) ASSERT_TRUE(inj->Mouse(Mouse(10, 20, mask)));
  EXPECT_EQ(st.Get().clicks, 2);
  EXPECT_EQ(Text(st.Get(), 10), "clicks: 2");

  ASSERT_TRUE(inj->Mouse(Mouse(-5, 700, 5)));
  Snapshot s = st.Get();
  EXPECT_EQ(s.clicks, 2);  // left was already held
  EXPECT_EQ(Text(s, 11), "mouse: -5,700");
  EXPECT_EQ(Text(s, 12), "buttons: 0x5");
  ASSERT_TRUE(inj->Mouse(Mouse(0, 0, 0x1a)));
  EXPECT_EQ(Text(st.Get(), 12), "buttons: 0x1a");
}

TEST(Demo, KeysAndTyping) {
  State st;
  auto inj = NewInjector(st);
  struct Step {
    const char* what;
    std::function<void()> act;
    std::u32string keys;
  } steps[] = {
      {"h", [&] { (void)inj->Key(Press("h")); }, U"h"},
      {"i", [&] { (void)inj->Key(Press("i")); }, U"hi"},
      {"Enter", [&] { (void)inj->Key(Press("Enter")); }, U"hi\n"},
      {"Backspace", [&] { (void)inj->Key(Press("Backspace")); }, U"hi"},
      {"release", [&] { (void)inj->Key(Press("h", false)); }, U"hi"},
      {"named key", [&] { (void)inj->Key(Press("Shift")); }, U"hi"},
      {"two-byte key", [&] { (void)inj->Key(Press("é")); }, U"hi"},
      {"Type", [&] { (void)inj->Type("é—x"); }, U"hié—x"},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(st.Get().keys, step.keys) << step.what;
  }
  EXPECT_EQ(Text(st.Get(), 14), "hié—x");

  for (int i = 0; i < 4; i++) (void)inj->Key(Press("Backspace"));
  (void)inj->Key(Press("Backspace"));  // on an empty line
  EXPECT_EQ(st.Get().keys, U"");

  std::string hundred;
  for (int i = 0; i < 100; i++) hundred += static_cast<char>('0' + i % 10);
  (void)inj->Type(hundred);
  EXPECT_EQ(st.Get().keys.size(), 80u);
  EXPECT_EQ(Text(st.Get(), 14), hundred.substr(20));
  (void)inj->Key(Press("!"));
  EXPECT_EQ(Text(st.Get(), 14), hundred.substr(21) + "!");
}

TEST(Demo, ClipboardSharedAndShortened) {
  State st;
  auto a = NewManager(st), b = NewManager(st);
  ASSERT_TRUE(a->Write("x", clipboard::Selection::kPrimary));
  EXPECT_EQ(b->Read(clipboard::Selection::kClipboard).value(), "x");
  EXPECT_EQ(Text(st.Get(), 15), "Clipboard: x");

  struct Case {
    std::string unit;
    int count;
    int shown;  // units before the ellipsis, -1 for none
  } cases[] = {{"a", 110, -1},  {"a", 111, 110}, {"a", 200, 110}, {"é", 200, 110},
               {"€", 111, 110}, {"😀", 110, -1},  {"😀", 111, 110}};
  for (const auto& c : cases) {
    std::string clip;
    for (int i = 0; i < c.count; i++) clip += c.unit;
    ASSERT_TRUE(a->Write(clip, clipboard::Selection::kClipboard));
    std::string want = clip;
    if (c.shown >= 0) {
      want.clear();
      for (int i = 0; i < c.shown; i++) want += c.unit;
      want += "…";
    }
    EXPECT_EQ(Text(st.Get(), 15), "Clipboard: " + want) << c.unit << " x" << c.count;
  }
}

TEST(Demo, PictureAtFixedInstant) {
  ASSERT_LT(std::sin(4 * 1'700'000'001.139), -0.99);
  State st;
  auto inj = NewInjector(st);
  auto cap = NewCapturer(st, [] { return kInstant; });
  EXPECT_EQ(cap->Name(), "demo");
  EXPECT_EQ(cap->GetSize().width, 1280);
  EXPECT_EQ(cap->GetSize().height, 800);

  auto first = cap->Capture();
  ASSERT_TRUE(first);
  const capture::Image& img = **first;
  ASSERT_EQ(img.width, 1280);
  ASSERT_EQ(img.height, 800);
  ASSERT_EQ(img.pix.size(), 1280u * 800 * 4);

  // Background gradient, below every box.
  EXPECT_EQ(Pixel(img, 0, 790), (Rgba{13, 17, 34, 255}));
  EXPECT_EQ(Pixel(img, 640, 790), (Rgba{22, 30, 58, 255}));
  EXPECT_EQ(Pixel(img, 1279, 790), (Rgba{30, 42, 81, 255}));
  // Panel 3 has drifted to left 877, top 411; its title strip is 22 rows.
  EXPECT_EQ(Pixel(img, 876, 500), (Rgba{25, 34, 66, 255}));
  EXPECT_EQ(Pixel(img, 877, 500), (Rgba{58, 33, 63, 255}));
  EXPECT_EQ(Pixel(img, 1000, 411), (Rgba{48, 59, 85, 255}));
  EXPECT_EQ(Pixel(img, 1000, 432), (Rgba{48, 59, 85, 255}));
  EXPECT_EQ(Pixel(img, 1000, 433), (Rgba{58, 33, 63, 255}));
  // The boxes are set, not blended, alpha included.
  EXPECT_EQ(Pixel(img, 1230, 645), (Rgba{13, 17, 23, 220}));
  EXPECT_EQ(Pixel(img, 1230, 725), (Rgba{26, 18, 8, 220}));

  // The title draws: many pixels differ from the background, some fully C0.
  int changed = 0, solid = 0;
  for (int y = 30; y < 95; y++) {
    for (int x = 40; x < 900; x++) {
      Rgba p = Pixel(img, x, y), bg = Pixel(img, x, 790);
      changed += !(p == bg);
      solid += p == kC0;
    }
  }
  EXPECT_GT(changed, 3000);
  EXPECT_GT(solid, 500);

  struct Case {
    uint16_t mask;
    Rgba ring, cursor;
  } cases[] = {
      {0, {49, 255, 49, 255}, kC0},  // green pulse, v = int(120 + 100 sin 2t) = 49
      {1, kC4, kC4},
      {5, kC4, kC4},
      {4, {49, 255, 49, 255}, kC0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(inj->Mouse(Mouse(200, 500, c.mask)));
    auto again = cap->Capture();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "the capturer reuses its buffer";
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(Pixel(img, 640 + 58, 420), c.ring);
    EXPECT_EQ(Pixel(img, 640, 420 - 55), c.ring);
    EXPECT_EQ(Pixel(img, 640 + 61, 420), Pixel(img, 640 + 61, 790));  // outside: background
    EXPECT_EQ(Pixel(img, 640, 420), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(Pixel(img, 640 - 51, 420), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(Pixel(img, 640 - 52, 420), c.ring);
    // Cursor: 3x3 squares at its points, a black dot up-left of each.
    for (auto [dx, dy] :
         {std::pair{0, 0}, {0, 20}, {5, 13}, {8, 20}, {11, 18}, {6, 12}, {12, 12}}) {
      EXPECT_EQ(Pixel(img, 200 + dx, 500 + dy), c.cursor) << dx << "," << dy;
      EXPECT_EQ(Pixel(img, 202 + dx, 502 + dy), c.cursor) << dx << "," << dy;
      EXPECT_EQ(Pixel(img, 199 + dx, 499 + dy), (Rgba{0, 0, 0, 255})) << dx << "," << dy;
    }
    EXPECT_EQ(Pixel(img, 203, 500), Pixel(img, 203, 790));  // beside the cursor: background
  }

  // A cursor at the corner draws what fits; far-off ones draw nothing.
  ASSERT_TRUE(inj->Mouse(Mouse(1279, 799, 0)));
  ASSERT_TRUE(cap->Capture());
  EXPECT_EQ(Pixel(img, 1279, 799), kC0);
  EXPECT_EQ(Pixel(img, 1278, 798), (Rgba{0, 0, 0, 255}));
  for (auto [x, y] : {std::pair<int64_t, int64_t>{INT64_MAX, INT64_MIN}, {INT64_MIN, INT64_MAX}}) {
    ASSERT_TRUE(inj->Mouse(Mouse(x, y, 0)));
    ASSERT_TRUE(cap->Capture());
    EXPECT_EQ(Pixel(img, 1279, 799), Pixel(img, 1279, 790));
  }
}

}  // namespace
}  // namespace pelora::demo
