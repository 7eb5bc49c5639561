#pragma once
// The screen source. A Capturer belongs to one session (or the API) and is
// used by one thread at a time; Capture() is CPU-heavy or blocking and runs
// on a worker thread, never on an I/O thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pelora::capture {

// RGBA, rows top to bottom, 4 bytes per pixel (red, green, blue, alpha),
// stride exactly width * 4.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> pix;
};

struct Size {
  int width = 0, height = 0;
};

// A rectangle of the screen in pixels.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual std::string Name() const = 0;
  virtual Size GetSize() = 0;
  // The returned image belongs to the capturer and stays valid until the
  // next Capture or Close: finish with one frame before capturing the next.
  virtual base::Result<const Image*> Capture() = 0;
  // Where the picture of the last successful Capture may differ from the
  // one of the Capture before it, for capturers that hear it from the
  // platform (X11 with the DAMAGE extension): no pixel outside these
  // rectangles changed, and an empty list means none changed at all.
  // Nothing when that is unknown (no damage reports, the first picture, a
  // new connection or screen size): any pixel may have changed. Same thread
  // as Capture, after it.
  virtual std::optional<std::vector<Rect>> Changed() const { return std::nullopt; }
  // For capturers that hear of changes from the platform (X11 with DAMAGE):
  // fn is called when a change arrived that no capture has taken yet, once
  // between two captures (a GetSize between them may call it again while
  // the change is still untaken), so that the owner can capture at once
  // rather than at its next tick. A still screen never calls it. It runs on
  // a thread of the capturer's, or at the end of a Capture or GetSize on
  // the caller's thread (the capturer's lock held): fn must not wait and
  // must not call the capturer. Set once, before the first Capture; other
  // capturers never call it.
  virtual void OnChange(std::function<void()> fn) {}
  virtual base::Status Close() = 0;
};

// The platform's own screen: X11 on Linux, GDI on Windows. Fails when there
// is no display; callers then fall back to the demo desktop.
base::Result<std::unique_ptr<Capturer>> NewNative();

// The GDI capturer ("windows-gdi") of the primary screen. Built on every
// platform; off Windows it captures the simulated desktop of internal/win32.
base::Result<std::unique_ptr<Capturer>> NewGDI();

}  // namespace pelora::capture
