// The bench's own X11 animation: draws one workload on the display until
// killed or until its time runs out.
//
//   viewer-anim full|square|still|keys|keys-full|keys-late|scroll [seconds=120]
//
// full:   every pixel of the screen changes 30 times a second (a moving
//         colour field with bars, drawn as one image per frame);
// square: a 200 x 200 square moves across a still, detailed desktop 30
//         times a second;
// still:  the same detailed desktop, drawn once;
// scroll: a terminal-like page of text lines (8 x 16 cells) scrolling up
//         3 lines 30 times a second;
// keys, keys-full: the still desktop or full motion, and a 64 x 64 square
//         at (320, 0) that turns white at every key press and black at
//         every release, drawn at once, so that a viewer can time a key's way
//         from the page to the screen and back (the window takes the
//         keyboard focus);
// keys-late: as keys on the still desktop, but the square is drawn 8 ms
//         after the key event, as an application that takes a moment to
//         redraw does: the change then comes after the input, not with it.
//
// In full motion the top-left corner carries the frame's number (its low 8
// bits as 8 black or white 32 x 32 squares), and each frame's number and the
// wall-clock time it was on the screen (ms) go to standard output, so that a
// viewer can tell how long a change took to reach it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/scroll_text.h"

namespace {

// A still desktop with detail: gradient, a grid of "windows" with text-like
// stripes, so that JPEG has something to chew on.
void drawDesktop(std::vector<uint32_t>& px, int w, int h) {
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint32_t r = 30 + x * 60 / w, g = 60 + y * 80 / h, b = 110;
      px[size_t(y) * w + x] = r << 16 | g << 8 | b;
    }
  }
  for (int wy = 60; wy + 300 < h; wy += 340) {
    for (int wx = 40; wx + 560 < w; wx += 620) {
      for (int y = wy; y < wy + 300; y++) {
        for (int x = wx; x < wx + 560; x++) {
          bool bar = y < wy + 24;
          bool text = !bar && (y - wy) % 18 < 10 && ((x * 7 + y * 3) % 23) < 15 && x > wx + 12 &&
                      x < wx + 540;
          px[size_t(y) * w + x] = bar ? 0x3a4a6a : text ? 0x202020 : 0xf4f4f0;
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr, "usage: viewer-anim full|square|still|keys|keys-full|keys-late|scroll [seconds]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 120;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "viewer-anim: cannot open the display\n");
    return 1;
  }
  const int scr = DefaultScreen(d);
  const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
  Window root = RootWindow(d, scr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  Window win = XCreateWindow(d, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &a);
  const bool late = mode == "keys-late";
  const bool keys = mode == "keys" || mode == "keys-full" || late;
  if (keys) XSelectInput(d, win, KeyPressMask | KeyReleaseMask);
  XMapWindow(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  bool keyDown = false;
  auto drawKeySquare = [&] {
    XSetForeground(d, gc, keyDown ? 0xffffff : 0x000000);
    XFillRectangle(d, win, gc, 320, 0, 64, 64);
    XFlush(d);
  };

  std::vector<uint32_t> desk(size_t(w) * h), frame(size_t(w) * h);
  drawDesktop(desk, w, h);
  XImage* img = XCreateImage(d, DefaultVisual(d, scr), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(frame.data()), w, h, 32, w * 4);
  const pelora::testsupport::ScrollText page{w, h, 3};
  if (mode == "scroll") {
    page.Draw(0, frame);
  } else {
    frame = desk;
  }
  img->data = reinterpret_cast<char*>(frame.data());
  XPutImage(d, win, gc, img, 0, 0, 0, 0, w, h);
  XSync(d, False);
  if (keys) {
    XSetInputFocus(d, win, RevertToParent, CurrentTime);
    drawKeySquare();
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto period = std::chrono::microseconds(1'000'000 / 30);
  auto next = start;
  std::optional<Clock::time_point> due;  // keys-late: when to draw the square
  int sx = 0, sy = 0, dx = 9, dy = 5;
  for (long n = 0; Clock::now() - start < std::chrono::duration<double>(seconds); n++) {
    if (mode == "full" || mode == "keys-full") {
      // Per-row and per-column tables keep the drawing itself cheap.
      std::vector<uint32_t> rx(w), gy(h);
      for (int x = 0; x < w; x++) rx[x] = uint32_t(128 + 100 * std::sin((x + n * 6) * 0.01)) << 16;
      for (int y = 0; y < h; y++) gy[y] = uint32_t(128 + 100 * std::sin((y + n * 4) * 0.013)) << 8;
      for (int y = 0; y < h; y++) {
        uint32_t* row = &frame[size_t(y) * w];
        for (int x = 0; x < w; x++)
          row[x] = rx[x] | gy[y] | (((x / 40 + y / 40 + n) & 1) ? 200 : 60);
      }
      for (int y = 0; y < 32 && y < h; y++) {
        for (int x = 0; x < 256 && x < w; x++) {
          frame[size_t(y) * w + x] = ((n >> (x / 32)) & 1) ? 0xffffff : 0;
        }
      }
      XPutImage(d, win, gc, img, 0, 0, 0, 0, w, h);
      if (keys) drawKeySquare();
      XSync(d, False);
      timeval tv{};
      gettimeofday(&tv, nullptr);
      std::printf("%ld %.1f\n", n, tv.tv_sec * 1e3 + tv.tv_usec / 1e3);
      std::fflush(stdout);
    } else if (mode == "scroll") {
      page.Draw(n + 1, frame);
      XPutImage(d, win, gc, img, 0, 0, 0, 0, w, h);
    } else if (mode == "square") {
      // Put back the desktop under the old square, then draw the new one.
      XPutImage(d, win, gc, img, sx, sy, sx, sy, 200, 200);
      sx += dx;
      sy += dy;
      if (sx < 0 || sx + 200 > w) dx = -dx, sx += 2 * dx;
      if (sy < 0 || sy + 200 > h) dy = -dy, sy += 2 * dy;
      XSetForeground(d, gc, 0xd03030);
      XFillRectangle(d, win, gc, sx, sy, 200, 200);
    }
    XSync(d, False);
    next += period;
    if (!keys) {
      std::this_thread::sleep_until(next);
      continue;
    }
    // Until the next frame: answer every key event as it comes (or when
    // it is due, late).
    for (;;) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) {
          keyDown = ev.type == KeyPress;
          if (late) {
            due = Clock::now() + std::chrono::milliseconds(8);
          } else {
            drawKeySquare();
          }
        }
      }
      if (due && Clock::now() >= *due) {
        due.reset();
        drawKeySquare();
      }
      const auto until = due ? std::min(next, *due) : next;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (due && left.count() <= 0) continue;
      if (left.count() <= 0) break;
      pollfd pfd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }
  img->data = nullptr;  // the vector owns the pixels
  XDestroyImage(img);
  XCloseDisplay(d);
  return 0;
}
