// Region frames on a real, still X desktop (a private Xvfb): a viewer that
// did not ask gets whole frames every tick as ever; one that asked gets
// nothing while nothing changes, one small rectangle for one changed pixel,
// a whole frame for a whole new screen, a new preset or a new viewer, and
// the rectangles rebuild the same picture a whole frame shows. What was sent
// lossily is sent again as PNG rectangles once it has settled, until the
// viewer's canvas is the screen pixel for pixel, and then nothing more.
//
// Video on the same desktop: a viewer that offered a codec gets pictures
// until most of the screen keeps changing, then a VP8 stream that a real
// decoder plays frame by frame (key frames where promised), and one whole
// picture when the motion stops.
#include <libyuv.h>
#include <spng.h>
#include <turbojpeg.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/base/encoding.h"
#include "internal/capture/capture.h"
#include "internal/compress/tiles.h"
#include "internal/protocol/protocol.h"
#include "internal/server/server.h"
#include "internal/server/video_path.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/xvfb.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::server {
namespace {
using namespace std::chrono_literals;
using testsupport::WsClient;
namespace json = boost::json;
namespace beast = boost::beast;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kW = 320, kH = 240;

std::string hello(bool regions, int quality = 0, const char* video = nullptr) {
  return fmt::format(
      R"({{"type":"hello","version":1,"quality":{},"width":0,"height":0,"mode":0,"fps":0,"token":"{}"{}{}}})",
      quality, kToken, regions ? R"(,"regions":true)" : "",
      video ? fmt::format(R"(,"video":{})", video) : "");
}

protocol::BinHeader header(const std::string& f) {
  EXPECT_GE(f.size(), protocol::kHeaderSize);
  return protocol::BinHeader::Decode(
      std::span<const uint8_t, 24>(reinterpret_cast<const uint8_t*>(f.data()), 24));
}

// Decodes a JPEG or PNG into w x h RGBA pixels.
std::vector<uint8_t> decode(std::span<const uint8_t> b, protocol::ImageFormat fmt, int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  if (fmt == protocol::kFormatPNG) {
    spng_ctx* c = spng_ctx_new(0);
    spng_set_png_buffer(c, b.data(), b.size());
    EXPECT_EQ(spng_decode_image(c, px.data(), px.size(), SPNG_FMT_RGBA8, 0), 0);
    spng_ctx_free(c);
    return px;
  }
  tjhandle d = tjInitDecompress();
  int gw = 0, gh = 0, sub = 0, cs = 0;
  EXPECT_EQ(tjDecompressHeader3(d, b.data(), b.size(), &gw, &gh, &sub, &cs), 0);
  EXPECT_EQ(gw, w);
  EXPECT_EQ(gh, h);
  EXPECT_EQ(tjDecompress2(d, b.data(), b.size(), px.data(), w, 0, h, TJPF_RGBA, 0), 0);
  tjDestroy(d);
  return px;
}

// What a viewer shows: frames applied in order, as the web client does.
struct Canvas {
  capture::Image img{kW, kH, std::vector<uint8_t>(size_t{kW} * kH * 4)};
  void apply(const std::string& frame) {
    auto h = header(frame);
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(frame.data()) + 24,
                                     frame.size() - 24);
    ASSERT_EQ(h.length, payload.size());
    if (h.format != protocol::kFormatRegions) {
      img.pix = decode(payload, h.format, kW, kH);
      return;
    }
    auto rects = protocol::ParseRegionsPayload(payload, kW, kH);
    ASSERT_TRUE(rects) << rects.error().message();
    for (const auto& r : *rects) {
      auto px = decode(r.bytes, r.format, r.rect.width, r.rect.height);
      for (int y = 0; y < r.rect.height; y++) {
        std::memcpy(&img.pix[((size_t(r.rect.y) + y) * kW + r.rect.x) * 4],
                    &px[size_t(y) * r.rect.width * 4], size_t(r.rect.width) * 4);
      }
    }
  }
  // The largest difference of any colour channel, outside `skip`.
  int worst(const Canvas& o, protocol::Rect skip = {}) const {
    int w = 0;
    for (size_t i = 0; i < img.pix.size(); i++) {
      const int x = int(i / 4 % kW), y = int(i / 4 / kW);
      if (x >= skip.x && x < skip.x + skip.width && y >= skip.y && y < skip.y + skip.height) {
        continue;
      }
      if (i % 4 != 3) w = std::max(w, std::abs(int(img.pix[i]) - int(o.img.pix[i])));
    }
    return w;
  }
};

