// The automation API through a real server on loopback and real HTTP
// requests. Peers: a private Xvfb with a window of the test's own that
// records the key and button events the server delivers (desktop endpoints,
// screenshots); a headless Chromium on pages served from loopback (browser
// endpoints); a fake browser whose page accepts the WebSocket and never
// answers; and a second Chromium that dies in the middle of a request.
#include <cstdlib>
#include <future>
#include <span>
#include <thread>

#include <gtest/gtest.h>
#include <spng.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/cdp/cdp.h"
#include "internal/cdp/testdata/chromium.h"
#include "internal/cdp/testdata/fake_browser.h"
#include "internal/server/api.h"
#include "internal/server/server.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/xvfb.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpResponse;
using x11::Connection;
namespace xvfb = testsupport::xvfb;
namespace websocket = beast::websocket;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// ---------------------------------------------------------------- helpers

// A server on a loopback port; its API uses the X display `display` (none
// when empty) and the DevTools address `cdpAddr`.
class APIServer {
 public:
  APIServer(const std::string& display, const std::string& cdpAddr,
            const std::string& token = kToken)
      : srv_(make(display, cdpAddr, token)) {
    int fd = testsupport::ListenLoopback(&port);
    EXPECT_TRUE(
        srv_->Serve(fd, false, 2, [](const base::Error& e) { ADD_FAILURE() << e.message(); }));
  }
  ~APIServer() { srv_->Shutdown(1s); }

  // A request with the token in the header.
  HttpResponse Do(const std::string& path, const std::string& body = "",
                  const std::string& method = "POST") {
    return testsupport::HttpDo(port, method, path, body, {{"X-Pelora-Token", kToken}});
  }
  // The success reply's JSON, or null after a test failure.
  json::value OK(const std::string& path, const std::string& body = "") {
    auto r = Do(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body << ": " << r.body;
    if (r.status != 200) return nullptr;
    return json::parse(r.body);
  }

  int port = 0;

 private:
  static std::unique_ptr<Server> make(const std::string& display, const std::string& cdpAddr,
                                      const std::string& token) {
    // The API opens the native desktop of $DISPLAY while the server is built.
    if (display.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display.c_str(), 1);
    }
    config::Config c;
    c.Demo = true;  // viewers (unused here) stay off the test's display
    c.AuthToken = token;
    c.Tunnel.Enabled = false;
    c.Mode = "relay";
    c.CDPAddr = cdpAddr;
    return std::make_unique<Server>("", c);
  }
  std::unique_ptr<Server> srv_;
};

std::string errorBody(const std::string& msg) {
  return R"({"error":)" + json::serialize(json::value(msg)) + "}\n";
}

// Status and body of a reply in one comparable text.
std::string statusBody(const HttpResponse& r) { return std::to_string(r.status) + " " + r.body; }

// Connects s to the server and sends one authorised POST.
void sendPost(beast::tcp_stream& s, int port, const std::string& path, const std::string& body) {
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("X-Pelora-Token", kToken);
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
}

// A request on a connection of its own with a long limit, for replies that
// take ten seconds.
HttpResponse slowPost(int port, const std::string& path, const std::string& body) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.expires_after(30s);
  sendPost(s, port, path, body);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {static_cast<int>(res.result_int()), {}, res.body()};
}

// Sends one authorised POST, waits until `started` holds (the endpoint is
// at work), then closes the sending side only, as a client that gives up
// does, and reads whatever reply still comes.
HttpResponse giveUpPost(int port, const std::string& path, const std::string& body,
                        const std::function<bool()>& started) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.expires_after(30s);
  sendPost(s, port, path, body);
  if (!started()) return {};
  s.socket().shutdown(tcp::socket::shutdown_send);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {static_cast<int>(res.result_int()), {}, res.body()};
}

// A body of n copies of s.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

std::string textBody(const std::string& text, json::object more = {}) {
  more["text"] = text;
  return json::serialize(more);
}

std::string tooLong(size_t bytes) {
  return fmt::format("text too long: {} bytes (at most {})", bytes, kTextLimit);
}

using testsupport::LogCapture;

// A loopback HTTP server with fixed pages that also plays a browser's
// DevTools endpoint: "/json" lists one page target (or none while
// `no_page`), whose WebSocket is accepted and never answered.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages)
      : pages_(std::move(pages)), fake_([this](std::string_view target, const std::string& addr) {
          return reply(target, addr);
        }) {}
  const std::string& addr() const { return fake_.addr(); }
  std::string url(const std::string& path) const { return fake_.url(path); }

  std::atomic<bool> no_page{false};
  std::atomic<bool> hang_list{false};  // "/json" is read and never answered
  // Waits until `n` requests for `target` (or WebSocket frames, for "ws") came in.
  bool WaitFor(const std::string& target, int n = 1) {
    return fake_.WaitFor([&](const cdp::testdata::FakeBrowser::Seen& s) {
      if (target == "ws") return static_cast<int>(s.frames.size()) >= n;
      return std::count(s.targets.begin(), s.targets.end(), target) >= n;
    });
  }
  // Waits until n unanswered requests were closed by their client.
  bool WaitHungClosed(int n) {
    return fake_.WaitFor([&](const auto& s) { return s.hung_closed >= n; });
  }
  std::vector<std::string> frames() { return fake_.seen().frames; }
  int hungClosed() { return fake_.seen().hung_closed; }

 private:
  cdp::testdata::FakeBrowser::Reply reply(std::string_view target, const std::string& addr) {
    if (target == "/json" && hang_list) return {.hang = true};
    if (target == "/json") {
      return {no_page ? "[]"
                      : R"([{"id":"P1","type":"page","title":"Silent","url":"about:blank",)"
                        R"("webSocketDebuggerUrl":"ws://)" +
                            addr + R"(/devtools/page/P1"}])",
              "application/json"};
    }
    cdp::testdata::FakeBrowser::Reply r;
    if (target == "/") r.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
    auto it = pages_.find(std::string(target));
    r.body = it == pages_.end() ? "<!doctype html><title>Other</title>" : it->second;
    return r;
  }

  std::map<std::string, std::string> pages_;
  cdp::testdata::FakeBrowser fake_;  // last: it calls reply() until destroyed
};

// ---------------------------------------------------------------- no backends

class NoBackendTest : public ::testing::Test {
 protected:
  APIServer srv_{"", ""};
};

