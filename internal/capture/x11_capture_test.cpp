// The X11 capturer against private Xvfb servers. The pixels are put there by
// programs and requests we did not write: xsetroot paints the root window,
// the server itself fills a plain window with its background colour, and
// plain drawing requests of another client change pixels later.
#include <signal.h>
#include <condition_variable>
#include <mutex>

#include <array>
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/capture/x11.h"
#include "internal/testsupport/xvfb.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::capture {
namespace {

using namespace std::chrono_literals;
namespace xvfb = testsupport::xvfb;

std::array<uint8_t, 4> At(const Image& img, int x, int y) {
  const uint8_t* p = img.pix.data() + (size_t(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}
constexpr std::array<uint8_t, 4> kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255};

std::unique_ptr<xvfb::Server> StartOrSkip(const xvfb::Options& opt) {
  if (!xvfb::Installed("Xvfb")) return nullptr;
  auto s = xvfb::Server::Start(opt);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Paints the root red with xsetroot and maps a 30 x 40 blue window at
// (10, 20); returns the connection that keeps the window alive.
std::unique_ptr<x11::Connection> Paint(const std::string& display) {
  auto r = xvfb::Run({"xsetroot", "-solid", "#ff0000"}, display);
  EXPECT_TRUE(r && r->status == 0) << (r ? "xsetroot failed" : r.error().message());
  auto c = x11::Connection::Open(display, 5s);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return nullptr;
  ::Display* d = (*c)->get();
  int scr = DefaultScreen(d);
  XSetWindowAttributes a{};
  a.background_pixel = 0x0000FF;
  a.override_redirect = True;
  Window w = XCreateWindow(d, RootWindow(d, scr), 10, 20, 30, 40, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XSelectInput(d, w, ExposureMask);
  XMapWindow(d, w);
  XEvent ev;
  EXPECT_TRUE((*c)->WaitEvent(
      &ev, [](const XEvent& e) { return e.type == Expose; }, x11::Clock::now() + 10s));
  XSync(d, False);
  return std::move(*c);
}

void ExpectPainted(Capturer& c, int width, int height) {
  auto img = c.Capture();
  ASSERT_TRUE(img) << img.error().message();
  const Image& i = **img;
  ASSERT_EQ(i.width, width);
  ASSERT_EQ(i.height, height);
  ASSERT_EQ(i.pix.size(), size_t(width) * height * 4);
  EXPECT_EQ(At(i, 0, 0), kRed);
  EXPECT_EQ(At(i, 9, 19), kRed);
  EXPECT_EQ(At(i, 10, 20), kBlue);
  EXPECT_EQ(At(i, 39, 59), kBlue);
  EXPECT_EQ(At(i, 40, 59), kRed);
  EXPECT_EQ(At(i, 39, 60), kRed);
  EXPECT_EQ(At(i, width - 1, height - 1), kRed);
}

// The same picture through every path: shared memory, XGetImage by choice,
// a server without MIT-SHM, and a TCP client, whose segment the server must
// refuse (as for a remote display), so the capturer falls back.
TEST(X11Capture, CapturesTheRootWindowOnEveryPath) {
  struct Case {
    const char* name;
    bool server_shm, client_shm, tcp;
  };
  const Case cases[] = {
      {"shm", true, true, false},
      {"XGetImage", true, false, false},
      {"server without MIT-SHM", false, true, false},
      {"TCP client", true, true, true},
  };
  if (!xvfb::Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = StartOrSkip({.width = 320, .height = 200, .shm = tc.server_shm, .tcp = tc.tcp});
    ASSERT_TRUE(server);
    std::string display = (tc.tcp ? "127.0.0.1" : "") + server->display();
    auto keep = Paint(server->display());
    ASSERT_TRUE(keep);
    auto c = NewX11({.display = display, .shm = tc.client_shm});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->Name(), "x11");
    Size s = (*c)->GetSize();
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 200);
    ExpectPainted(**c, 320, 200);
    ExpectPainted(**c, 320, 200);  // the shared segment is reused
    EXPECT_TRUE((*c)->Close());
  }
}

// Fills a w x h rectangle at (x, y) of window w with rgb, as another
// client's drawing request.
void Fill(::Display* d, Window win, int x, int y, int w, int h, unsigned long rgb) {
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, win, gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(d, gc);
}

// The first child of the root window: Paint's window (there is no window
// manager to add others).
Window FirstChild(::Display* d) {
  Window root = 0, parent = 0, *kids = nullptr, first = 0;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n) && n > 0) first = kids[0];
  if (kids) XFree(kids);
  return first;
}

