// gdiCapturer: the primary screen through GDI. Each capture acquires a
// screen DC, a memory DC and a bitmap, and releases them in reverse order on
// every path (the RAII holders below are declared in acquisition order).
#include <memory>
#include <mutex>

#include "internal/capture/capture.h"
#include "internal/capture/pixels.h"
#include "internal/win32/win32.h"

namespace pelora::capture {
namespace {

namespace w = win32;

struct ScreenDcRelease {
  void operator()(w::Hdc dc) const { w::ReleaseDC(nullptr, dc); }
};
struct MemoryDcDelete {
  void operator()(w::Hdc dc) const { w::DeleteDC(dc); }
};
struct ObjectDelete {
  void operator()(w::Hgdiobj obj) const { w::DeleteObject(obj); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<w::Hdc>, ScreenDcRelease>;
using MemoryDc = std::unique_ptr<std::remove_pointer_t<w::Hdc>, MemoryDcDelete>;
using Bitmap = std::unique_ptr<std::remove_pointer_t<w::Hgdiobj>, ObjectDelete>;

// Puts back the object a bitmap replaced, so that the bitmap can be deleted.
class Selection {
 public:
  Selection(w::Hdc dc, w::Hgdiobj obj) : dc_(dc), prev_(w::SelectObject(dc, obj)) {}
  ~Selection() {
    if (prev_ != nullptr) w::SelectObject(dc_, prev_);
  }
  explicit operator bool() const { return prev_ != nullptr; }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  w::Hdc dc_;
  w::Hgdiobj prev_;
};

class gdiCapturer final : public Capturer {
 public:
  gdiCapturer(int w, int h) : w_(w), h_(h) {}

  std::string Name() const override { return "windows-gdi"; }

  Size GetSize() override {
    std::lock_guard l(mu_);
    return readSize();
  }

  base::Result<const Image*> Capture() override {
    std::lock_guard l(mu_);
    Size s = readSize();
    // A zero size would give a 1 x 1 bitmap and an empty picture; say so instead.
    if (s.width <= 0 || s.height <= 0) return base::Fail("windows: cannot determine screen size");

    ScreenDc screen(w::GetDC(nullptr));
    if (!screen) return base::Fail("GetDC failed");
    MemoryDc mem(w::CreateCompatibleDC(screen.get()));
    if (!mem) return base::Fail("CreateCompatibleDC failed");
    Bitmap bitmap(w::CreateCompatibleBitmap(screen.get(), s.width, s.height));
    if (!bitmap) return base::Fail("CreateCompatibleBitmap failed");
    Selection selected(mem.get(), bitmap.get());
    // Unselected, the copy would land in the memory DC's 1 x 1 stock bitmap.
    if (!selected) return base::Fail("SelectObject failed");
    if (!w::BitBlt(mem.get(), 0, 0, s.width, s.height, screen.get(), 0, 0, w::kSrcCopy)) {
      return base::Fail("BitBlt failed");
    }

    img_.width = s.width;
    img_.height = s.height;
    img_.pix.resize(size_t(s.width) * size_t(s.height) * 4);
    w::BitmapInfo info;
    info.header.width = s.width;
    info.header.height = -s.height;  // top row first
    // A failed read would hand on whatever the buffer held before.
    if (w::GetDIBits(mem.get(), bitmap.get(), 0, unsigned(s.height), img_.pix.data(), &info,
                     w::kDibRgbColors) == 0) {
      return base::Fail("GetDIBits failed");
    }
    BgrxToRgba(img_.pix.data(), img_.pix.data(), img_.pix.size() / 4);
    return &img_;
  }

  base::Status Close() override { return {}; }

 private:
  Size readSize() {
    w_ = w::GetSystemMetrics(w::kSmCxScreen);
    h_ = w::GetSystemMetrics(w::kSmCyScreen);
    return {w_, h_};
  }

  std::mutex mu_;
  int w_, h_;
  Image img_;
};

}  // namespace

base::Result<std::unique_ptr<Capturer>> NewGDI() {
  int w = w::GetSystemMetrics(w::kSmCxScreen);
  int h = w::GetSystemMetrics(w::kSmCyScreen);
  if (w == 0 || h == 0) return base::Fail("windows: cannot determine screen size");
  return std::make_unique<gdiCapturer>(w, h);
}

}  // namespace pelora::capture