TEST_F(NoBackendTest, RoutingTokenCORSAndReplyBytes) {
  const std::string status = R"({"capture":false,"cdp":false,"injector":false,"ok":true})"
                             "\n";
  const std::string unauthorized = R"({"error":"invalid token"})";
  ASSERT_EQ(unauthorized.size(), 25u);
  struct Case {
    const char* method;
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
    const char* type;
  };
  const std::map<std::string, std::string> none;
  const Case cases[] = {
      {"GET", "/api/status", none, 200, status, "application/json"},
      {"GET", "/prefix/x/api/status?token=wrong", none, 200, status, "application/json"},
      {"GET", "/api/status/", none, 401, unauthorized, "application/json"},
      {"GET", std::string("/api/status/?token=") + kToken, none, 404,
       errorBody("unknown api endpoint"), "text/plain; charset=utf-8"},
      {"POST", "/api/nothing", none, 401, unauthorized, "application/json"},
      {"POST",
       "/api/nothing?token=",
       {{"X-Pelora-Token", "nope"}},
       401,
       unauthorized,
       "application/json"},
      // A wrong token refuses the request even beside the right one.
      {"POST",
       "/api/screenshot?token=wrong",
       {{"x-pelora-token", kToken}},
       401,
       unauthorized,
       "application/json"},
      {"POST",
       "/api/screenshot",
       {{"x-pelora-token", kToken}},
       503,
       errorBody("capturer not available"),
       "text/plain; charset=utf-8"},
      {"GET", std::string("/t/api/screenshot?a=1&token=") + kToken, none, 503,
       errorBody("capturer not available"), "text/plain; charset=utf-8"},
      {"OPTIONS", "/api/anything/at/all", none, 200, "", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.target));
    auto r = testsupport::HttpDo(srv_.port, c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type, X-Pelora-Token");
    if (c.status != 200 && c.status != 401) {
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(NoBackendTest, BodiesAreCheckedThenBackendsInTheOrderOfEachEndpoint) {
  const std::string neither = errorBody("neither cdp nor injector available");
  const std::string limitText = repeat("a", kTextLimit), longText = limitText + "a";
  const std::string longUTF8 = repeat("\u00e9", kTextLimit / 2 + 1);  // 2 bytes each
  struct Case {
    const char* path;
    std::string body;
    std::string want;  // status and body
  };
  const Case cases[] = {
      // Either-endpoints read the body first.
      {"/api/mouse/move", "", "400 " + errorBody("invalid json")},
      {"/api/mouse/move", "{", "400 " + errorBody("invalid json")},
      {"/api/mouse/move", "[1,2]", "400 " + errorBody("invalid json")},
      {"/api/mouse/move", R"({"x":"10"})", "400 " + errorBody("invalid json")},
      {"/api/mouse/move", R"({"modifiers":1.5})", "400 " + errorBody("invalid json")},
      {"/api/mouse/move", R"({"X":10.5,"other":[true]} trailing words)", "503 " + neither},
      {"/api/mouse/drag", R"({"steps":2.5})", "400 " + errorBody("invalid json")},
      {"/api/key/down", R"({"modifiers_list":"ctrl"})", "400 " + errorBody("invalid json")},
      {"/api/key/press", R"({"key":"a"})", "503 " + neither},
      {"/api/mouse/wheel", R"({"dy":100})", "503 " + neither},
      {"/api/key/type", R"({"text":""})", "400 " + errorBody("text is required")},
      {"/api/key/type", R"({"text":"x"})", "503 " + neither},
      // One text limit, in bytes, checked before any backend.
      {"/api/key/type", textBody(limitText), "503 " + neither},
      {"/api/key/type", textBody(longText), "413 " + errorBody(tooLong(kTextLimit + 1))},
      {"/api/key/type", R"({"text":")" + longUTF8 + R"("})",
       "413 " + errorBody(tooLong(kTextLimit + 2))},
      {"/api/mouse/drag", R"({"steps":10000})", "503 " + neither},
      {"/api/mouse/drag", R"({"steps":10001})",
       "400 " + errorBody("steps 10001 above the limit of 10000")},
      {"/api/key/combo", "{}", "400 " + errorBody("keys is required")},
      {"/api/key/combo", R"({"keys":["ctrl","c"]})", "500 " + neither},
      {"/api/input/batch", R"({"events":[]})", "400 " + errorBody("events is required")},
      {"/api/input/batch", R"({"events":[{"x":"1"}]})", "400 " + errorBody("invalid json")},
      // Batch caps, checked before anything runs.
      {"/api/input/batch", R"({"events":[)" + repeat(R"({"type":"x"},)", 1000) + "{}]}",
       "400 " + errorBody("too many events: 1001 (at most 1000)")},
      {"/api/input/batch", R"({"events":[{"type":"wait","wait_ms":60000},{"wait_ms":60001}]})",
       "400 " + errorBody("event 1: wait_ms 60001 above the limit of 60000")},
      {"/api/input/batch", R"({"events":[{"type":"mouse_drag","steps":10001}]})",
       "400 " + errorBody("event 0: steps 10001 above the limit of 10000")},
      {"/api/input/batch",
       R"({"events":[{"type":"mouse_move"},)" + textBody(longText, {{"type", "key_type"}}) + "]}",
       "413 " + errorBody("event 1: " + tooLong(kTextLimit + 1))},
      // Injector-only endpoints check their backend before the body.
      {"/api/click", "not json", "503 " + errorBody("injector not available")},
      {"/api/type", "", "503 " + errorBody("injector not available")},
      {"/api/drag", "{}", "503 " + errorBody("injector not available")},
      // DevTools endpoints too.
      {"/api/eval", "not json", "503 " + errorBody("cdp not available")},
      {"/api/iframe/type", "", "503 " + errorBody("cdp not available")},
      {"/api/targets", "", "503 " + errorBody("cdp not available")},
      {"/api/mouse/position", "",
       "503 " + errorBody("cdp not available (cannot query cursor position)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 80));
    EXPECT_EQ(statusBody(srv_.Do(c.path, c.body)), c.want);
  }
  // A batch of exactly the most events runs.
  auto full = srv_.Do("/api/input/batch",
                      R"({"events":[)" + repeat(R"({"type":"x"},)", 999) + R"({"type":"x"}]})");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(json::parse(full.body).at("count"), 1000);
}

TEST_F(NoBackendTest, BatchRecordsEveryOutcomeAndGoesOn) {
  auto r = srv_.Do("/api/input/batch", R"({"Events":[
      {"type":"wait","wait_ms":0},
      {"type":"keyUp"},
      {"type":"key_type","text":""},
      {"type":"key_combo"},
      {"type":"mouse_move","x":1,"y":2},
      null]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"count":6,"events":[)"
      R"({"index":0,"ok":true,"type":"wait"},)"
      R"({"error":"unknown event type","index":1,"ok":false,"type":"keyUp"},)"
      R"({"index":2,"ok":true,"type":"key_type"},)"
      R"({"error":"keys is required","index":3,"ok":false,"type":"key_combo"},)"
      R"({"error":"neither cdp nor injector available","index":4,"ok":false,"type":"mouse_move"},)"
      R"({"error":"unknown event type","index":5,"ok":false,"type":""}],"ok":true})"
      "\n");
}

// ---------------------------------------------------------------- desktop

// A full-screen window with the keyboard focus and a known colour (and a
// red child window), recording the pointer and key events that arrive.
class Witness {
 public:
  static constexpr unsigned long kBackground = 0x336699, kChild = 0xff0000;

  static std::unique_ptr<Witness> Open(const std::string& display) {
    auto c = Connection::Open(display, 5s);
    if (!c) return nullptr;
    std::unique_ptr<Witness> w(new Witness(std::move(*c)));
    ::Display* d = w->conn_->get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kBackground;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask;
    w->win_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, unsigned(DisplayWidth(d, 0)),
                            unsigned(DisplayHeight(d, 0)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XSetWindowAttributes ca{};
    ca.background_pixel = kChild;
    Window child = XCreateWindow(d, w->win_, 10, 20, 30, 40, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel, &ca);
    XMapWindow(d, child);
    XMapWindow(d, w->win_);
    w->marker_ = XInternAtom(d, "PELORA_TEST_MARK", False);
    XEvent ev;
    if (!w->conn_->WaitEvent(
            &ev, [](const XEvent& e) { return e.type == MapNotify; }, Clock::now() + 10s)) {
      return nullptr;
    }
    XSetInputFocus(d, w->win_, RevertToParent, CurrentTime);
    XSync(d, False);
    return w;
  }

  // Everything that arrived since the last call, described one per entry:
  // "press 1 @10,20", "release 1 @10,20", "motion @3,4 +b1", "key c +ctrl",
  // "keyup Control_L". Motion that does not change the position (every
  // injected event moves the pointer first) is left out. The server delivers
  // the injector's events before the HTTP reply, so a marker sent now
  // arrives after all of them.
  std::vector<std::string> Events() {
    ::Display* d = conn_->get();
    XEvent m{};
    m.xclient.type = ClientMessage;
    m.xclient.window = win_;
    m.xclient.message_type = marker_;
    m.xclient.format = 32;
    XSendEvent(d, win_, False, NoEventMask, &m);
    XFlush(d);
    std::vector<std::string> out;
    for (;;) {
      XEvent ev;
      bool got = conn_->WaitEvent(
          &ev,
          [](const XEvent& e) {
            return e.type == KeyPress || e.type == KeyRelease || e.type == ButtonPress ||
                   e.type == ButtonRelease || e.type == MotionNotify || e.type == ClientMessage;
          },
          Clock::now() + 10s,
          [](const XEvent& e) {
            if (e.type == MappingNotify) {
              XRefreshKeyboardMapping(const_cast<XMappingEvent*>(&e.xmapping));
            }
          });
      if (!got) {
        out.push_back("(no marker)");
        return out;
      }
      if (ev.type == ClientMessage) return out;
      if (ev.type == MotionNotify) {
        if (ev.xmotion.x == x_ && ev.xmotion.y == y_) continue;
        x_ = ev.xmotion.x;
        y_ = ev.xmotion.y;
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        x_ = ev.xbutton.x;
        y_ = ev.xbutton.y;
      }
      out.push_back(describe(ev));
    }
  }

 private:
  explicit Witness(std::unique_ptr<Connection> c) : conn_(std::move(c)) {}

  static std::string describe(XEvent& ev) {
    auto mods = [](unsigned state) {
      std::string s;
      if (state & Button1Mask) s += " +b1";
      if (state & Button3Mask) s += " +b3";
      if (state & ControlMask) s += " +ctrl";
      if (state & ShiftMask) s += " +shift";
      return s;
    };
    switch (ev.type) {
      case ButtonPress:
      case ButtonRelease:
        return fmt::format("{} {} @{},{}", ev.type == ButtonPress ? "press" : "release",
                           ev.xbutton.button, ev.xbutton.x, ev.xbutton.y);
      case MotionNotify:
        return fmt::format("motion @{},{}{}", ev.xmotion.x, ev.xmotion.y, mods(ev.xmotion.state));
      default: {
        char buf[32];
        KeySym ks = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
        const char* name = XKeysymToString(ks);
        return fmt::format("{} {}{}", ev.type == KeyPress ? "key" : "keyup", name ? name : "?",
                           ev.type == KeyPress ? mods(ev.xkey.state) : "");
      }
    }
  }

  std::unique_ptr<Connection> conn_;
  Window win_ = 0;
  Atom marker_ = 0;
  int x_ = -1, y_ = -1;  // the pointer as last reported
};

using Events = std::vector<std::string>;

// RGBA pixels of a PNG.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> pix;
  std::array<int, 4> at(int x, int y) const {
    const uint8_t* p = &pix[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

std::optional<Decoded> decodePNG(const std::string& png) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) {
    return std::nullopt;
  }
  Decoded d{int(ihdr.width), int(ihdr.height), std::vector<uint8_t>(size)};
  if (spng_decode_image(ctx.get(), d.pix.data(), size, SPNG_FMT_RGBA8, 0)) return std::nullopt;
  return d;
}

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!xvfb::Installed("Xvfb")) return;
    auto s = xvfb::Server::Start({.width = 640, .height = 480});
    ASSERT_TRUE(s) << s.error().message();
    xvfb_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
    witness_ = Witness::Open(xvfb_->display());
    ASSERT_TRUE(witness_);
    srv_ = std::make_unique<APIServer>(xvfb_->display(), "");
    witness_->Events();
  }

  std::pair<int, int> pointer() {
    auto r = xvfb::Run({"xdotool", "getmouselocation", "--shell"}, xvfb_->display());
    int x = -1, y = -1;
    if (r && r->status == 0) std::sscanf(r->out.c_str(), "X=%d\nY=%d", &x, &y);
    return {x, y};
  }

  // One endpoint call: its reply (without "ok") and what the display saw.
  struct Call {
    const char* path;
    const char* body;
    const char* reply;
    Events want;
  };
  void expectCalls(std::span<const Call> calls) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(c.path) + " " + c.body);
      auto reply = srv_->OK(c.path, c.body);
      json::object want = json::parse(c.reply).as_object();
      want["ok"] = true;
      EXPECT_EQ(reply, json::value(want));
      EXPECT_EQ(witness_->Events(), c.want);
    }
  }

  // What the display saw until an event starting with `want` arrived (or
  // ten seconds passed), for endpoints that are still at work.
  Events eventsUntil(const std::string& want) {
    Events all;
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      for (auto& e : witness_->Events()) {
        all.push_back(e);
        if (e.starts_with(want)) return all;
      }
      std::this_thread::sleep_for(20ms);
    }
    all.push_back("(no " + want + ")");
    return all;
  }

  static inline xvfb::Server* xvfb_ = nullptr;
  std::unique_ptr<Witness> witness_;
  std::unique_ptr<APIServer> srv_;
};