class Desktop {
 public:
  void SetUp() {
    testsupport::xvfb::Options o;
    o.width = kW;
    o.height = kH;
    auto x = testsupport::xvfb::Server::Start(o);
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
    Root("#204060");
    auto c = x11::Connection::Open(x_->display(), 5s);
    ASSERT_TRUE(c) << c.error().message();
    conn_ = std::move(*c);
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    config::Config cfg;
    cfg.AuthToken = kToken;
    cfg.Tunnel.Enabled = false;
    cfg.Mode = "relay";
    cfg.MaxFPS = 10;
    cfg.Clipboard = false;
    srv_ = std::make_unique<Server>("", cfg);
    int fd = testsupport::ListenLoopback(&port);
    ASSERT_TRUE(
        srv_->Serve(fd, false, 2, [](const base::Error& e) { ADD_FAILURE() << e.message(); }));
  }
  ~Desktop() {
    if (srv_) srv_->Shutdown(1s);
  }
  // Paints the whole root window (xsetroot, a program we did not write).
  void Root(const char* colour) {
    auto r = testsupport::xvfb::Run({"xsetroot", "-solid", colour}, x_->display());
    ASSERT_TRUE(r && r->status == 0);
  }
  // Maps a one-pixel window at (x, y): one changed pixel on the screen.
  void Pixel(int x, int y, unsigned long rgb) {
    ::Display* d = conn_->get();
    XSetWindowAttributes a{};
    a.background_pixel = rgb;
    a.override_redirect = True;
    Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, 1, 1, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(d, w);
    XSync(d, False);
  }
  // Draws one pixel at (x, y) on the root window: a drawing request of
  // another client, which only the X server's damage reports tell about.
  void Draw(int x, int y, unsigned long rgb) {
    ::Display* d = conn_->get();
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, rgb);
    XDrawPoint(d, DefaultRootWindow(d), gc, x, y);
    XFreeGC(d, gc);
    XSync(d, False);
  }
  // What the X server shows now, as our capturer reads it.
  capture::Image Screen() {
    auto cap = capture::NewNative();
    EXPECT_TRUE(cap) << cap.error().message();
    if (!cap) return {};
    auto img = (*cap)->Capture();
    EXPECT_TRUE(img) << img.error().message();
    capture::Image out = img ? **img : capture::Image{};
    (void)(*cap)->Close();
    return out;
  }
  int port = 0;
  std::string display() const { return x_->display(); }

 private:
  std::unique_ptr<testsupport::xvfb::Server> x_;
  std::unique_ptr<x11::Connection> conn_;
  std::unique_ptr<Server> srv_;
};

#define NEED_XVFB()                                                                       \
  if (!testsupport::xvfb::Installed("Xvfb") || !testsupport::xvfb::Installed("xsetroot")) \
  GTEST_SKIP() << "Xvfb or xsetroot not installed"

// Reads the refinement that follows lossy frames: region frames of PNG
// rectangles only, none larger than the per-tick budget, until the canvas
// is the screen pixel for pixel. Returns the last frame's number.
// `next` gives the viewer's next frame, nothing when none comes.
using Frames = std::function<std::optional<std::string>()>;
uint32_t refined(const Frames& next, Canvas& shown, const capture::Image& screen) {
  const Canvas truth{screen};
  for (int i = 0; i < 10; i++) {
    auto f = next();
    if (!f) break;
    auto h = header(*f);
    EXPECT_EQ(h.format, protocol::kFormatRegions);
    EXPECT_EQ(h.flags, 0);
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(f->data()) + 24,
                                     f->size() - 24);
    auto rects = protocol::ParseRegionsPayload(payload, kW, kH);
    if (!rects) {
      ADD_FAILURE() << rects.error().message();
      return 0;
    }
    int64_t area = 0;
    for (const auto& r : *rects) {
      EXPECT_EQ(r.format, protocol::kFormatPNG);
      area += int64_t{r.rect.width} * r.rect.height;
    }
    EXPECT_LE(area, int64_t{FrameFeed::kRefineTiles} * compress::kTile * compress::kTile);
    shown.apply(*f);
    if (shown.worst(truth) == 0) return h.seq;
  }
  ADD_FAILURE() << "the canvas never became the screen; off by " << shown.worst(truth);
  return 0;
}
uint32_t refined(WsClient& ws, Canvas& shown, const capture::Image& screen) {
  return refined([&] { return ws.ReadFrame(); }, shown, screen);
}

