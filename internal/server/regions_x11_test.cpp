// Region frames on a real, still X desktop (a private Xvfb): a viewer that
// did not ask gets whole frames every tick as ever; one that asked gets
// nothing while nothing changes, one small rectangle for one changed pixel,
// a whole frame for a whole new screen, a new preset or a new viewer, and
// the rectangles rebuild the same picture a whole frame shows.
#include <spng.h>
#include <turbojpeg.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/base/encoding.h"
#include "internal/capture/capture.h"
#include "internal/capture/x11_display.h"
#include "internal/capture/xvfb.h"
#include "internal/protocol/protocol.h"
#include "internal/server/server.h"
#include "internal/testsupport/testsupport.h"

#include "internal/capture/x11_xlib.h"  // last: Xlib's macros

namespace pelora::server {
namespace {
using namespace std::chrono_literals;
using testsupport::WsClient;
namespace json = boost::json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kW = 320, kH = 240;

std::string hello(bool regions, int quality = 0) {
  return fmt::format(
      R"({{"type":"hello","version":1,"quality":{},"width":0,"height":0,"mode":0,"fps":0,"token":"{}"{}}})",
      quality, kToken, regions ? R"(,"regions":true)" : "");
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
  // The largest difference of any colour channel.
  int worst(const Canvas& o) const {
    int w = 0;
    for (size_t i = 0; i < img.pix.size(); i++) {
      if (i % 4 != 3) w = std::max(w, std::abs(int(img.pix[i]) - int(o.img.pix[i])));
    }
    return w;
  }
};

class Desktop {
 public:
  void SetUp() {
    capture::xvfb::Options o;
    o.width = kW;
    o.height = kH;
    auto x = capture::xvfb::Server::Start(o);
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
    Root("#204060");
    auto c = capture::x11::Connection::Open(x_->display(), 5s);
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
    auto r = capture::xvfb::Run({"xsetroot", "-solid", colour}, x_->display());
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
  int port = 0;

 private:
  std::unique_ptr<capture::xvfb::Server> x_;
  std::unique_ptr<capture::x11::Connection> conn_;
  std::unique_ptr<Server> srv_;
};

#define NEED_XVFB()                                                               \
  if (!capture::xvfb::Installed("Xvfb") || !capture::xvfb::Installed("xsetroot")) \
  GTEST_SKIP() << "Xvfb or xsetroot not installed"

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
  // A still screen sends nothing: two statistics messages (2 s apart) and
  // no frame between them.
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
  uint32_t seq = 1;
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
  }

  // The rectangles built the same picture that a new viewer's whole frame shows.
  WsClient other(desk.port);
  other.SendText(hello(true, 2));
  ASSERT_TRUE(other.ReadType("hello_ack"));
  auto whole = other.ReadFrame();
  ASSERT_TRUE(whole);
  EXPECT_EQ(header(*whole).format, protocol::kFormatJPEG);
  Canvas fresh;
  fresh.apply(*whole);
  EXPECT_LE(shown.worst(fresh), 40);
  for (const auto& p : pixels) {
    const uint8_t* px = &shown.img.pix[(p.y * kW + p.x) * 4];
    EXPECT_GT(px[0], 0x20 + 60);  // the yellow pixel is there (blurred by JPEG) on 0x20 red
  }

  // A new preset: a whole frame, though nothing changed.
  ws.SendText(R"({"type":"quality","quality":1})");
  f = ws.ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(header(*f).format, protocol::kFormatJPEG);
  EXPECT_EQ(header(*f).quality, 1);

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

  // Still: answers without frames.
  for (int i = 0; i < 5; i++) {
    auto p = poll(desk.port, fmt::format(R"({{"seq":{}}})", seq));
    EXPECT_FALSE(p.frame()) << i;
  }

  desk.Pixel(10, 200, 0xFF0000);
  got = pollFrame(desk.port, seq);
  ASSERT_TRUE(got);
  auto h = header(*got->frame());
  EXPECT_EQ(h.format, protocol::kFormatRegions);
  shown.apply(*got->frame());

  // A viewer that starts over (a reloaded page) gets a whole frame.
  auto again = pollFrame(desk.port, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(header(*again->frame()).format, protocol::kFormatJPEG);
  Canvas fresh;
  fresh.apply(*again->frame());
  EXPECT_LE(shown.worst(fresh), 40);
}

}  // namespace
}  // namespace pelora::server