TEST_F(DesktopTest, StatusAndScreenshotOfTheRealDisplay) {
  EXPECT_EQ(srv_->Do("/api/status", "", "GET").body,
            R"({"capture":true,"cdp":false,"injector":true,"ok":true})"
            "\n");
  auto r = srv_->Do(std::string("/api/screenshot?token=") + kToken, "", "GET");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  auto img = decodePNG(r.body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 640);
  EXPECT_EQ(img->height, 480);
  using Px = std::array<int, 4>;
  EXPECT_EQ(img->at(0, 0), (Px{0x33, 0x66, 0x99, 255}));
  EXPECT_EQ(img->at(639, 479), (Px{0x33, 0x66, 0x99, 255}));
  EXPECT_EQ(img->at(10, 20), (Px{255, 0, 0, 255}));  // the child's corners
  EXPECT_EQ(img->at(39, 59), (Px{255, 0, 0, 255}));
  EXPECT_EQ(img->at(40, 59), (Px{0x33, 0x66, 0x99, 255}));
}

TEST_F(DesktopTest, PointerEndpointsThroughTheInjector) {
  const Call cases[] = {
      {"/api/mouse/move",
       R"({"x":100.9,"y":50})",
       R"({"method":"x11","x":100.9,"y":50})",
       {"motion @100,50"}},
      {"/api/click",
       R"({"x":200,"y":100})",
       R"({"x":200,"y":100})",
       {"motion @200,100", "press 1 @200,100", "release 1 @200,100"}},
      {"/api/mouse/down",
       R"({"x":200,"y":100,"button":"R"})",
       R"({"button":"right","method":"x11","x":200,"y":100})",
       {"press 3 @200,100"}},
      // A move carries no buttons: it releases what an earlier down held.
      {"/api/mouse/move",
       R"({"x":201,"y":100})",
       R"({"method":"x11","x":201,"y":100})",
       {"motion @201,100 +b3", "release 3 @201,100"}},
      {"/api/mouse/double",
       R"({"x":60,"y":70})",
       R"({"button":"left","clicks":2,"method":"x11","x":60,"y":70})",
       {"motion @60,70", "press 1 @60,70", "release 1 @60,70", "press 1 @60,70",
        "release 1 @60,70"}},
      {"/api/mouse/middle",
       R"({"x":60,"y":70,"button":"right"})",
       R"({"button":"middle","method":"x11","x":60,"y":70})",
       {"press 2 @60,70", "release 2 @60,70"}},
      {"/api/mouse/wheel",
       R"({"x":60,"y":70,"dy":100,"dx":7})",
       R"({"dx":7,"dy":100,"method":"x11","ticks":3,"x":60,"y":70})",
       {"press 5 @60,70", "release 5 @60,70", "press 5 @60,70", "release 5 @60,70",
        "press 5 @60,70", "release 5 @60,70"}},
      {"/api/mouse/wheel",
       R"({"x":60,"y":70,"dy":-10})",
       R"({"dx":0,"dy":-10,"method":"x11","ticks":-1,"x":60,"y":70})",
       {"press 4 @60,70", "release 4 @60,70"}},
      {"/api/mouse/wheel",
       R"({"x":60,"y":70,"dy":0})",
       R"({"dx":0,"dy":0,"method":"x11","ticks":0,"x":60,"y":70})",
       {}},
      // Integer steps with a jitter of 0, +1, -1 on y.
      {"/api/mouse/drag",
       R"({"x1":100,"y1":100,"x2":110,"y2":100,"steps":3})",
       R"({"button":"left","method":"x11","steps":3,"x1":100,"x2":110,"y1":100,"y2":100})",
       {"motion @100,100", "press 1 @100,100", "motion @103,100 +b1", "motion @106,101 +b1",
        "motion @110,99 +b1", "motion @110,100 +b1", "release 1 @110,100"}},
      {"/api/drag",
       R"({"x1":300,"y1":200,"x2":200,"y2":100,"steps":2})",
       R"({"steps":2,"x1":300,"x2":200,"y1":200,"y2":100})",
       {"motion @300,200", "press 1 @300,200", "motion @250,150 +b1", "motion @200,101 +b1",
        "motion @200,100 +b1", "release 1 @200,100"}},
  };
  expectCalls(cases);
  EXPECT_EQ(pointer(), std::make_pair(200, 100));
  // Integer fields take no fractions; nothing moves.
  EXPECT_EQ(statusBody(srv_->Do("/api/click", R"({"x":10.5,"y":1})")),
            "400 " + errorBody("invalid json"));
  EXPECT_EQ(witness_->Events(), Events{});
}