TEST(Regions, ViewerThatDoesNotAskGetsWholeFramesEveryTick) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  WsClient ws(desk.port);
  ws.SendText(hello(false));
  auto ack = ws.ReadType("hello_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(
      *ack,
      R"({"type":"hello_ack","version":1,"width":320,"height":240,"format":1,"mode":2,"server":"x11","p2p":false,"relay_url":""})");
  // The screen is still, and still every tick brings a whole frame.
  std::string first;
  for (uint32_t i = 1; i <= 3; i++) {
    auto f = ws.ReadFrame();
    ASSERT_TRUE(f) << i;
    auto h = header(*f);
    EXPECT_EQ(h.seq, i);
    EXPECT_EQ(h.format, protocol::kFormatJPEG);
    EXPECT_EQ(h.flags, protocol::kFlagFull);
    if (i == 1) first = f->substr(24);
    EXPECT_EQ(f->substr(24), first);  // the same picture, byte for byte
  }
}

TEST(Regions, OnlyWhatChangedOverWebSocket) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  WsClient ws(desk.port);
  ws.SendText(hello(true, 2));
  auto ack = ws.ReadType("hello_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(json::parse(*ack).at("regions").as_bool(), true);

  Canvas shown;
  auto f = ws.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(header(*f).format, protocol::kFormatJPEG);  // a joining viewer: whole
  EXPECT_EQ(header(*f).flags, protocol::kFlagFull);
  shown.apply(*f);
  // The JPEG is sent again sharp, once: after it a still screen sends
  // nothing, two statistics messages (2 s apart) and no frame between them.
  uint32_t seq = refined(ws, shown, desk.Screen());
  ASSERT_GT(seq, 1u);
  for (int stats = 0; stats < 2;) {
    auto m = ws.Read();
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->binary) << "a frame while nothing changed";
    if (json::parse(m->data).at("type").as_string() == "stats") stats++;
  }

  // One pixel of a newly mapped window, then one drawn: each is one small
  // rectangle around it.
  struct {
    void (Desktop::*change)(int, int, unsigned long);
    int x, y;
    protocol::Rect want;
  } pixels[] = {{&Desktop::Pixel, 100, 100, {96, 96, 32, 32}},
                {&Desktop::Draw, 250, 40, {224, 32, 32, 32}}};
  for (const auto& p : pixels) {
    (desk.*p.change)(p.x, p.y, 0xFFFF00);
    f = ws.ReadFrame();
    ASSERT_TRUE(f);
    auto h = header(*f);
    EXPECT_EQ(h.format, protocol::kFormatRegions);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.seq, ++seq);
    EXPECT_EQ(h.quality, 2);
    std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(f->data()) + 24,
                                     f->size() - 24);
    auto rects = protocol::ParseRegionsPayload(payload, kW, kH);
    ASSERT_TRUE(rects);
    ASSERT_EQ(rects->size(), 1u);
    EXPECT_EQ((*rects)[0].rect, p.want);
    EXPECT_LT(f->size(), 2000u);
    shown.apply(*f);
    seq = refined(ws, shown, desk.Screen());  // and that rectangle sharp
  }

  // The rectangles built the same picture that a new viewer's whole frame,
  // refined in turn, shows.
  WsClient other(desk.port);
  other.SendText(hello(true, 2));
  ASSERT_TRUE(other.ReadType("hello_ack"));
  auto whole = other.ReadFrame();
  ASSERT_TRUE(whole);
  EXPECT_EQ(header(*whole).format, protocol::kFormatJPEG);
  Canvas fresh;
  fresh.apply(*whole);
  refined(other, fresh, desk.Screen());
  EXPECT_EQ(shown.worst(fresh), 0);
  for (const auto& p : pixels) {
    const uint8_t* px = &shown.img.pix[(p.y * kW + p.x) * 4];
    EXPECT_EQ(px[0], 0xFF);  // the yellow pixel is there, exactly, once refined
    EXPECT_EQ(px[1], 0xFF);
    EXPECT_EQ(px[2], 0x00);
  }

  // A new preset: a whole frame, though nothing changed.
  ws.SendText(R"({"type":"quality","quality":1})");
  f = ws.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(header(*f).format, protocol::kFormatJPEG);
  EXPECT_EQ(header(*f).quality, 1);
  shown.apply(*f);
  refined(ws, shown, desk.Screen());

  // Most of the screen changed: a whole frame.
  desk.Root("#a0a0a0");
  f = ws.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(header(*f).format, protocol::kFormatJPEG);
  EXPECT_EQ(header(*f).flags, protocol::kFlagFull);
}

