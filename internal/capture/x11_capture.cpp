// x11Capturer: the root window of an X display as RGBA. With MIT-SHM one
// shared segment per capturer receives the pixels (XShmGetImage), recreated
// only when the screen size changes; servers that cannot attach it (remote
// displays) or lack the extension are read with XGetImage. A lost connection
// is dropped and reopened at the next call, so a restarted X server is
// picked up again.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cstring>
#include <mutex>

#include "internal/capture/capture.h"
#include "internal/capture/pixels.h"
#include "internal/capture/x11.h"
#include "internal/capture/x11_display.h"

#include "internal/capture/x11_xlib.h"  // last: Xlib's macros

namespace pelora::capture {
namespace {

using x11::Connection;

struct ImageDestroy {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using XImagePtr = std::unique_ptr<XImage, ImageDestroy>;

// A shared-memory image of one size, attached to the server.
class ShmImage {
 public:
  static base::Result<std::unique_ptr<ShmImage>> Create(Connection& c, Visual* visual, int depth,
                                                        int width, int height) {
    std::unique_ptr<ShmImage> s(new ShmImage(c));
    s->image_ = XShmCreateImage(c.get(), visual, unsigned(depth), ZPixmap, nullptr, &s->info_,
                                unsigned(width), unsigned(height));
    if (s->image_ == nullptr) return base::Fail("x11: XShmCreateImage failed");
    size_t bytes = size_t(s->image_->bytes_per_line) * size_t(height);
    s->info_.shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s->info_.shmid < 0) return base::Fail(fmt::format("x11: shmget: {}", std::strerror(errno)));
    void* addr = ::shmat(s->info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      ::shmctl(s->info_.shmid, IPC_RMID, nullptr);
      return base::Fail(fmt::format("x11: shmat: {}", std::strerror(errno)));
    }
    s->info_.shmaddr = s->image_->data = static_cast<char*>(addr);
    s->info_.readOnly = False;
    auto attached = c.Run("XShmAttach", [&] { return XShmAttach(c.get(), &s->info_) != 0; });
    // Marked for removal now: the segment then disappears with its last
    // user, whatever happens to this process or the server.
    ::shmctl(s->info_.shmid, IPC_RMID, nullptr);
    if (!attached) return std::unexpected(attached.error());
    s->attached_ = true;
    return s;
  }

  ~ShmImage() {
    if (attached_ && !conn_.Broken()) {
      (void)conn_.Run("XShmDetach", [&] { return XShmDetach(conn_.get(), &info_) != 0; });
    }
    if (info_.shmaddr != nullptr) ::shmdt(info_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;  // the segment is not XDestroyImage's to free
      XDestroyImage(image_);
    }
  }

  XImage* image() const { return image_; }
  int width() const { return image_->width; }
  int height() const { return image_->height; }

 private:
  explicit ShmImage(Connection& c) : conn_(c) {}
  Connection& conn_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// 8-bit value of a colour channel given by its mask.
struct Channel {
  unsigned long mask;
  int shift, bits;
  explicit Channel(unsigned long m)
      : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
  uint8_t Of(unsigned long pixel) const {
    if (bits == 0) return 0;
    unsigned long v = (pixel & mask) >> shift;
    if (bits >= 8) return uint8_t(v >> (bits - 8));
    return uint8_t(v * 255 / ((1ul << bits) - 1));
  }
};

class x11Capturer final : public Capturer {
 public:
  explicit x11Capturer(X11Options opt) : opt_(std::move(opt)) {}

  std::string Name() const override { return "x11"; }

  base::Status Open() {
    std::lock_guard l(mu_);
    if (auto s = connect(); !s) return s;
    Size size;
    return readSize(&size);
  }

  Size GetSize() override {
    std::lock_guard l(mu_);
    Size size{w_, h_};
    if (!closed_ && connect()) (void)readSize(&size);
    return size;
  }