TEST_F(DesktopTest, KeysTextAndCombinationsThroughTheInjector) {
  const Call cases[] = {
      {"/api/key/press",
       R"({"code":"KeyA","key":"a"})",
       R"({"code":"KeyA","key":"a","method":"x11"})",
       {"key a", "keyup a"}},
      {"/api/key/down",
       R"({"code":"ShiftLeft","key":"Shift"})",
       R"({"code":"ShiftLeft","key":"Shift","method":"x11"})",
       {"key Shift_L"}},
      {"/api/key/up",
       R"({"code":"ShiftLeft","key":"Shift"})",
       R"({"code":"ShiftLeft","key":"Shift","method":"x11"})",
       {"keyup Shift_L"}},
      // Modifiers are held as keys of their own, so ctrl+c really copies.
      {"/api/key/combo",
       R"({"keys":["ctrl","c"]})",
       R"({"keys":["ctrl","c"],"method":"x11"})",
       {"key Control_L", "key c +ctrl", "keyup c", "keyup Control_L"}},
      {"/api/key/combo",
       R"({"keys":["Control","shift","x","Tab"]})",
       R"({"keys":["Control","shift","x","Tab"],"method":"x11"})",
       {"key Control_L", "key Shift_L +ctrl", "key ISO_Left_Tab +ctrl +shift", "keyup ISO_Left_Tab",
        "keyup Shift_L", "keyup Control_L"}},
      {"/api/type",
       R"({"text":"h\u00e9"})",
       R"({"typed":3})",
       {"key h", "keyup h", "key eacute", "keyup eacute"}},
      {"/api/key/type",
       R"({"text":"ok"})",
       R"({"method":"x11","text":"ok"})",
       {"key o", "keyup o", "key k", "keyup k"}},
  };
  expectCalls(cases);
}

TEST_F(DesktopTest, TextAboveTheLimitIsRefusedBeforeTyping) {
  EXPECT_EQ(statusBody(srv_->Do("/api/type", textBody(repeat("a", kTextLimit + 1)))),
            "413 " + errorBody(tooLong(kTextLimit + 1)));
  auto batch = srv_->Do("/api/input/batch",
                        R"({"events":[{"type":"mouse_move","x":5,"y":5},)" +
                            textBody(repeat("b", kTextLimit + 1), {{"type", "key_type"}}) + "]}");
  EXPECT_EQ(statusBody(batch), "413 " + errorBody("event 1: " + tooLong(kTextLimit + 1)));
  EXPECT_EQ(witness_->Events(), Events{});
}

// A client that leaves stops its batch at once, and the button the batch
// pressed is released.
TEST_F(DesktopTest, BatchStopsWithItsClientAndReleasesTheButton) {
  LogCapture logs;
  {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    sendPost(s, srv_->port, "/api/input/batch", R"({"events":[
        {"type":"mouse_down","x":100,"y":100},
        {"type":"wait","wait_ms":60000},
        {"type":"mouse_up","x":100,"y":100}]})");
    ASSERT_EQ(eventsUntil("press 1").back(), "press 1 @100,100");
  }
  EXPECT_EQ(eventsUntil("release"), Events{"release 1 @100,100"});
  EXPECT_TRUE(logs.WaitFor("[api] batch stopped after 2 of 3 events: the client went away"));
  EXPECT_TRUE(logs.WaitFor(R"([api] "/api/input/batch": client went away before the reply)"));
}

// Out of time: the batch ends with outcomes for every event, and releases
// what it held.
TEST_F(DesktopTest, BatchTimeLimit) {
  SetAPIBatchTimeLimit(300ms);
  APIServer limited(xvfb_->display(), "");
  SetAPIBatchTimeLimit(kMaxBatchTime);
  auto r = limited.Do("/api/input/batch", R"({"events":[
      {"type":"mouse_down","x":120,"y":110,"button":"right"},
      {"type":"wait","wait_ms":60000},
      {"type":"mouse_up","x":120,"y":110,"button":"right"}]})");
  EXPECT_EQ(statusBody(r),
            "200 "
            R"({"count":3,"events":[{"index":0,"ok":true,"type":"mouse_down"},)"
            R"({"error":"batch time limit of 300ms reached","index":1,"ok":false,"type":"wait"},)"
            R"({"error":"not run: batch time limit of 300ms reached","index":2,"ok":false,)"
            R"("type":"mouse_up"}],"ok":true})"
            "\n");
  EXPECT_EQ(witness_->Events(),
            (Events{"motion @120,110", "press 3 @120,110", "release 3 @120,110"}));
}