struct Poll {
  testsupport::HttpResponse r;
  json::value v;
  std::optional<std::string> frame() const {
    if (!v.as_object().contains("frame")) return std::nullopt;
    auto raw = base::Base64Decode(std::string(v.at("frame").as_string()));
    if (!raw) return std::nullopt;
    return std::string(raw->begin(), raw->end());
  }
  uint32_t seq() const { return static_cast<uint32_t>(v.at("seq").as_int64()); }
};

Poll poll(int port, const std::string& body) {
  Poll p;
  p.r = testsupport::HttpDo(port, "POST", std::string("/poll?token=") + kToken, body);
  EXPECT_EQ(p.r.status, 200) << p.r.body;
  if (p.r.status == 200) p.v = json::parse(p.r.body);
  return p;
}

// Polls until an answer carries a frame; nothing after `rounds` polls.
std::optional<Poll> pollFrame(int port, uint32_t seq, int rounds = 40) {
  for (int i = 0; i < rounds; i++) {
    auto p = poll(port, fmt::format(R"({{"seq":{}}})", seq));
    if (p.frame()) return p;
  }
  return std::nullopt;
}

// Polls bring nothing more while the screen is still.
void stillOverPolls(int port, uint32_t seq) {
  for (int i = 0; i < 10; i++) {
    auto p = poll(port, fmt::format(R"({{"seq":{}}})", seq));
    EXPECT_FALSE(p.frame()) << "a frame while nothing changed, poll " << i;
  }
}

TEST(Regions, OnlyWhatChangedOverLongPolling) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  auto first = poll(desk.port, R"({"seq":0,"inputs":[)" + hello(true) + "]}");
  EXPECT_EQ(first.v.at("ack").at("regions").as_bool(), true);
  uint32_t seq = first.seq();
  Canvas shown;
  auto got = first.frame() ? std::optional(first) : pollFrame(desk.port, seq);
  ASSERT_TRUE(got);
  EXPECT_EQ(header(*got->frame()).format, protocol::kFormatJPEG);
  shown.apply(*got->frame());
  seq = got->seq();
  // Each poll says which frame the viewer holds.
  const Frames next = [&]() -> std::optional<std::string> {
    auto p = pollFrame(desk.port, seq);
    if (!p) return std::nullopt;
    seq = p->seq();
    return p->frame();
  };

  // The JPEG comes again sharp, once; then still answers carry no frame.
  refined(next, shown, desk.Screen());
  stillOverPolls(desk.port, seq);

  desk.Pixel(10, 200, 0xFF0000);
  got = pollFrame(desk.port, seq);
  ASSERT_TRUE(got);
  auto h = header(*got->frame());
  EXPECT_EQ(h.format, protocol::kFormatRegions);
  shown.apply(*got->frame());
  seq = got->seq();
  refined(next, shown, desk.Screen());  // and that rectangle sharp
  stillOverPolls(desk.port, seq);

  // A viewer that starts over (a reloaded page) gets a whole frame, refined
  // in turn to the picture the rectangles built.
  auto again = pollFrame(desk.port, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(header(*again->frame()).format, protocol::kFormatJPEG);
  Canvas fresh;
  fresh.apply(*again->frame());
  seq = again->seq();
  refined(next, fresh, desk.Screen());
  EXPECT_EQ(shown.worst(fresh), 0);
}

