// x11Capturer: the root window of an X display as RGBA. With MIT-SHM one
// shared segment per capturer receives the pixels (XShmGetImage), recreated
// only when the screen size changes; servers that cannot attach it (remote
// displays) or lack the extension are read with XGetImage. A lost connection
// is dropped and reopened at the next call, so a restarted X server is
// picked up again.
//
// With the DAMAGE extension the capturer keeps the last picture and reads
// again only what the server reports as drawn since: a still screen costs a
// look at the events already received (no request at all), a change costs
// one round trip for the damaged region and one read per rectangle of it.
// The order makes it lossless: the region is taken and emptied first, then
// read, so drawing after the taking shows in the next region, and a
// DamageNotify that has not reached us yet is still in the server's region
// at the next call. Without the extension every capture reads the whole
// screen.
//
// A DamageWatch tells the owner when the server sent something after the
// last capture (most likely a DamageNotify), so that a change after a quiet
// spell is taken at once rather than at the owner's next tick.
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/capture/capture.h"
#include "internal/capture/pixels.h"
#include "internal/capture/x11.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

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

// Watches the X connection's socket between captures without reading it:
// the events stay for the next capture's XPending. Armed at the end of each
// capture and disarmed at the start of the next (whose own replies would
// look like news), it calls fn at most once in between. A still screen
// sends nothing, so the thread sleeps in poll() and costs nothing.
class DamageWatch {
 public:
  // Without a pipe to interrupt its poll the thread could not be stopped:
  // then there is no thread, and Arm does nothing (the owner's ticks still
  // take every change).
  explicit DamageWatch(std::function<void()> fn) : fn_(std::move(fn)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      stop_[0] = stop_[1] = -1;
      return;
    }
    t_ = std::thread([this] { run(); });
  }
  ~DamageWatch() {
    {
      std::lock_guard l(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    interrupt();
    if (t_.joinable()) t_.join();
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  // fd: the connection's socket, -1 to disarm.
  void Arm(int fd) {
    if (!t_.joinable()) return;
    {
      std::lock_guard l(mu_);
      if (fd_ == fd) return;
      fd_ = fd;
    }
    cv_.notify_one();
    interrupt();  // a poll on another socket (or none) is to start again
  }

 private:
  void interrupt() {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
  }
  void run() {
    for (;;) {
      int fd;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return quit_ || fd_ >= 0; });
        if (quit_) return;
        fd = fd_;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!read(stop_[0], buf, sizeof buf);
      }
      if (fds[0].revents == 0) continue;
      bool fire = false;
      {
        std::lock_guard l(mu_);
        fire = fd_ == fd;
        if (fire || (fds[0].revents & (POLLNVAL | POLLHUP | POLLERR))) fd_ = -1;
      }
      if (fire && !(fds[0].revents & POLLNVAL)) fn_();
    }
  }

  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;  // armed on this socket
  bool quit_ = false;
  int stop_[2] = {-1, -1};  // wakes the poll
  std::thread t_;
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

  // The watch is off while the connection is in use here: the replies
  // would look like news, and the connection may be replaced.
  Size GetSize() override {
    std::lock_guard l(mu_);
    Size size{w_, h_};
    if (closed_) return size;
    disarm();
    if (connect()) (void)readSize(&size);
    rearm();
    return size;
  }

  base::Result<const Image*> Capture() override {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail("x11: capturer closed");
    disarm();
    auto got = take();
    rearm();
    return got;
  }

  void OnChange(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    changeFn_ = fn;
    watch_ = std::make_unique<DamageWatch>(std::move(fn));
  }

 private:
  void disarm() {
    if (watch_) watch_->Arm(-1);
  }
  // Events that came in with this call's replies are no longer on the
  // socket: Xlib's queue or the one beneath it (XCB's) holds them, so the
  // watch would never see them. XEventsQueued moves the latter into the
  // former without waiting; any event there means a change no capture has
  // taken, and the owner is told now. Otherwise the watch waits on the
  // socket, whose events stay unread for the next capture.
  void rearm() {
    if (!watch_ || !conn_ || conn_->Broken() || damageEvent_ < 0) return;
    int queued = 0;
    auto s = conn_->Run(
        "XEventsQueued",
        [&] {
          queued = XEventsQueued(conn_->get(), QueuedAfterReading);
          return true;
        },
        false);
    if (!s) return;
    if (queued > 0) {
      changeFn_();
    } else {
      watch_->Arm(ConnectionNumber(conn_->get()));
    }
  }

  base::Result<const Image*> take() {
    changed_.reset();
    if (auto s = connect(); !s) return std::unexpected(s.error());
    if (!watched_) watchDamage();

    // With damage reports and a picture to build on: only what was drawn.
    std::vector<Rect> parts;
    bool whole = !fresh_ || damageEvent_ < 0;
    if (!whole) {
      bool damaged = false, resized = false;
      if (auto s = takeEvents(&damaged, &resized); !s) return fail(s.error());
      if (!damaged && !resized) {
        changed_.emplace();
        return &img_;
      }
      if (auto s = takeDamage(&parts); !s) return fail(s.error());
      whole = resized;
    }
    fresh_ = false;  // until the reads below have all succeeded

    Size size;
    if (auto s = readSize(&size); !s) return fail(s.error());
    if (size.width != img_.width || size.height != img_.height) whole = true;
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

    const Rect all{0, 0, size.width, size.height};
    std::vector<Rect> reads = parts;
    if (whole) {
      // Emptied first: what is drawn from now on is in the next region.
      if (damageEvent_ >= 0) {
        auto s = conn_->Run(
            "XDamageSubtract",
            [&] {
              XDamageSubtract(conn_->get(), damage_, None, None);
              return true;
            },
            false);
        if (!s) return fail(s.error());
      }
      img_.width = size.width;
      img_.height = size.height;
      img_.pix.resize(size_t(size.width) * size_t(size.height) * 4);
      reads = {all};
    } else {
      // Each read is a round trip: past a few rectangles, or past half the
      // screen, fewer and larger reads are cheaper.
      if (reads.size() > kMaxReads) reads = {bounds(reads)};
      int64_t area = 0;
      for (const Rect& r : reads) area += int64_t{r.width} * r.height;
      if (2 * area > int64_t{all.width} * all.height) reads = {all};
    }
    for (const Rect& r : reads) {
      if (auto s = read(r); !s) return fail(s.error());
    }
    if (!whole) changed_ = std::move(parts);
    fresh_ = true;
    return &img_;
  }

 public:
  std::optional<std::vector<Rect>> Changed() const override {
    std::lock_guard l(mu_);
    return changed_;
  }

  base::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    watch_.reset();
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
    fresh_ = false;
    watched_ = false;
    damageEvent_ = -1;
    return {};
  }

  // Asks for damage reports on the root window (drawing in any window
  // shows there) and for its size changes, at the first capture on a
  // connection: a capturer asked only for the size (one per viewer
  // session) costs the X server no damage tracking. The damage object and
  // the region live on the server with the connection and go with it. A
  // server without DAMAGE (or XFixes regions) leaves damageEvent_ at -1.
  void watchDamage() {
    watched_ = true;
    ::Display* d = conn_->get();
    int event = 0;
    auto s = conn_->Run("XDamageCreate", [&] {
      int error = 0, fevent = 0, ferror = 0, major = 1, minor = 1, fmajor = 2, fminor = 0;
      if (!XDamageQueryExtension(d, &event, &error) || !XDamageQueryVersion(d, &major, &minor) ||
          !XFixesQueryExtension(d, &fevent, &ferror) || !XFixesQueryVersion(d, &fmajor, &fminor) ||
          fmajor < 2) {
        return false;
      }
      damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(d, nullptr, 0);
      XSelectInput(d, root_, StructureNotifyMask);
      return true;
    });
    if (s) damageEvent_ = event + XDamageNotify;
  }

  // Takes the events received so far without waiting: whether damage was
  // reported and whether the screen changed size.
  base::Status takeEvents(bool* damaged, bool* resized) {
    return conn_->Run(
        "XPending",
        [&] {
          ::Display* d = conn_->get();
          while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == damageEvent_) *damaged = true;
            if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) *resized = true;
          }
          return true;
        },
        false);
  }

  // Takes the damaged region and empties it, as rectangles on the screen.
  base::Status takeDamage(std::vector<Rect>* out) {
    return conn_->Run(
        "XFixesFetchRegion",
        [&] {
          ::Display* d = conn_->get();
          XDamageSubtract(d, damage_, None, region_);
          int n = 0;
          XRectangle* rs = XFixesFetchRegion(d, region_, &n);
          if (rs == nullptr) return n == 0;
          for (int i = 0; i < n; i++) {
            int x0 = std::max(0, int(rs[i].x)), y0 = std::max(0, int(rs[i].y));
            int x1 = std::min(img_.width, rs[i].x + int(rs[i].width));
            int y1 = std::min(img_.height, rs[i].y + int(rs[i].height));
            if (x1 > x0 && y1 > y0) out->push_back({x0, y0, x1 - x0, y1 - y0});
          }
          XFree(rs);
          return true;
        },
        false);
  }

  static Rect bounds(const std::vector<Rect>& rs) {
    int x0 = rs[0].x, y0 = rs[0].y, x1 = x0 + rs[0].width, y1 = y0 + rs[0].height;
    for (const Rect& r : rs) {
      x0 = std::min(x0, r.x);
      y0 = std::min(y0, r.y);
      x1 = std::max(x1, r.x + r.width);
      y1 = std::max(y1, r.y + r.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
  }

  // Reads the rectangle r of the root window into the same place of img_.
  base::Status read(const Rect& r) {
    if (shm_) {
      // A header for r over the start of the segment: the server writes the
      // rectangle's rows there, packed to its own width.
      XImage part = *shm_->image();
      part.width = r.width;
      part.height = r.height;
      part.bytes_per_line = (r.width * part.bits_per_pixel + part.bitmap_pad - 1) /
                            part.bitmap_pad * part.bitmap_pad / 8;
      auto s = conn_->Run(
          "XShmGetImage",
          [&] { return XShmGetImage(conn_->get(), root_, &part, r.x, r.y, AllPlanes) != 0; },
          false);
      if (!s) return s;
      convert(part, r.x, r.y);
      return {};
    }
    XImagePtr owned;
    auto s = conn_->Run(
        "XGetImage",
        [&] {
          owned.reset(XGetImage(conn_->get(), root_, r.x, r.y, unsigned(r.width),
                                unsigned(r.height), AllPlanes, ZPixmap));
          return owned != nullptr;
        },
        false);
    if (!s) return s;
    convert(*owned, r.x, r.y);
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

  // A lost connection is dropped here and reopened by the next call, and
  // the next capture reads the whole screen: damage taken may not have been
  // read.
  std::unexpected<base::Error> fail(base::Error e) {
    fresh_ = false;
    if (conn_ && conn_->Broken()) {
      shm_.reset();
      conn_.reset();
    }
    return std::unexpected(std::move(e));
  }

  // Converts xi into img_ with its top left corner at (x0, y0).
  void convert(const XImage& xi, int x0, int y0) {
    int w = xi.width, h = xi.height;
    const size_t stride = size_t(img_.width) * 4;
    uint8_t* out = img_.pix.data() + size_t(y0) * stride + size_t(x0) * 4;
    bool bgrx = xi.bits_per_pixel == 32 && xi.red_mask == 0xFF0000 && xi.green_mask == 0xFF00 &&
                xi.blue_mask == 0xFF && xi.byte_order == LSBFirst &&
                std::endian::native == std::endian::little;
    if (bgrx) {
      for (int y = 0; y < h; ++y) {
        auto* src = reinterpret_cast<const uint8_t*>(xi.data) + size_t(y) * xi.bytes_per_line;
        BgrxToRgba(src, out + size_t(y) * stride, size_t(w));
      }
      return;
    }
    // Any other pixel layout: slow but exact.
    Channel r(xi.red_mask), g(xi.green_mask), b(xi.blue_mask);
    auto* image = const_cast<XImage*>(&xi);
    for (int y = 0; y < h; ++y) {
      uint8_t* row = out + size_t(y) * stride;
      for (int x = 0; x < w; ++x, row += 4) {
        unsigned long p = XGetPixel(image, x, y);
        row[0] = r.Of(p);
        row[1] = g.Of(p);
        row[2] = b.Of(p);
        row[3] = 255;
      }
    }
  }

  // Past this many damaged rectangles, one read of their bounds.
  static constexpr size_t kMaxReads = 8;

  const X11Options opt_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<Connection> conn_;  // declared before shm_: the image goes first
  std::unique_ptr<ShmImage> shm_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool use_shm_ = false;
  int w_ = 0, h_ = 0;
  Image img_;
  // img_ holds the whole screen as of the last capture, and the damage
  // reported since then is still to be read.
  bool fresh_ = false;
  bool watched_ = false;  // watchDamage ran on this connection
  int damageEvent_ = -1;  // the DamageNotify event type; -1: no damage reports
  Damage damage_ = 0;
  XserverRegion region_ = 0;  // receives the damage at each capture
  std::optional<std::vector<Rect>> changed_;
  std::function<void()> changeFn_;
  std::unique_ptr<DamageWatch> watch_;  // before conn_ goes: declared after it
};

}  // namespace

base::Result<std::unique_ptr<Capturer>> NewX11(const X11Options& opt) {
  auto c = std::make_unique<x11Capturer>(opt);
  if (auto s = c->Open(); !s) return std::unexpected(s.error());
  return c;
}

base::Result<std::unique_ptr<Capturer>> NewNative() { return NewX11({}); }

}  // namespace pelora::capture