// A drag whose client gives up stops, drops where it got to, and does not
// answer ok.
TEST_F(DesktopTest, DragCutShortByItsClient) {
  for (const char* path : {"/api/drag", "/api/mouse/drag"}) {
    SCOPED_TRACE(path);
    Events seen;
    auto r =
        giveUpPost(srv_->port, path, R"({"x1":10,"y1":10,"x2":610,"y2":410,"steps":10000})", [&] {
          seen = eventsUntil("press 1");
          return seen.back() == "press 1 @10,10";
        });
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with(R"({"error":"drag stopped after step )")) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(of 10000: context canceled"})"
                                 "\n"))
        << r.body;
    auto rest = eventsUntil("release 1");
    ASSERT_TRUE(rest.back().starts_with("release 1 @")) << rest.back();
    EXPECT_NE(rest.back(), "release 1 @610,410");  // not dropped on the target
    EXPECT_EQ(pointer().first, std::stoi(rest.back().substr(11)));
  }
}

TEST_F(DesktopTest, BatchThroughTheInjector) {
  auto reply = srv_->OK("/api/input/batch", R"({"events":[
      {"type":"mouse_move","x":50,"y":60},
      {"type":"mouse_double","x":50,"y":60,"wait_ms":5},
      {"type":"mouse_click","x":51,"y":60,"button":"middle","clicks":0},
      {"type":"mouse_wheel","x":51,"y":60,"dy":-40},
      {"type":"mouse_drag","x1":51,"y1":60,"x2":53,"y2":60,"steps":2,"button":"right"},
      {"type":"key_press","code":"KeyB","key":"b","mods":["shift"]},
      {"type":"key_combo","keys":["ctrl","a"]},
      {"type":"wait","wait_ms":1}]})");
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.at("count"), 8);
  for (const auto& e : reply.at("events").as_array()) {
    EXPECT_EQ(e.at("ok"), true) << json::serialize(e);
  }
  EXPECT_EQ(
      witness_->Events(),
      (Events{"motion @50,60",
              // A double click is two clicks, back to back.
              "press 1 @50,60", "release 1 @50,60", "press 1 @50,60", "release 1 @50,60",
              "motion @51,60", "press 2 @51,60", "release 2 @51,60", "press 4 @51,60",
              "release 4 @51,60", "press 3 @51,60", "motion @52,60 +b3", "motion @53,61 +b3",
              "motion @53,60 +b3", "release 3 @53,60",
              // The flags alone hold no key: shift reaches the desktop as a flag only.
              "key b", "keyup b", "key Control_L", "key a +ctrl", "keyup a", "keyup Control_L"}));
}

// ---------------------------------------------------------------- browser

const char kMainPage[] = R"(<!doctype html>
<html><head><title>Main</title><style>body{margin:0;user-select:none}</style></head><body>
<form onsubmit="return false"><input name="q" id="q"
  style="position:absolute;left:10px;top:10px;width:200px;height:24px"></form>
<button id="btn" style="position:absolute;left:10px;top:100px;width:100px;height:40px">Go</button>
<iframe src="/frame-a" style="position:absolute;left:0;top:400px;width:200px;height:100px"></iframe>
<iframe src="/frame-b" style="position:absolute;left:300px;top:400px;width:200px;height:100px"></iframe>
<div style="height:3000px"></div>
<script>
window.__log = [];
for (const t of ["mousedown", "mouseup", "click", "dblclick", "wheel", "keydown", "keyup"]) {
  addEventListener(t, e => {
    let s = e.type;
    if (e.type.startsWith("key")) s += ":" + e.key;
    else s += "@" + e.clientX + "," + e.clientY + (e.detail ? "#" + e.detail : "") +
              (e.deltaY ? " dy=" + e.deltaY : "");
    if (e.shiftKey) s += "+shift";
    if (e.ctrlKey) s += "+ctrl";
    __log.push(s);
  }, true);
}
</script></body></html>)";

const char kFrameA[] = R"(<!doctype html><title>A</title>
<input id="i"><button id="b" onclick="window.clicked=(window.clicked||0)+1">b</button>
<script>
window.seen = [];
i.addEventListener("input", e => seen.push("input:" + i.value + ":" + e.bubbles));
i.addEventListener("change", e => seen.push("change:" + i.value + ":" + e.bubbles));
</script>)";

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto chrome = cdp::testdata::Chromium::Start();
    ASSERT_TRUE(chrome) << chrome.error().message();
    chrome_ = std::move(*chrome).release();
    pages_ = new PageServer({{"/", kMainPage},
                             {"/frame-a", kFrameA},
                             {"/frame-b", "<!doctype html><title>B</title><p>b</p>"}});
    // Both backends: either-endpoints take DevTools, right drags the desktop.
    if (xvfb::Installed("Xvfb")) {
      auto s = xvfb::Server::Start({.width = 640, .height = 480});
      ASSERT_TRUE(s) << s.error().message();
      xvfb_ = std::move(*s).release();
    }
    srv_ = new APIServer(xvfb_ ? xvfb_->display() : "", chrome_->addr());
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete pages_;
    delete chrome_;
    delete xvfb_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "no browser";
    open(pages_->url("/"));
  }

  json::value eval(const std::string& script) {
    auto r = srv_->OK("/api/eval", json::serialize(json::object{{"script", script}}));
    return r.is_object() ? r.at("result") : nullptr;
  }
  // Navigates through the API and waits (polling, bounded) for the load.
  void open(const std::string& url) {
    ASSERT_EQ(srv_->OK("/api/navigate", json::serialize(json::object{{"url", url}})).at("url"),
              json::value(url));
    const std::string probe = "location.href === " + json::serialize(json::value(url)) +
                              " && document.readyState === 'complete' && frames.length === 2 && "
                              "frames[0].document.readyState === 'complete'";
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (eval(probe) == json::value(true)) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "page did not load: " << url;
  }
  // The page's event log once it equals want, or as it is after a bounded wait
  // (some events reach the page after the browser's reply).
  json::value logOnce(const std::string& want) {
    json::value log;
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      log = eval("__log.join(' ')");
      if (log == json::value(want)) break;
      std::this_thread::sleep_for(20ms);
    }
    eval("__log.length = 0");
    return log;
  }
  // Waits (polling, bounded) until the page's event log holds part.
  bool logHas(const std::string& part) {
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      auto log = eval("__log.join(' ')");
      if (log.is_string() && log.as_string().find(part) != json::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no " << part << " in " << json::serialize(eval("__log.join(' ')"));
    return false;
  }

  static inline cdp::testdata::Chromium* chrome_ = nullptr;
  static inline PageServer* pages_ = nullptr;
  static inline xvfb::Server* xvfb_ = nullptr;
  static inline APIServer* srv_ = nullptr;
};