// An event stream read as a page's EventSource reads it: its events in order.
class EventStream {
 public:
  struct Event {
    std::string event, data;
  };
  EventStream(int port, const std::string& target) : s_(ioc_) {
    s_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port)));
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(s_, boost::asio::buffer(req));
    s_.expires_after(5s);
    boost::system::error_code ec;
    beast::http::read_header(s_, buf_, p_, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // The next event (comments skipped); nothing once `deadline` passed or
  // the stream ended.
  std::optional<Event> Read(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto end = data_.find("\n\n"); end != std::string::npos) {
        std::string block = data_.substr(0, end);
        data_.erase(0, end + 2);
        if (block.starts_with(':')) continue;
        Event e;
        for (size_t at = 0; at < block.size();) {
          size_t nl = std::min(block.find('\n', at), block.size());
          std::string_view line(block.data() + at, nl - at);
          if (line.starts_with("event: ")) e.event = line.substr(7);
          if (line.starts_with("data: ")) e.data = line.substr(6);
          at = nl + 1;
        }
        return e;
      }
      if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      char tmp[65536];
      p_.get().body().data = tmp;
      p_.get().body().size = sizeof tmp;
      s_.expires_at(deadline);
      boost::system::error_code ec;
      beast::http::read_some(s_, buf_, p_, ec);
      if (ec == beast::http::error::need_buffer) ec = {};
      if (ec) ended_ = true;
      data_.append(tmp, sizeof tmp - p_.get().body().size);
    }
  }
  // The next frame event's frame.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto e = Read(deadline)) {
      if (e->event != "frame") continue;
      auto raw = base::Base64Decode(e->data);
      if (!raw) return std::nullopt;
      return std::string(raw->begin(), raw->end());
    }
    return std::nullopt;
  }
  // No frame until two statistics events (2 s apart) have come.
  void Still() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int stats = 0; stats < 2;) {
      auto e = Read(deadline);
      ASSERT_TRUE(e) << "the stream stopped";
      ASSERT_NE(e->event, "frame") << "a frame while nothing changed";
      if (e->event == "stats") stats++;
    }
  }

 private:
  boost::asio::io_context ioc_;
  beast::tcp_stream s_;
  beast::flat_buffer buf_;
  beast::http::response_parser<beast::http::buffer_body> p_;
  std::string data_;
  bool ended_ = false;
};

TEST(Regions, OnlyWhatChangedOverAnEventStream) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  EventStream es(desk.port, std::string("/stream?token=") + kToken);
  const auto soon = std::chrono::steady_clock::now() + 5s;
  auto e = es.Read(soon);
  ASSERT_TRUE(e && e->event == "ack");
  EXPECT_FALSE(json::parse(e->data).as_object().contains("regions"));
  auto in =
      testsupport::HttpDo(desk.port, "POST", std::string("/input?token=") + kToken, hello(true, 2));
  ASSERT_EQ(in.status, 204) << in.body;
  // Whole frames until the hello is answered; region frames from then on.
  Canvas shown;
  for (;;) {
    e = es.Read(soon);
    ASSERT_TRUE(e) << "no answer to the hello";
    if (e->event == "ack") break;
    if (e->event != "frame") continue;
    auto raw = base::Base64Decode(e->data);
    ASSERT_TRUE(raw);
    shown.apply(std::string(raw->begin(), raw->end()));
  }
  EXPECT_EQ(json::parse(e->data).at("regions").as_bool(), true);

  // What the viewer holds becomes the screen, pixel for pixel, the last of
  // it in PNG rectangles, and then the stream sends no frame.
  const Canvas truth{desk.Screen()};
  protocol::BinHeader last{};
  for (int i = 0; i < 10 && shown.worst(truth) != 0; i++) {
    auto f = es.ReadFrame();
    ASSERT_TRUE(f) << "off by " << shown.worst(truth);
    last = header(*f);
    shown.apply(*f);
  }
  ASSERT_EQ(shown.worst(truth), 0);
  EXPECT_EQ(last.format, protocol::kFormatRegions);
  es.Still();

  // A lossy change, then that rectangle sharp, then nothing.
  desk.Pixel(10, 200, 0xFF0000);
  auto f = es.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(header(*f).format, protocol::kFormatRegions);
  shown.apply(*f);
  ASSERT_NE(shown.worst(Canvas{desk.Screen()}), 0) << "the change came sharp: nothing to refine";
  refined([&] { return es.ReadFrame(); }, shown, desk.Screen());
  es.Still();
}