  base::Result<const Image*> Capture() override {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail("x11: capturer closed");
    if (auto s = connect(); !s) return std::unexpected(s.error());
    Size size;
    if (auto s = readSize(&size); !s) return fail(s.error());

    if (use_shm_ && (!shm_ || shm_->width() != size.width || shm_->height() != size.height)) {
      shm_.reset();
      auto made = ShmImage::Create(*conn_, visual_, depth_, size.width, size.height);
      if (made) {
        shm_ = std::move(*made);
      } else if (conn_->Broken()) {
        return fail(made.error());
      } else {
        use_shm_ = false;  // this server cannot share memory with us: read pixels instead
      }
    }

    const XImage* xi;
    XImagePtr owned;
    if (shm_) {
      auto s = conn_->Run(
          "XShmGetImage",
          [&] { return XShmGetImage(conn_->get(), root_, shm_->image(), 0, 0, AllPlanes) != 0; },
          false);
      if (!s) return fail(s.error());
      xi = shm_->image();
    } else {
      auto s = conn_->Run(
          "XGetImage",
          [&] {
            owned.reset(XGetImage(conn_->get(), root_, 0, 0, unsigned(size.width),
                                  unsigned(size.height), AllPlanes, ZPixmap));
            return owned != nullptr;
          },
          false);
      if (!s) return fail(s.error());
      xi = owned.get();
    }
    convert(*xi);
    return &img_;
  }

  base::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    shm_.reset();
    conn_.reset();
    return {};
  }

 private:
  base::Status connect() {
    if (conn_ && !conn_->Broken()) return {};
    shm_.reset();
    conn_.reset();
    auto c = Connection::Open(opt_.display, opt_.limit);
    if (!c) return std::unexpected(c.error());
    XWindowAttributes attr{};
    bool shm = false;
    Window root = DefaultRootWindow((*c)->get());
    if (auto s = (*c)->Run(
            "XGetWindowAttributes",
            [&] {
              shm = opt_.shm && XShmQueryExtension((*c)->get());
              return XGetWindowAttributes((*c)->get(), root, &attr) != 0;
            },
            false);
        !s) {
      return s;
    }
    conn_ = std::move(*c);
    root_ = root;
    visual_ = attr.visual;
    depth_ = attr.depth;
    use_shm_ = shm;
    return {};
  }

  // A screen size change shows here, at the next call after it.
  base::Status readSize(Size* out) {
    Window r;
    int x, y;
    unsigned w = 0, h = 0, border, depth;
    auto s = conn_->Run(
        "XGetGeometry",
        [&] { return XGetGeometry(conn_->get(), root_, &r, &x, &y, &w, &h, &border, &depth) != 0; },
        false);
    if (!s) return s;
    w_ = int(w);
    h_ = int(h);
    *out = {w_, h_};
    return {};
  }

  // A lost connection is dropped here and reopened by the next call.
  std::unexpected<base::Error> fail(base::Error e) {
    if (conn_ && conn_->Broken()) {
      shm_.reset();
      conn_.reset();
    }
    return std::unexpected(std::move(e));
  }

  void convert(const XImage& xi) {
    int w = xi.width, h = xi.height;
    img_.width = w;
    img_.height = h;
    img_.pix.resize(size_t(w) * size_t(h) * 4);
    uint8_t* out = img_.pix.data();
    bool bgrx = xi.bits_per_pixel == 32 && xi.red_mask == 0xFF0000 && xi.green_mask == 0xFF00 &&
                xi.blue_mask == 0xFF && xi.byte_order == LSBFirst &&
                std::endian::native == std::endian::little;
    if (bgrx) {
      for (int y = 0; y < h; ++y) {
        auto* src = reinterpret_cast<const uint8_t*>(xi.data) + size_t(y) * xi.bytes_per_line;
        BgrxToRgba(src, out + size_t(y) * w * 4, size_t(w));
      }
      return;
    }
    // Any other pixel layout: slow but exact.
    Channel r(xi.red_mask), g(xi.green_mask), b(xi.blue_mask);
    auto* image = const_cast<XImage*>(&xi);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x, out += 4) {
        unsigned long p = XGetPixel(image, x, y);
        out[0] = r.Of(p);
        out[1] = g.Of(p);
        out[2] = b.Of(p);
        out[3] = 255;
      }
    }
  }

  const X11Options opt_;
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<Connection> conn_;  // declared before shm_: the image goes first
  std::unique_ptr<ShmImage> shm_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool use_shm_ = false;
  int w_ = 0, h_ = 0;
  Image img_;
};

}  // namespace

base::Result<std::unique_ptr<Capturer>> NewX11(const X11Options& opt) {
  auto c = std::make_unique<x11Capturer>(opt);
  if (auto s = c->Open(); !s) return std::unexpected(s.error());
  return c;
}

base::Result<std::unique_ptr<Capturer>> NewNative() { return NewX11({}); }

}  // namespace pelora::capture