TEST_F(BrowserTest, ScriptsDomCookiesAndTargets) {
  EXPECT_EQ(json::parse(srv_->Do("/api/status", "", "GET").body).at("cdp"), true);
  struct Case {
    const char* path;
    std::string target_query;
    const char* body;
    std::string want;  // status and exact body
  };
  const Case cases[] = {
      {"/api/eval", "", R"({"script":"1+1"})", "200 {\"ok\":true,\"result\":2}\n"},
      {"/api/eval", "", R"({"script":"void 0"})", "200 {\"ok\":true,\"result\":\"\"}\n"},
      // Keys sorted at every level, markup characters escaped, shortest numbers.
      {"/api/eval", "", R"js({"script":"({b:[1.5,1e21,'<&>\u2028'],a:null})"})js",
       "200 "
       "{\"ok\":true,\"result\":{\"a\":null,\"b\":[1.5,1e+21,\"\\u003c\\u0026\\u003e\\u2028\"]}}"
       "\n"},
      {"/api/eval", "", R"js({"script":"throw new Error('bad \"x\"')"})js",
       "500 " + errorBody("cdp: JS exception: Uncaught")},
      {"/api/dom", "", "", "200 "},  // checked below: the body's HTML
      {"/api/dom", "?selector=%23nothing", "",
       "200 {\"html\":null,\"ok\":true,\"selector\":\"#nothing\"}\n"},
      {"/api/dom", "", R"({"selector":"input[name='q']"})",
       "200 {\"html\":\"\\u003cinput name=\\\"q\\\" id=\\\"q\\\" style=\\\"position:absolute;left:"
       "10px;top:10px;width:200px;height:24px\\\"\\u003e\",\"ok\":true,\"selector\":\"input[name='"
       "q']\"}\n"},
      // The query wins over the body; a body that is not JSON is no error.
      {"/api/dom", "?selector=%23btn", R"({"selector":"#q"})",
       "200 {\"html\":\"\\u003cbutton id=\\\"btn\\\" style=\\\"position:absolute;left:10px;top:"
       "100px;width:100px;height:40px\\\"\\u003eGo\\u003c/button\\u003e\",\"ok\":true,"
       "\"selector\":\"#btn\"}\n"},
      {"/api/scroll", "", R"({"dx":0,"dy":120})", "200 {\"dx\":0,\"dy\":120,\"ok\":true}\n"},
      {"/api/scroll", "", R"({"dy":1.5})", "400 " + errorBody("invalid json")},
      {"/api/iframe/eval", "", R"({"iframe":"frame-b","script":"document.title"})",
       "200 {\"ok\":true,\"result\":\"B\"}\n"},
      {"/api/iframe/eval", "", R"({"iframe":"nomatch","script":"1"})",
       "500 " + errorBody("cdp: no frame matching \"nomatch\" (checked 2 child frames)")},
      {"/api/iframe/dom", "", R"({"iframe":"frame-b","selector":"p"})",
       "200 {\"html\":\"\\u003cp\\u003eb\\u003c/p\\u003e\",\"ok\":true,\"selector\":\"p\"}\n"},
      {"/api/iframe/click", "", R"({"iframe":"frame-a","selector":"#none"})",
       "200 {\"ok\":true,\"result\":\"not found\",\"selector\":\"#none\"}\n"},
      {"/api/iframe/click", "", R"({"iframe":"frame-a","selector":"#b"})",
       "200 {\"ok\":true,\"result\":\"clicked\",\"selector\":\"#b\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + c.target_query + " " + c.body);
    auto r = srv_->Do(c.path + c.target_query, c.body, *c.body ? "POST" : "GET");
    if (c.want == "200 ") {
      ASSERT_EQ(r.status, 200) << r.body;
      auto v = json::parse(r.body);
      EXPECT_EQ(v.at("selector"), "body");
      EXPECT_TRUE(v.at("html").as_string().starts_with("<body>")) << r.body;
      continue;
    }
    EXPECT_EQ(statusBody(r), c.want);
  }
  // POST with a query selector ignores the body, and a body that is no JSON too.
  EXPECT_EQ(srv_->OK("/api/dom?selector=title", "not json").at("html"), "<title>Main</title>");
  EXPECT_EQ(eval("scrollY"), 120);
  EXPECT_EQ(eval("frames[0].clicked"), 1);

  auto cookies = srv_->OK("/api/cookies");
  ASSERT_TRUE(cookies.is_object());
  EXPECT_EQ(cookies.at("count").to_number<size_t>(), cookies.at("cookies").as_array().size());
  bool session = false;
  for (const auto& ck : cookies.at("cookies").as_array()) {
    session |= ck.at("name") == "session" && ck.at("value") == "abc";
  }
  EXPECT_TRUE(session) << json::serialize(cookies);

  auto targets = srv_->OK("/api/targets");
  ASSERT_TRUE(targets.is_object());
  bool page = false;
  for (const auto& t : targets.at("targets").as_array()) {
    EXPECT_EQ(t.as_object().size(), 4u) << json::serialize(t);  // no WebSocket address
    page |= t.at("type") == "page" && t.at("url") == json::value(pages_->url("/")) &&
            t.at("title") == "Main";
  }
  EXPECT_TRUE(page) << json::serialize(targets);

  auto nav = srv_->Do("/api/navigate", R"({"url":""})");
  EXPECT_EQ(nav.status, 500);
  EXPECT_TRUE(nav.body.starts_with(R"({"error":"cdp: Page.navigate: )")) << nav.body;
}

// Selectors and texts stay data, whatever quotes they hold.
TEST_F(BrowserTest, SelectorsAndTextsCannotChangeTheScript) {
  const std::string evil = R"(x'); document.title='pwned'; (')";
  const std::string evil2 = R"(x"); document.title="pwned"; ("\)";
  for (const auto& sel : {evil, evil2}) {
    SCOPED_TRACE(sel);
    auto body = json::serialize(json::object{{"selector", sel}, {"iframe", "frame-a"}});
    EXPECT_EQ(srv_->Do("/api/dom", body).status, 500);  // an invalid selector throws
    EXPECT_EQ(srv_->Do("/api/iframe/click", body).status, 500);
    auto typed = srv_->OK(
        "/api/iframe/type",
        json::serialize(json::object{{"iframe", "frame-a"}, {"selector", "#i"}, {"text", sel}}));
    EXPECT_EQ(typed.at("result"), json::value("typed: " + sel));
    EXPECT_EQ(typed.at("text"), json::value(sel));
    EXPECT_EQ(eval("frames[0].i.value"), json::value(sel));
  }
  EXPECT_EQ(eval("document.title + frames[0].document.title"), "MainA");
  // Each typing fired one input and one change event, both bubbling.
  EXPECT_EQ(eval("frames[0].seen.join(' | ')"),
            json::value("input:" + evil + ":true | change:" + evil + ":true | input:" + evil2 +
                        ":true | change:" + evil2 + ":true"));
  EXPECT_EQ(
      statusBody(srv_->Do("/api/iframe/type", R"({"iframe":"frame-a","selector":"#x"})")),
      "200 {\"ok\":true,\"result\":\"element not found\",\"selector\":\"#x\",\"text\":\"\"}\n");
  auto empty = srv_->Do("/api/iframe/click", R"({"iframe":"frame-a"})");
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(empty.body.starts_with(R"({"error":"cdp: frame JS exception: )")) << empty.body;
}

TEST_F(BrowserTest, PointerAndKeysReachThePage) {
  struct Case {
    const char* path;
    const char* body;
    const char* method;  // the reply's "method"
    const char* log;     // the page's event log afterwards
  };
  const Case cases[] = {
      {"/api/cdp/click", R"({"x":60,"y":120})", "cdp",
       "mousedown@60,120#1 mouseup@60,120#1 click@60,120#1"},
      {"/api/mouse/click", R"({"x":60,"y":120,"modifiers":8})", "cdp",
       "mousedown@60,120#1+shift mouseup@60,120#1+shift click@60,120#1+shift"},
      {"/api/mouse/double", R"({"x":300,"y":150})", "cdp",
       "mousedown@300,150#2 mouseup@300,150#2 click@300,150#2 dblclick@300,150#2"},
      {"/api/mouse/right", R"({"x":300,"y":150})", "cdp", "mousedown@300,150#1 mouseup@300,150#1"},
      {"/api/mouse/down", R"({"x":5,"y":6})", "cdp", "mousedown@5,6#1"},
      {"/api/mouse/up", R"({"x":5,"y":6})", "cdp", "mouseup@5,6#1 click@5,6#1"},
      {"/api/mouse/move", R"({"x":7,"y":8})", "cdp", ""},
      {"/api/mouse/wheel", R"({"x":300,"y":150,"dy":120})", "cdp", "wheel@300,150 dy=120"},
      {"/api/mouse/drag", R"({"x1":210,"y1":110,"x2":410,"y2":210,"steps":2})", "cdp",
       "mousedown@210,110#1 mouseup@410,210#1 click@410,210#1"},
      {"/api/cdp/drag", R"({"x1":210,"y1":110,"x2":410,"y2":210,"steps":1})", "cdp",
       "mousedown@210,110#1 mouseup@410,210#1 click@410,210#1"},
      {"/api/key/down", R"({"code":"KeyA","key":"a"})", "cdp", "keydown:a"},
      {"/api/key/up", R"({"code":"KeyA","key":"a"})", "cdp", "keyup:a"},
      {"/api/key/press", R"({"code":"Enter","key":"Enter","modifiers_list":["ShiftLeft"]})", "cdp",
       "keydown:Enter+shift keyup:Enter+shift"},
      // Only the last ordinary key of a combination is pressed.
      {"/api/key/combo", R"({"keys":["ctrl","a","c"]})", "cdp",
       "keydown:Control+ctrl keydown:c+ctrl keyup:c+ctrl keyup:Control+ctrl"},
      {"/api/key/combo", R"({"keys":["shift"]})", "cdp", "keydown:Shift+shift keyup:Shift+shift"},
  };
  eval("__log.length = 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto reply = srv_->OK(c.path, c.body);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("method"), c.method);
    EXPECT_EQ(logOnce(c.log), json::value(c.log));
  }

  // Text goes into the focused input.
  eval("q.focus(); __log.length = 0");
  EXPECT_EQ(srv_->OK("/api/key/press", R"({"code":"KeyX","key":"x"})").at("method"), "cdp");
  EXPECT_EQ(srv_->OK("/api/key/type", R"({"text":"yz"})").at("method"), "cdp");
  EXPECT_EQ(srv_->OK("/api/cdp/type", R"({"text":"<&>"})").at("text"), "<&>");
  EXPECT_EQ(eval("q.value"), "xyz<&>");

  // The pointer position is whatever the page keeps.
  EXPECT_EQ(srv_->OK("/api/mouse/position").at("result"), nullptr);
  eval("window.__peloraCursor = {x: 3, y: 4}");
  EXPECT_EQ(srv_->OK("/api/mouse/position").at("result"), json::parse(R"({"x":3,"y":4})"));
}

TEST_F(BrowserTest, RightDragsGoToTheDesktopAndBatchesToThePage) {
  if (xvfb_) {
    auto reply =
        srv_->OK("/api/mouse/drag", R"({"x1":1,"y1":2,"x2":3,"y2":4,"button":"r","steps":1})");
    EXPECT_EQ(reply.at("method"), "x11");
    EXPECT_EQ(reply.at("button"), "right");
  }
  eval("q.focus(); __log.length = 0");
  auto reply = srv_->OK("/api/input/batch", R"({"events":[
      {"type":"mouse_down","x":60,"y":120,"clicks":0},
      {"type":"mouse_up","x":60,"y":120,"wait_ms":1},
      {"type":"keyUp"},
      {"type":"mouse_double","x":60,"y":120},
      {"type":"key_press","code":"KeyQ","key":"q","mods":["shift"]},
      {"type":"key_type","text":"rs"},
      {"type":"key_combo","keys":["shift","t"]},
      {"type":"mouse_wheel","x":300,"y":150,"dy":50}]})");
  ASSERT_TRUE(reply.is_object());
  auto events = reply.at("events").as_array();
  ASSERT_EQ(events.size(), 8u);
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(events[i].at("ok"), i != 2) << json::serialize(events[i]);
  }
  const std::string want =
      "mousedown@60,120#1 mouseup@60,120#1 click@60,120#1 mousedown@60,120#2 mouseup@60,120#2 "
      "click@60,120#2 dblclick@60,120#2 keydown:q+shift keyup:q+shift keydown:Shift+shift "
      "keydown:t+shift keyup:t+shift keyup:Shift+shift wheel@300,150 dy=50";
  EXPECT_EQ(logOnce(want), json::value(want));
}

TEST_F(BrowserTest, TextLimit) {
  const std::string limitText = repeat("a", kTextLimit), longText = limitText + "a";
  eval("q.focus(); q.value = ''");
  EXPECT_EQ(statusBody(srv_->Do("/api/cdp/type", textBody(longText))),
            "413 " + errorBody(tooLong(kTextLimit + 1)));
  EXPECT_EQ(statusBody(srv_->Do("/api/iframe/type",
                                textBody(longText, {{"iframe", "frame-a"}, {"selector", "#i"}}))),
            "413 " + errorBody(tooLong(kTextLimit + 1)));
  EXPECT_EQ(eval("q.value.length + frames[0].i.value.length"), 0);
  EXPECT_EQ(srv_->OK("/api/cdp/type", textBody(limitText)).at("method"), "cdp");
  EXPECT_EQ(eval("q.value === 'a'.repeat(16384)"), true);
}

// A DevTools drag that its client gives up on, or that runs out of time,
// stops, releases the button and does not report success.
TEST_F(BrowserTest, DragsCutShort) {
  eval("__log.length = 0");
  auto r = giveUpPost(srv_->port, "/api/cdp/drag",
                      R"({"x1":210,"y1":110,"x2":410,"y2":210,"steps":10000})",
                      [&] { return logHas("mousedown@210,110#1"); });
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"drag stopped after step )")) << r.body;
  EXPECT_TRUE(r.body.ends_with("of 10000: context canceled\"}\n")) << r.body;
  EXPECT_TRUE(logHas("mouseup@"));

  eval("__log.length = 0");
  SetAPIBatchTimeLimit(500ms);
  APIServer limited("", chrome_->addr());
  SetAPIBatchTimeLimit(kMaxBatchTime);
  auto reply = limited.OK("/api/input/batch", R"({"events":[
      {"type":"mouse_drag","x1":210,"y1":110,"x2":410,"y2":210,"steps":10000},
      {"type":"mouse_move","x":1,"y":1}]})");
  ASSERT_TRUE(reply.is_object());
  const auto& events = reply.at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("ok"), false);
  const std::string why(events[0].at("error").as_string());
  EXPECT_TRUE(why.starts_with("drag stopped after step ")) << why;
  EXPECT_TRUE(why.ends_with(" of 10000: context deadline exceeded")) << why;
  EXPECT_EQ(events[1].at("error"), "not run: batch time limit of 500ms reached");
  EXPECT_TRUE(logHas("mousedown@210,110#1"));
  EXPECT_TRUE(logHas("mouseup@"));
}