bool Covers(const std::vector<Rect>& rs, int x, int y) {
  for (const Rect& r : rs) {
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  }
  return false;
}

// After the first picture, a capturer with damage reports reads only what
// was drawn and says where (nothing while nothing is drawn); without them it
// reads everything and says it does not know. Either way no drawing is lost,
// not even drawing that goes on while it captures: the picture it ends with
// equals a fresh capturer's first, whole one.
TEST(X11Capture, ReadsOnlyWhatWasDrawnAndLosesNothing) {
  struct Case {
    const char* name;
    bool damage, client_shm;
  };
  const Case cases[] = {
      {"damage, shm", true, true},
      {"damage, XGetImage", true, false},
      {"server without DAMAGE", false, true},
  };
  if (!xvfb::Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  constexpr int kW = 320, kH = 200;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = StartOrSkip({.width = kW, .height = kH, .damage = tc.damage});
    ASSERT_TRUE(server);
    auto keep = Paint(server->display());
    ASSERT_TRUE(keep);
    ::Display* d = keep->get();
    auto c = NewX11({.display = server->display(), .shm = tc.client_shm});
    ASSERT_TRUE(c) << c.error().message();
    ExpectPainted(**c, kW, kH);
    EXPECT_FALSE((*c)->Changed());  // the first picture: everything is new

    ASSERT_TRUE((*c)->Capture());
    if (tc.damage) {
      ASSERT_TRUE((*c)->Changed());
      EXPECT_TRUE((*c)->Changed()->empty());
    } else {
      EXPECT_FALSE((*c)->Changed());
    }

    // One pixel on the root window, one inside the blue window at (10, 20).
    const Window blue = FirstChild(d);
    ASSERT_NE(blue, 0u);
    Fill(d, DefaultRootWindow(d), 200, 150, 1, 1, 0x00FF00);
    Fill(d, blue, 5, 5, 1, 1, 0xFFFFFF);
    XSync(d, False);
    auto img = (*c)->Capture();
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(At(**img, 200, 150), (std::array<uint8_t, 4>{0, 255, 0, 255}));
    EXPECT_EQ(At(**img, 15, 25), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(At(**img, 201, 150), kRed);
    EXPECT_EQ(At(**img, 16, 25), kBlue);
    if (tc.damage) {
      auto drawn = (*c)->Changed();
      ASSERT_TRUE(drawn);
      EXPECT_TRUE(Covers(*drawn, 200, 150));
      EXPECT_TRUE(Covers(*drawn, 15, 25));
      int64_t area = 0;
      for (const Rect& r : *drawn) area += int64_t{r.width} * r.height;
      EXPECT_EQ(area, 2);  // the two pixels, nothing else
    }

    // Another client draws on the root and into the window while the
    // capturer reads; the last picture after it stopped has it all.
    std::atomic<bool> painted = false;
    std::thread painter([&, display = server->display()] {
      auto p = x11::Connection::Open(display, 5s);
      ASSERT_TRUE(p) << p.error().message();
      ::Display* pd = (*p)->get();
      std::mt19937 rng(7);
      for (int i = 0; i < 300; i++) {
        bool inWindow = i % 3 == 0;
        int x = int(rng() % (inWindow ? 30 : kW - 3)), y = int(rng() % (inWindow ? 40 : kH - 3));
        Fill(pd, inWindow ? blue : DefaultRootWindow(pd), x, y, 1 + int(rng() % 3),
             1 + int(rng() % 3), rng() & 0xFFFFFF);
        XSync(pd, False);  // one at a time, spread over the captures
      }
      painted = true;
    });
    for (int i = 0; i < 20000 && !painted; i++) ASSERT_TRUE((*c)->Capture());
    painter.join();
    img = (*c)->Capture();
    ASSERT_TRUE(img);
    auto fresh = NewX11({.display = server->display()});
    ASSERT_TRUE(fresh);
    auto want = (*fresh)->Capture();
    ASSERT_TRUE(want);
    EXPECT_TRUE((*img)->pix == (*want)->pix) << "a drawn pixel was not read";
  }
}

TEST(X11Capture, NoDisplayIsAnError) {
  auto c = NewX11({.display = ""});
  if (!x11::DefaultDisplayName().empty()) {
    unsetenv("DISPLAY");
    c = NewX11({.display = ""});
  }
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "x11: no display: DISPLAY is not set");
}