// One pixel at (x, y) on the root window that takes a new colour every
// 40 ms until destroyed, drawn by a client of its own: its tile never
// settles, and every tick has something new.
class Blink {
 public:
  Blink(const std::string& display, int x, int y) {
    th_ = std::thread([this, display, x, y] {
      ::Display* d = XOpenDisplay(display.c_str());
      if (!d) return;
      GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
      for (unsigned long n = 1; !stop_; n++) {
        XSetForeground(d, gc, (n * 0x050301) & 0xFFFFFF);
        XDrawPoint(d, DefaultRootWindow(d), gc, x, y);
        XSync(d, False);
        std::this_thread::sleep_for(40ms);
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }
  ~Blink() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A viewer on either HTTP transport takes one frame a tick: while one tile
// keeps changing, the rest of its canvas still becomes the screen exactly,
// the sharp rectangles riding in the frames of the change.
TEST(Regions, RefinedBesideMotionOverHTTP) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  Blink blink(desk.display(), 5, 5);
  const protocol::Rect moving{0, 0, compress::kTile, compress::kTile};
  const Canvas truth{desk.Screen()};  // still outside `moving`
  auto sharpens = [&](const Frames& next, Canvas& shown) {
    for (int i = 0; i < 40 && shown.worst(truth, moving) != 0; i++) {
      auto f = next();
      ASSERT_TRUE(f) << "no frame beside motion";
      shown.apply(*f);
    }
    EXPECT_EQ(shown.worst(truth, moving), 0);
  };
  {
    SCOPED_TRACE("event stream");
    EventStream es(desk.port, std::string("/stream?token=") + kToken);
    auto ack = es.Read(std::chrono::steady_clock::now() + 5s);  // the session is current
    ASSERT_TRUE(ack && ack->event == "ack");
    auto in =
        testsupport::HttpDo(desk.port, "POST", std::string("/input?token=") + kToken, hello(true));
    ASSERT_EQ(in.status, 204) << in.body;
    Canvas shown;
    sharpens([&] { return es.ReadFrame(); }, shown);
  }
  {
    SCOPED_TRACE("long polling");
    auto first = poll(desk.port, R"({"seq":0,"inputs":[)" + hello(true) + "]}");
    uint32_t seq = first.seq();
    Canvas shown;
    if (auto f = first.frame()) shown.apply(*f);
    sharpens(
        [&]() -> std::optional<std::string> {
          auto p = pollFrame(desk.port, seq);
          if (!p) return std::nullopt;
          seq = p->seq();
          return p->frame();
        },
        shown);
  }
}

// Full-screen motion on the desktop until destroyed: a picture with detail
// that shifts every 40 ms, drawn by a client of its own.
class Motion {
 public:
  explicit Motion(const std::string& display) {
    th_ = std::thread([this, display] {
      ::Display* d = XOpenDisplay(display.c_str());
      if (!d) return;
      const int scr = DefaultScreen(d);
      std::vector<uint32_t> px(size_t{kW} * kH);
      XImage* img = XCreateImage(d, DefaultVisual(d, scr), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(px.data()), kW, kH, 32, kW * 4);
      GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
      for (int n = 0; !stop_; n++) {
        for (int y = 0; y < kH; y++) {
          for (int x = 0; x < kW; x++) {
            const uint32_t r = (x + n * 7) & 0xFF, g = (y * 2 + n * 3) & 0xFF;
            const uint32_t b = ((x / 20 + y / 20 + n / 4) & 1) ? 0xC0 : 0x30;
            px[size_t(y) * kW + x] = r << 16 | g << 8 | b;
          }
        }
        XPutImage(d, DefaultRootWindow(d), gc, img, 0, 0, 0, 0, kW, kH);
        XSync(d, False);
        std::this_thread::sleep_for(40ms);
      }
      img->data = nullptr;  // the vector owns the pixels
      XDestroyImage(img);
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }
  ~Motion() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A browser's VP8 decoder, drawing onto a Canvas.
class Player {
 public:
  Player() { EXPECT_EQ(vpx_codec_dec_init(&ctx_, vpx_codec_vp8_dx(), nullptr, 0), VPX_CODEC_OK); }
  ~Player() { vpx_codec_destroy(&ctx_); }
  // Plays one video frame onto c: false when it does not decode.
  bool Play(const std::string& frame, Canvas& c) {
    auto h = header(frame);
    if (vpx_codec_decode(&ctx_, reinterpret_cast<const uint8_t*>(frame.data()) + 24,
                         static_cast<unsigned>(frame.size() - 24), nullptr, 0)) {
      return false;
    }
    vpx_codec_iter_t it = nullptr;
    vpx_image_t* d = vpx_codec_get_frame(&ctx_, &it);
    if (!d || int(d->d_w) != kW || int(d->d_h) != kH || h.width != kW || h.height != kH) {
      return false;
    }
    libyuv::I420ToABGR(d->planes[0], d->stride[0], d->planes[1], d->stride[1], d->planes[2],
                       d->stride[2], c.img.pix.data(), kW * 4, kW, kH);
    return true;
  }

 private:
  vpx_codec_ctx_t ctx_{};
};

TEST(Video, GrantedOnlyWithRegionFramesAndACodecWeEncode) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  struct Case {
    bool regions;
    const char* offered;
    const char* want;  // the ack's "video", or null for none
  } cases[] = {
      {true, R"(["av01.0.04M.08","vp8"])", "vp8"},
      {false, R"(["vp8"])", nullptr},
      {true, R"(["avc1.42E01F"])", nullptr},
      {true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    WsClient ws(desk.port);
    ws.SendText(hello(c.regions, 0, c.offered));
    auto ack = ws.ReadType("hello_ack");
    ASSERT_TRUE(ack);
    const auto v = json::parse(*ack);
    const auto& o = v.as_object();
    if (c.want) {
      ASSERT_TRUE(o.contains("video")) << *ack;
      EXPECT_EQ(o.at("video").as_string(), c.want);
    } else {
      EXPECT_FALSE(o.contains("video")) << *ack;
    }
  }
}

// Reads frames until one of the given format arrives, playing video frames
// on the way; the frames read, or empty after `limit` frames without it.
std::vector<std::string> readUntil(WsClient& ws, protocol::ImageFormat want, Player& p, Canvas& c,
                                   int limit = 60) {
  std::vector<std::string> got;
  for (int i = 0; i < limit; i++) {
    auto f = ws.ReadFrame();
    if (!f) break;
    got.push_back(*f);
    auto h = header(*f);
    if (h.format == protocol::kFormatVideo) {
      EXPECT_TRUE(p.Play(*f, c)) << "frame " << h.seq << " does not decode";
    } else {
      c.apply(*f);
    }
    if (h.format == want) return got;
  }
  ADD_FAILURE() << "no frame of format " << int(want) << " in " << got.size();
  return {};
}

TEST(Video, MotionSwitchesToVideoAndStillnessBackToASharpPicture) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  WsClient ws(desk.port);
  ws.SendText(hello(true, 2, R"(["vp8"])"));
  ASSERT_TRUE(ws.ReadType("hello_ack"));
  Canvas shown;
  Player player;
  auto f = ws.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(header(*f).format, protocol::kFormatJPEG);  // joining: a picture
  shown.apply(*f);
  {
    Motion motion(desk.display());
    // Pictures first, then video from a key frame on.
    auto got = readUntil(ws, protocol::kFormatVideo, player, shown);
    ASSERT_FALSE(got.empty());
    auto h = header(got.back());
    EXPECT_EQ(h.flags, protocol::kFlagFull | protocol::kFlagKey);
    EXPECT_EQ(h.quality, 2);
    uint32_t seq = h.seq;
    size_t videoBytes = 0, pictureBytes = 0;
    for (const auto& g : got) {
      if (header(g).format == protocol::kFormatJPEG)
        pictureBytes = std::max(pictureBytes, g.size());
    }
    // The stream goes on in differences, every frame in order.
    for (int i = 0; i < 8; i++) {
      f = ws.ReadFrame();
      ASSERT_TRUE(f);
      h = header(*f);
      ASSERT_EQ(h.format, protocol::kFormatVideo) << "frame " << h.seq;
      EXPECT_EQ(h.seq, ++seq);
      EXPECT_EQ(h.flags, protocol::kFlagFull) << "a key frame nobody asked for";
      EXPECT_TRUE(player.Play(*f, shown)) << h.seq;
      videoBytes += f->size();
    }
    EXPECT_LT(videoBytes / 8, pictureBytes);

    // A new preset and a viewer's request: each brings a key frame.
    for (const char* ask : {R"({"type":"quality","quality":3})", R"({"type":"keyframe"})"}) {
      ws.SendText(ask);
      for (int i = 0;; i++) {
        ASSERT_LT(i, 10) << ask << ": no key frame";
        f = ws.ReadFrame();
        ASSERT_TRUE(f);
        h = header(*f);
        ASSERT_EQ(h.format, protocol::kFormatVideo);
        EXPECT_TRUE(player.Play(*f, shown)) << h.seq;
        if (h.flags & protocol::kFlagKey) break;
      }
      EXPECT_EQ(h.quality, 3);
    }
  }
  // Still again: one whole picture, then sent again sharp until the canvas
  // is the screen, and it shows what a new viewer sees.
  auto got = readUntil(ws, protocol::kFormatJPEG, player, shown);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(header(got.back()).flags, protocol::kFlagFull);
  refined(ws, shown, desk.Screen());
  WsClient other(desk.port);
  other.SendText(hello(true, 3));
  ASSERT_TRUE(other.ReadType("hello_ack"));
  auto whole = other.ReadFrame();
  ASSERT_TRUE(whole);
  Canvas fresh;
  fresh.apply(*whole);
  refined(other, fresh, desk.Screen());
  EXPECT_EQ(shown.worst(fresh), 0);
  // And nothing more while it stays still.
  auto m = ws.Read(1500ms);
  while (m && !m->binary) m = ws.Read(1500ms);
  EXPECT_FALSE(m) << "a frame while nothing changed";
}

TEST(Video, AViewerThatStallsGetsOnlyFramesItCanDecode) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  WsClient ws(desk.port, "/ws", 4096);  // a small window: the server's writes block soon
  ws.SendText(hello(true, 3, R"(["vp8"])"));
  ASSERT_TRUE(ws.ReadType("hello_ack"));
  Canvas shown;
  Player player;
  Motion motion(desk.display());
  ASSERT_FALSE(readUntil(ws, protocol::kFormatVideo, player, shown).empty());
  std::this_thread::sleep_for(2s);  // not reading
  // Every frame from here on plays, in order, without a gap in the numbers.
  uint32_t seq = 0;
  for (int i = 0; i < 20; i++) {
    auto f = ws.ReadFrame();
    ASSERT_TRUE(f);
    auto h = header(*f);
    if (seq) {
      EXPECT_EQ(h.seq, seq + 1);
    }
    seq = h.seq;
    if (h.format == protocol::kFormatVideo) {
      EXPECT_TRUE(player.Play(*f, shown)) << h.seq;
    } else {
      shown.apply(*f);
    }
  }
}

// Whether a viewer gets a video frame within `limit` frames.
bool getsVideo(WsClient& ws, int limit = 30) {
  for (int i = 0; i < limit; i++) {
    auto f = ws.ReadFrame();
    if (!f) return false;
    if (header(*f).format == protocol::kFormatVideo) return true;
  }
  return false;
}

TEST(Video, AtMostSoManyStreamsAtOnceAndAFreedOneIsTaken) {
  NEED_XVFB();
  Desktop desk;
  ASSERT_NO_FATAL_FAILURE(desk.SetUp());
  const int most = VideoPath::MaxStreams();
  std::vector<std::unique_ptr<WsClient>> viewers;
  for (int i = 0; i <= most; i++) {
    viewers.push_back(std::make_unique<WsClient>(desk.port));
    viewers.back()->SendText(hello(true, 1, R"(["vp8"])"));
    ASSERT_TRUE(viewers.back()->ReadType("hello_ack"));
  }
  Motion motion(desk.display());
  // Which viewers win the streams is a race; that all but one do is not.
  int left = -1, withVideo = 0;
  for (int i = 0; i <= most; i++) {
    if (getsVideo(*viewers[i])) {
      withVideo++;
    } else {
      left = i;
    }
  }
  EXPECT_EQ(withVideo, most);
  ASSERT_NE(left, -1) << "one stream too many";
  viewers[left == 0 ? 1 : 0].reset();  // a video viewer leaves: its stream is free
  EXPECT_TRUE(getsVideo(*viewers[left], 60));
}

}  // namespace
}  // namespace pelora::server