// ---------------------------------------------------------------- DevTools failures

// A browser that lists no page at first (so connecting fails), then a page
// whose WebSocket never answers.
TEST(DevToolsFailureTest, LazyConnectThenAPeerThatNeverAnswers) {
  PageServer peer({});
  peer.no_page = true;
  cdp::Options fast;
  fast.connect_attempts = 1;
  fast.connect_pause = 10ms;
  fast.dial_limit = 60s;  // a target list that never comes holds an attempt that long
  SetAPICDPOptions(fast);
  LogCapture logs;
  APIServer srv("", peer.addr());
  SetAPICDPOptions({});
  ASSERT_TRUE(
      logs.WaitFor("[api] CDP connect failed: cdp: failed after 1 retries: cdp: no page "
                   "target found"));

  const std::string noClient =
      "200 " + std::string(R"({"capture":false,"cdp":false,"injector":false,"ok":true})") + "\n";

  // A request without a client makes one attempt of its own; its failure
  // hands the retries to the background, which gives up after its round.
  EXPECT_EQ(srv.Do("/api/eval", R"({"script":"1"})").status, 503);
  ASSERT_TRUE(logs.WaitFor("[api] CDP connect failed: cdp: no page target found"));
  ASSERT_TRUE(logs.WaitFor(
      "[api] CDP background connect gave up after 1 attempts: cdp: no page target found"));
  ASSERT_TRUE(peer.WaitFor("/json", 3));  // start-up, the request, the background

  // An attempt runs under its request's stop: a browser that never answers
  // holds only that request, until its client leaves, and a status never
  // waits for it (a status never connects at all).
  peer.hang_list = true;
  {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    sendPost(s, srv.port, "/api/targets", "");
    ASSERT_TRUE(peer.WaitFor("/json", 4));
    EXPECT_EQ(statusBody(srv.Do("/api/status", "", "GET")), noClient);
    EXPECT_EQ(peer.hungClosed(), 0) << "the status waited for the attempt to end";
    peer.hang_list = false;
    peer.no_page = false;
  }
  EXPECT_TRUE(peer.WaitHungClosed(1));
  EXPECT_TRUE(logs.WaitFor(R"([api] "/api/targets": client went away before the reply)"));
  // The failed attempt handed over to the background, which connects; the
  // client is kept.
  EXPECT_TRUE(logs.WaitFor("[api] CDP connected to " + peer.addr() + " in the background"));
  EXPECT_EQ(json::parse(srv.Do("/api/status", "", "GET").body).at("cdp"), true);

  // Unanswered calls end with their own deadline: ten seconds for a move,
  // also inside a batch, whose deadlines do not follow the request.
  auto move = std::async(std::launch::async,
                         [&] { return slowPost(srv.port, "/api/mouse/move", R"({"x":1})"); });
  auto batch = std::async(std::launch::async, [&] {
    return slowPost(srv.port, "/api/input/batch", R"({"events":[{"type":"mouse_move"}]})");
  });
  ASSERT_TRUE(peer.WaitFor("ws", 2));

  // A client that goes away ends its request's DevTools wait at once, on a
  // worker (a key combination) as on the connection's thread (an evaluation).
  struct Gone {
    const char *path, *body;
  };
  int sent = 2;
  for (auto [path, body] : {Gone{"/api/key/combo", R"({"keys":["ctrl","c"]})"},
                            Gone{"/api/eval", R"({"script":"1"})"}}) {
    SCOPED_TRACE(path);
    {
      asio::io_context ioc;
      beast::tcp_stream s(ioc);
      sendPost(s, srv.port, path, body);
      ASSERT_TRUE(peer.WaitFor("ws", ++sent));
    }
    EXPECT_TRUE(logs.WaitFor(
        fmt::format("[api] {}: client went away before the reply", base::Quote(path)), 1, 5s));
    if (path == std::string_view("/api/key/combo")) {
      // The modifier whose down was sent is released, client or not.
      ASSERT_TRUE(peer.WaitFor("ws", ++sent));
      const std::string up = peer.frames()[sent - 1];
      EXPECT_NE(up.find(R"("type":"keyUp")"), std::string::npos) << up;
      EXPECT_NE(up.find(R"("code":"ControlLeft")"), std::string::npos) << up;
    }
  }

  // A server that stops while an evaluation waits for the browser ends the
  // wait and goes: no hang, and the client sees its connection close.
  {
    std::future<int> eval;
    {
      APIServer other("", peer.addr());
      eval = std::async(std::launch::async, [&] {
        try {
          return slowPost(other.port, "/api/eval", R"({"script":"1"})").status;
        } catch (const std::exception&) {
          return -1;  // closed without a reply
        }
      });
      ASSERT_TRUE(peer.WaitFor("ws", ++sent));
    }
    EXPECT_EQ(eval.get(), -1);
  }

  EXPECT_EQ(statusBody(move.get()), "500 " + errorBody("context deadline exceeded"));
  EXPECT_EQ(statusBody(batch.get()),
            "200 " +
                std::string(R"({"count":1,"events":[{"error":"context deadline exceeded",)"
                            R"("index":0,"ok":false,"type":"mouse_move"}],"ok":true})") +
                "\n");
}