// A server that goes away makes captures fail, not the process; a server
// that comes back on the same display, here with another size, is picked up
// at the next call.
TEST(X11Capture, SurvivesTheServerGoingAwayAndComingBack) {
  // On a high number: no server of a parallel test takes it over while ours is down.
  auto server = StartOrSkip({.width = 320, .height = 200, .high = true});
  if (!server) GTEST_SKIP() << "Xvfb is not installed";
  auto c = NewX11({.display = server->display()});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Capture());

  int number = server->number();
  server->Stop();
  // Met on another thread, as in sessions whose requests run on a pool: the
  // lost connection must not hold up the next call's thread.
  std::thread([&] { (*c)->GetSize(); }).join();
  auto img = (*c)->Capture();
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().message().find("x11:"), std::string::npos) << img.error().message();
  EXPECT_FALSE((*c)->Capture());  // reconnecting to nothing fails as well

  auto again = xvfb::Server::Start({.width = 400, .height = 300, .number = number});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*c)->GetSize().width, 400);
  auto keep = Paint((*again)->display());
  ExpectPainted(**c, 400, 300);
}

// A server that stops answering (here: stopped by a signal) costs one time
// limit, not a hang.
TEST(X11Capture, AStoppedServerTimesOut) {
  auto server = StartOrSkip({.width = 320, .height = 200});
  if (!server) GTEST_SKIP() << "Xvfb is not installed";
  auto c = NewX11({.display = server->display(), .limit = 300ms});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Capture());
  // Longer than the limit: the watchdog has nothing left to watch and
  // sleeps, and the call that hangs below must wake it.
  std::this_thread::sleep_for(700ms);

  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  auto img = (*c)->Capture();
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().message().find("did not answer within 300ms"), std::string::npos)
      << img.error().message();
  // Reconnecting to the stopped server is held to the same limit.
  img = (*c)->Capture();
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().message().find("did not answer within 300ms"), std::string::npos)
      << img.error().message();
  auto fresh = NewX11({.display = server->display(), .limit = 300ms});
  EXPECT_FALSE(fresh);

  ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
  EXPECT_TRUE((*c)->Capture());
}

// A drawing after a capture is told at once, before any capture takes it,
// wherever on the screen it lands, and again once a capture took the one
// before; a still screen tells nothing, however often it is captured.
TEST(X11Capture, TellsOfDrawingBetweenCaptures) {
  auto server = StartOrSkip({.width = 64, .height = 64, .damage = true});
  if (!server) GTEST_SKIP() << "Xvfb is not installed";
  auto keep = Paint(server->display());
  ASSERT_TRUE(keep);
  ::Display* d = keep->get();
  const Window blue = FirstChild(d);
  ASSERT_NE(blue, 0u);
  auto c = NewX11({.display = server->display()});
  ASSERT_TRUE(c) << c.error().message();
  std::mutex mu;
  std::condition_variable cv;
  int told = 0;
  (*c)->OnChange([&] {
    std::lock_guard l(mu);
    told++;
    cv.notify_all();
  });
  auto toldReaches = [&](int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return told >= n; });
  };
  auto count = [&] {
    std::lock_guard l(mu);
    return told;
  };
  // The first picture's own damage report may tell once; the second
  // capture takes that report.
  ASSERT_TRUE((*c)->Capture());
  ASSERT_TRUE((*c)->Capture());
  const int quiet = count();
  // A tell here would take the place of the next drawing's: the count is
  // checked before each drawing.
  auto still = [&] {
    for (int i = 0; i < 5; i++) ASSERT_TRUE((*c)->Capture());
    EXPECT_EQ((*c)->GetSize().width, 64);  // its reply is no news either
  };
  still();

  struct Case {
    const char* name;
    Window win;
    int x, y;    // in win
    int sx, sy;  // on the screen
    std::array<uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {"root", DefaultRootWindow(d), 50, 5, 50, 5, {0, 255, 0, 255}},
      {"window", blue, 4, 4, 14, 24, {255, 255, 255, 255}},
      {"root again", DefaultRootWindow(d), 3, 3, 3, 3, {0, 0, 0, 255}},
  };
  int want = quiet;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    still();
    ASSERT_EQ(count(), want);
    unsigned long px = (unsigned long)tc.rgba[0] << 16 | tc.rgba[1] << 8 | tc.rgba[2];
    Fill(d, tc.win, tc.x, tc.y, 2, 2, px);
    XSync(d, False);
    ASSERT_TRUE(toldReaches(++want));
    auto img = (*c)->Capture();
    ASSERT_TRUE(img);
    EXPECT_EQ(At(**img, tc.sx, tc.sy), tc.rgba);
  }
  still();
  ASSERT_TRUE((*c)->Close());  // no tell after this
  EXPECT_EQ(count(), want);    // one per drawing: none of the still captures told
}

}  // namespace
}  // namespace pelora::capture