TEST(DevToolsFailureTest, BrowserThatDiesMidRequest) {
  auto chrome = cdp::testdata::Chromium::Start();
  ASSERT_TRUE(chrome) << chrome.error().message();
  PageServer pages(std::map<std::string, std::string>{{"/", "<!doctype html><title>P</title>"}});
  cdp::Options fast;
  fast.reconnect_pause = 50ms;
  fast.response_limit = 3s;  // instead of the 30-second wait for a lost reply
  SetAPICDPOptions(fast);
  APIServer srv("", (*chrome)->addr());
  SetAPICDPOptions({});
  LogCapture logs;
  const std::string page = pages.url("/");
  ASSERT_EQ(statusBody(srv.Do("/api/navigate", json::serialize(json::object{{"url", page}}))),
            "200 " + json::serialize(json::object{{"ok", true}, {"url", page}}) + "\n");
  for (auto until = Clock::now() + 10s;; std::this_thread::sleep_for(20ms)) {
    auto r =
        srv.OK("/api/eval", R"({"script":"document.readyState === 'complete' && document.title"})");
    if (r.is_object() && r.at("result") == "P") break;
    ASSERT_LT(Clock::now(), until) << "page did not load";
  }

  auto in_flight = std::async(std::launch::async, [&] {
    return srv.Do(
        "/api/eval",
        json::serialize(json::object{{"script", "fetch('/mark'); new Promise(() => {})"}}));
  });
  ASSERT_TRUE(pages.WaitFor("/mark"));
  (*chrome)->Kill();
  EXPECT_EQ(statusBody(in_flight.get()), "500 " + errorBody("cdp: timeout waiting for response"));
  ASSERT_TRUE(logs.WaitFor("[cdp] failed to reconnect after 5 attempts"));
  auto after = srv.Do("/api/cookies");
  EXPECT_EQ(after.status, 500);
  EXPECT_TRUE(after.body.starts_with(R"({"error":"cdp: write: )")) << after.body;
  // The client is kept: the status still says so.
  EXPECT_EQ(json::parse(srv.Do("/api/status", "", "GET").body).at("cdp"), true);
}

}  // namespace
}  // namespace pelora::server
