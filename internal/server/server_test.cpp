// Server tests through real sockets on loopback: static routes, the
// WebSocket viewer session and the HTTP viewer session, all against the demo
// desktop.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/demo/demo.h"
#include "internal/protocol/protocol.h"
#include "internal/server/server.h"
#include "internal/testsupport/testsupport.h"

namespace pelora::server {
namespace {
using namespace std::chrono_literals;
using testsupport::HttpDo;
using testsupport::WsClient;
namespace json = boost::json;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

class TestServer {
 public:
  explicit TestServer(config::Config c = defaults()) : srv_("", c) {
    int fd = testsupport::ListenLoopback(&port);
    auto st = srv_.Serve(fd, false, 2, [](const base::Error& e) { ADD_FAILURE() << e.message(); });
    EXPECT_TRUE(st);
  }
  ~TestServer() { srv_.Shutdown(1s); }
  static config::Config defaults() {
    config::Config c;
    c.Demo = true;
    c.AuthToken = kToken;
    c.Tunnel.Enabled = false;
    c.MaxFPS = 20;
    c.Mode = "relay";  // independent of this machine's addresses
    return c;
  }
  Server& srv() { return srv_; }
  int port = 0;

 private:
  Server srv_;
};

json::value parse(const std::string& s) { return json::parse(s); }

std::string hello(const std::string& token, int quality = 0, int fps = 0, int mode = 0) {
  return fmt::format(
      R"({{"type":"hello","version":1,"quality":{},"width":0,"height":0,"mode":{},"fps":{},"token":"{}"}})",
      quality, mode, fps, token);
}

protocol::BinHeader header(const std::string& frame) {
  EXPECT_GE(frame.size(), 24u);
  return protocol::BinHeader::Decode(
      std::span<const uint8_t, 24>(reinterpret_cast<const uint8_t*>(frame.data()), 24));
}

// ---- routing and static files ----

TEST(Routing, StaticFilesAndDispatchByPathEnding) {
  TestServer ts;
  struct {
    const char* path;
    int status;
    const char* type;
    const char* asset;  // which file's bytes, "" when not a file
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "index.html"},
      {"/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"/abc/client.js", 200, "application/javascript; charset=utf-8", "client.js"},
      {"/x/y/style.css?v=1", 200, "text/css; charset=utf-8", "style.css"},
      {"/abc/", 200, "text/html; charset=utf-8", "index.html"},
      {"/favicon.ico", 200, "text/html; charset=utf-8", "index.html"},
      {"/foo.js", 200, "text/html; charset=utf-8", "index.html"},
      {"/xws", 200, "text/html; charset=utf-8", "index.html"},
      {"//", 200, "text/html; charset=utf-8", "index.html"},
      // A plain GET on a WebSocket route is refused by the upgrade.
      {"/abc/ws", 400, "", ""},
      {"/ws", 400, "", ""},
  };
  auto index = HttpDo(ts.port, "GET", "/");
  for (const auto& c : cases) {
    auto r = HttpDo(ts.port, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (*c.type) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    }
    if (std::string(c.asset) == "index.html") {
      EXPECT_EQ(r.body, index.body) << c.path;
    }
    if (std::string(c.asset) == "client.js") {
      EXPECT_NE(r.body, index.body);
    }
  }
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  // Any method gets the same page.
  EXPECT_EQ(HttpDo(ts.port, "POST", "/other", "x").body, index.body);
}

// ---- WebSocket session ----

TEST(WebSocket, HelloAckFramesQualityAndPing) {
  TestServer ts;
  WsClient ws(ts.port, "/prefix/ws");
  ws.SendText(hello(kToken, 3, 5, 2));
  auto ack = ws.ReadType("hello_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(
      *ack,
      R"({"type":"hello_ack","version":1,"width":1280,"height":800,"format":1,"mode":2,"server":"demo","p2p":false,"relay_url":""})");

  auto f = ws.ReadFrame();
  ASSERT_TRUE(f);
  auto h = header(*f);
  EXPECT_EQ(h.magic, protocol::kMagic);
  EXPECT_EQ(h.seq, 1u);
  EXPECT_EQ(h.width, 1280);
  EXPECT_EQ(h.height, 800);
  EXPECT_EQ(h.quality, 3);
  EXPECT_EQ(h.format, protocol::kFormatJPEG);  // "high" is JPEG for a whole desktop
  EXPECT_EQ(h.flags, 1);
  EXPECT_EQ(h.length, f->size() - 24);
  EXPECT_EQ(static_cast<uint8_t>((*f)[24]), 0xFF);  // JPEG SOI

  ws.SendText(R"({"type":"quality","quality":1})");
  ws.SendText(R"({"type":"ping","t":123})");
  auto pong = ws.ReadType("pong");
  ASSERT_TRUE(pong);
  auto pv = parse(*pong);
  EXPECT_EQ(pv.at("t").as_int64(), 123);
  EXPECT_NEAR(static_cast<double>(pv.at("ts").as_int64()),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              5000);
  // The quality change reaches the next frames' header.
  bool sawLow = false;
  for (int i = 0; i < 5 && !sawLow; i++) {
    auto g = ws.ReadFrame();
    ASSERT_TRUE(g);
    sawLow = header(*g).quality == 1;
  }
  EXPECT_TRUE(sawLow);

  auto stats = ws.ReadType("stats", 4s);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, R"({"type":"stats","fps":5,"kbps":0,"latency_ms":0,"mode":2})");
}

TEST(WebSocket, BadHellos) {
  TestServer ts;
  struct {
    std::string first;
    std::string reason;
  } cases[] = {
      {hello("wrong"), "invalid token"},
      {R"({"type":"ping","t":1})", "hello timeout"},
      {"not json", "hello timeout"},
  };
  for (const auto& c : cases) {
    WsClient ws(ts.port);
    ws.SendText(c.first);
    std::vector<std::string> got;
    while (auto m = ws.Read(5s)) got.push_back(m->data);
    ASSERT_EQ(got.size(), 1u) << c.first;  // exactly one message, then the end
    EXPECT_EQ(got[0], R"({"type":"error","reason":")" + c.reason + R"("})");
    EXPECT_TRUE(ws.Closed());
  }
}

TEST(WebSocket, SilentViewerGetsHelloTimeout) {
  TestServer ts;
  WsClient ws(ts.port);
  auto m = ws.Read(15s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"error","reason":"hello timeout"})");
  EXPECT_FALSE(ws.Read(5s));
}

TEST(WebSocket, RelayURLAndInputReachTheDesktop) {
  demo::Shared().Reset();
  TestServer ts;
  auto before = std::make_unique<WsClient>(ts.port);
  before->SendText(hello(kToken));
  auto a1 = before->ReadType("hello_ack");
  ASSERT_TRUE(a1);
  EXPECT_EQ(parse(*a1).at("relay_url").as_string(), "");

  ts.srv().SetRelayURL("https://desk.example.net/");
  WsClient after(ts.port);
  after.SendText(hello(kToken));
  auto a2 = after.ReadType("hello_ack");
  ASSERT_TRUE(a2);
  EXPECT_EQ(parse(*a2).at("relay_url").as_string(), "https://desk.example.net/");

  after.SendText(R"({"type":"mouse","x":10,"y":20,"mask":1,"wheel":0})");
  after.SendText(R"({"type":"text","text":"hi"})");
  after.SendText(R"({"type":"clipboard","text":"copied","selection":"primary"})");
  after.SendText(R"({"type":"clipboard_request","selection":"clipboard"})");
  auto clip = after.ReadType("clipboard");
  ASSERT_TRUE(clip);
  EXPECT_EQ(*clip, R"({"type":"clipboard","text":"copied","selection":"clipboard"})");
  auto s = demo::Shared().Get();
  EXPECT_EQ(s.mouse_x, 10);
  EXPECT_EQ(s.mouse_y, 20);
  EXPECT_EQ(s.clicks, 1);
  EXPECT_EQ(s.keys, U"hi");
  // The other viewer learns of the clipboard change from its clipboard loop.
  auto pushed = before->ReadType("clipboard", 3s);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(parse(*pushed).at("text").as_string(), "copied");
  // The server watches the clipboard once for all viewers; the watching
  // goes on for those who stay when the first viewer leaves.
  before.reset();
  after.SendText(R"({"type":"clipboard","text":"again","selection":"clipboard"})");
  bool sawAgain = false;
  for (int i = 0; i < 3 && !sawAgain; i++) {
    auto m = after.ReadType("clipboard", 3s);
    ASSERT_TRUE(m);
    sawAgain = parse(*m).at("text").as_string() == "again";
  }
  EXPECT_TRUE(sawAgain);
}

TEST(WebSocket, ViewersOfOneDesktopShareItsPictures) {
  // The demo desktop's clock changes every millisecond, so two viewers that
  // each captured for themselves would hardly ever get the same bytes. One
  // capture and one encoding per tick hands both the same pictures.
  TestServer ts;
  WsClient a(ts.port), b(ts.port);
  a.SendText(hello(kToken));
  b.SendText(hello(kToken));
  ASSERT_TRUE(a.ReadType("hello_ack"));
  ASSERT_TRUE(b.ReadType("hello_ack"));
  std::set<std::string> seenA, seenB;
  for (int i = 0; i < 20; i++) {
    auto fa = a.ReadFrame();
    auto fb = b.ReadFrame();
    ASSERT_TRUE(fa && fb);
    seenA.insert(fa->substr(24));
    seenB.insert(fb->substr(24));
  }
  size_t shared = 0;
  for (const auto& p : seenB) shared += seenA.count(p);
  EXPECT_GE(shared, seenB.size() / 2) << shared << " of " << seenB.size();
}

// The frames a viewer reads within d.
int framesWithin(WsClient& ws, std::chrono::milliseconds d) {
  int n = 0;
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return n;
    auto m = ws.Read(left);
    if (!m) return n;
    n += m->binary ? 1 : 0;
  }
}

TEST(WebSocket, ViewersKeepTheirOwnPaceAndComeAndGo) {
  // Viewers of one pace share the desktop's loop for it, another pace has a
  // loop of its own, and a pace whose viewers all left starts anew for the
  // next one.
  TestServer ts;  // at most 20 frames per second
  auto fast = std::make_unique<WsClient>(ts.port);
  WsClient slow(ts.port);
  fast->SendText(hello(kToken, 0, 20));
  slow.SendText(hello(kToken, 0, 4));
  ASSERT_TRUE(fast->ReadType("hello_ack"));
  ASSERT_TRUE(slow.ReadType("hello_ack"));
  // A read that times out ends the client's connection: each viewer is
  // read in one go, the slow one all along (never held up by the others).
  int nSlow = 0;
  std::thread slowReader([&] { nSlow = framesWithin(slow, 3500ms); });
  const int nFast = framesWithin(*fast, 2s);
  fast.reset();
  std::this_thread::sleep_for(300ms);  // the fast pace's loop finds no viewer and ends
  WsClient again(ts.port);
  again.SendText(hello(kToken, 0, 20));
  ASSERT_TRUE(again.ReadType("hello_ack"));
  auto first = again.ReadFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(header(*first).seq, 1u);
  EXPECT_GE(framesWithin(again, 1s), 5);
  slowReader.join();
  EXPECT_GE(nSlow, 8);
  EXPECT_LE(nSlow, 16);  // 4 per second
  EXPECT_GT(nFast, nSlow + 5);
}

TEST(WebSocket, ClipboardOffSendsNothing) {
  auto c = TestServer::defaults();
  c.Clipboard = false;
  demo::Shared().Reset();
  TestServer ts(c);
  WsClient ws(ts.port);
  ws.SendText(hello(kToken));
  ASSERT_TRUE(ws.ReadType("hello_ack"));
  ws.SendText(R"({"type":"clipboard","text":"nope","selection":"clipboard"})");
  ws.SendText(R"({"type":"clipboard_request","selection":"clipboard"})");
  EXPECT_FALSE(ws.ReadType("clipboard", 1500ms));
  EXPECT_EQ(demo::Shared().Clip(), "");
}

// ---- HTTP session ----

struct Poll {
  testsupport::HttpResponse r;
  json::value v;
};

Poll poll(int port, const std::string& body, const std::string& token = kToken) {
  Poll p;
  p.r = HttpDo(port, "POST", "/p/poll?token=" + token, body);
  if (p.r.status == 200) p.v = json::parse(p.r.body);
  return p;
}

protocol::BinHeader frameHeader(const json::value& v) {
  auto raw = base::Base64Decode(std::string(v.at("frame").as_string()));
  EXPECT_TRUE(raw);
  std::string s(raw->begin(), raw->end());
  return header(s);
}

TEST(HTTPSession, PollFlow) {
  demo::Shared().Reset();
  TestServer ts;
  auto first = poll(ts.port, R"({"seq":0,"inputs":[)" + hello(kToken) + R"(]})");
  ASSERT_EQ(first.r.status, 200);
  EXPECT_EQ(first.r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.r.header("cache-control"), "no-cache, no-transform");
  const auto& o = first.v.as_object();
  EXPECT_EQ(o.at("seq").as_int64(), 1);
  EXPECT_EQ(o.at("ack").at("server").as_string(), "demo");
  EXPECT_EQ(frameHeader(first.v).seq, 1u);
  EXPECT_EQ(o.at("clip_sel").as_string(), "clipboard");
  EXPECT_FALSE(o.contains("clip"));  // empty clipboard
  EXPECT_EQ(json::serialize(o.at("stats")),
            R"({"type":"stats","fps":20,"kbps":0,"latency_ms":0,"mode":2})");
  // Key order of the answer.
  EXPECT_EQ(first.r.body.rfind(R"({"seq":1,"ack":{)", 0), 0u) << first.r.body;

  // Input goes to the desktop; a quality change holds frames back until one
  // at the new preset exists.
  uint32_t seq = 1;
  auto next = poll(
      ts.port,
      fmt::format(
          R"({{"seq":{},"inputs":[{{"type":"quality","quality":1}},{{"type":"text","text":"ok"}},{{}},{{"type":"bogus"}},{{"type":"clipboard","text":"cb","selection":"clipboard"}}],"clip_req":"primary"}})",
          seq));
  ASSERT_EQ(next.r.status, 200);
  EXPECT_EQ(demo::Shared().Get().keys, U"ok");
  EXPECT_EQ(next.v.at("clip").as_string(), "cb");
  EXPECT_EQ(next.v.at("clip_sel").as_string(), "primary");
  EXPECT_EQ(next.v.at("clip_prime").as_string(), "cb");
  bool sawLow = false;
  for (int i = 0; i < 20 && !sawLow; i++) {
    auto p = poll(ts.port, fmt::format(R"({{"seq":{}}})", seq));
    seq = static_cast<uint32_t>(p.v.at("seq").as_int64());
    if (p.v.as_object().contains("frame")) {
      EXPECT_EQ(frameHeader(p.v).quality, 1);
      sawLow = true;
    }
  }
  EXPECT_TRUE(sawLow);

  // A hello with a wrong token stops the poll at once.
  auto bad =
      poll(ts.port, R"({"seq":5,"inputs":[)" + hello("nope") + R"(,{"type":"text","text":"zz"}]})");
  EXPECT_EQ(bad.r.body, "{\"seq\":0,\"error\":\"invalid token\"}\n");
  EXPECT_EQ(demo::Shared().Get().keys, U"ok");
}

// A viewer that gives no quality starts at the server's preset, and one that
// asks is told the preset in force, on either transport.
TEST(Quality, HelloLearnsTheServersPreset) {
  auto cfg = TestServer::defaults();
  cfg.DefaultQuality = "high";
  TestServer ts(cfg);
  const std::string asks = R"(,"server_quality":true})";
  struct Case {
    int quality;  // in the hello
    bool asks;
    int want;             // in the frames' header
    const char* ackTail;  // the ack after "relay_url":""
  } cases[] = {
      {0, true, 3, R"(,"quality":3})"},
      {1, true, 1, R"(,"quality":1})"},
      {0, false, 3, "}"},
  };
  for (const auto& c : cases) {
    std::string h = hello(kToken, c.quality, 5, 2);
    if (c.asks) h = h.substr(0, h.size() - 1) + asks;
    WsClient ws(ts.port, "/ws");
    ws.SendText(h);
    auto ack = ws.ReadType("hello_ack");
    ASSERT_TRUE(ack) << h;
    EXPECT_TRUE(ack->ends_with(std::string(R"("relay_url":"")") + c.ackTail)) << *ack;
    auto f = ws.ReadFrame();
    ASSERT_TRUE(f) << h;
    EXPECT_EQ(header(*f).quality, c.want) << h;
  }
  std::string h = hello(kToken);
  auto polled = poll(ts.port, R"({"seq":0,"inputs":[)" + h.substr(0, h.size() - 1) + asks + "]}");
  ASSERT_EQ(polled.r.status, 200);
  EXPECT_EQ(polled.v.at("ack").at("quality").as_int64(), 3);
  EXPECT_EQ(frameHeader(polled.v).quality, 3);
}

TEST(HTTPSession, UnchangedScreenAnswersWithoutFrame) {
  // A fixed picture: the demo clock moves every millisecond, so use a
  // session whose frames are identical by polling the same seq twice quickly
  // and checking the rule on the seq alone.
  TestServer ts;
  auto first = poll(ts.port, R"({"seq":0})");
  uint32_t latest = static_cast<uint32_t>(first.v.at("seq").as_int64());
  auto t0 = std::chrono::steady_clock::now();
  auto same = poll(ts.port, fmt::format(R"({{"seq":{}}})", 1u << 31));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(same.v.as_object().contains("frame"));  // nothing newer than a huge seq
  EXPECT_GE(same.v.at("seq").as_int64(), latest);
  EXPECT_GE(took, 100ms);  // waited for the poll limit
}

TEST(HTTPSession, RouteErrors) {
  TestServer ts;
  struct {
    std::string method, target, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/poll?token=" + std::string(kToken), "", 405, "method not allowed\n"},
      {"POST", "/poll", "{}", 401, R"({"error":"invalid token"})"},
      {"POST", "/poll?token=bad", "{}", 401, R"({"error":"invalid token"})"},
      {"GET", "/state", "", 401, R"({"error":"invalid token"})"},
      {"POST", "/input?token=" + std::string(kToken), "{}", 409, "no active session\n"},
      {"GET", "/input?token=" + std::string(kToken), "", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = HttpDo(ts.port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.want) << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "POST");
    }
  }
  // The header form of the token works too.
  auto st = HttpDo(ts.port, "GET", "/state", "", {{"X-Pelora-Token", kToken}});
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.header("content-type"), "application/json");
  EXPECT_EQ(parse(st.body).at("type").as_string(), "hello_ack");

  // With a session, /input decodes strictly.
  poll(ts.port, R"({"seq":0})");
  std::string in = "/input?token=" + std::string(kToken);
  struct {
    std::string body;
    int status;
    std::string want;
  } inputs[] = {
      {"", 400, "empty body\n"},
      {R"({"type":"x"})", 400, "bad message: protocol: unknown message type: x\n"},
      {R"({"type":"mouse","x":1.5})", 400, ""},
      {R"({"type":"mouse","x":3,"y":4,"mask":0,"wheel":0})", 204, ""},
  };
  for (const auto& c : inputs) {
    auto r = HttpDo(ts.port, "POST", in, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want);
    }
  }
  EXPECT_EQ(demo::Shared().Get().mouse_x, 3);
}

// Reads an event stream until `text` shows up or the limit passes.
class SSEReader {
 public:
  SSEReader(int port, const std::string& target) : s_(ioc_) {
    s_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(port)));
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(s_, boost::asio::buffer(req));
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (data_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || ended_) return false;
      char buf[65536];
      s_.expires_at(deadline);
      boost::system::error_code ec;
      size_t n = s_.read_some(boost::asio::buffer(buf), ec);
      if (ec) {
        ended_ = true;
        return data_.find(text) != std::string::npos;
      }
      data_.append(buf, n);
    }
    return true;
  }
  // True when the server closed the stream within the limit.
  bool Ends(std::chrono::milliseconds limit) {
    WaitFor("\x01never\x01", limit);
    return ended_;
  }
  const std::string& data() const { return data_; }

 private:
  boost::asio::io_context ioc_;
  boost::beast::tcp_stream s_;
  std::string data_;
  bool ended_ = false;
};

TEST(HTTPSession, EventStreamAndPollTakeover) {
  demo::Shared().Reset();
  TestServer ts;
  SSEReader sse(ts.port, "/a/stream?token=" + std::string(kToken));
  ASSERT_TRUE(sse.WaitFor("event: frame\ndata: ", 5s));
  const std::string& d = sse.data();
  EXPECT_NE(d.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos);
  EXPECT_NE(d.find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_NE(d.find("event: ack\ndata: {\"type\":\"hello_ack\""), std::string::npos);

  // Input for the stream session, and its answer on the stream.
  std::string in = "/a/input?token=" + std::string(kToken);
  EXPECT_EQ(HttpDo(ts.port, "POST", in, R"({"type":"ping","t":77})").status, 204);
  ASSERT_TRUE(sse.WaitFor("event: pong\ndata: {\"type\":\"pong\",\"t\":77,", 3s));
  EXPECT_EQ(HttpDo(ts.port, "POST", in, hello("bad")).status, 204);
  ASSERT_TRUE(
      sse.WaitFor("event: error\ndata: {\"type\":\"error\",\"reason\":\"invalid token\"}", 3s));
  ASSERT_TRUE(sse.WaitFor("event: stats\ndata: {\"type\":\"stats\"", 4s));

  // A poll ends the stream session.
  auto p = poll(ts.port, R"({"seq":0})");
  EXPECT_EQ(p.r.status, 200);
  EXPECT_TRUE(sse.Ends(3s));
  // The poll session is current and keeps working.
  EXPECT_EQ(HttpDo(ts.port, "POST", in, R"({"type":"text","text":"p"})").status, 204);
  EXPECT_EQ(demo::Shared().Get().keys, U"p");
}

// ---- the access token: one rule on every route ----

// Where a request carries the token and what it carries there. A request is
// let in when it carries the right token and refused when any place carries
// a wrong one, whatever the other places hold; an empty value carries nothing.
TEST(Token, PlacesAndCombinations) {
  TestServer ts;
  const std::string right = kToken;
  struct {
    const char* what;
    std::string query;  // after '?'
    std::map<std::string, std::string> headers;
    bool in;
  } cases[] = {
      {"query right", "token=" + right, {}, true},
      {"header right", "", {{"X-Pelora-Token", right}}, true},
      {"header name in any case", "", {{"x-pelora-token", right}}, true},
      {"both right", "token=" + right, {{"X-Pelora-Token", right}}, true},
      {"empty query, header right", "token=", {{"X-Pelora-Token", right}}, true},
      {"query percent-encoded", "a=1&%74oken=%30" + right.substr(1), {}, true},
      {"nothing", "", {}, false},
      {"empty query only", "token=", {}, false},
      {"query wrong", "token=nope", {}, false},
      {"header wrong", "", {{"X-Pelora-Token", "nope"}}, false},
      {"query wrong, header right", "token=nope", {{"X-Pelora-Token", right}}, false},
      {"query right, header wrong", "token=" + right, {{"X-Pelora-Token", "nope"}}, false},
      {"a second query value wrong", "token=" + right + "&token=nope", {}, false},
      {"a first query value wrong", "token=nope&token=" + right, {}, false},
      {"query a prefix of the token", "token=" + right.substr(0, 31), {}, false},
      {"query longer than the token", "token=" + right + "0", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = HttpDo(ts.port, "GET", "/state?" + c.query, "", c.headers);
    EXPECT_EQ(r.status, c.in ? 200 : 401);
    if (!c.in) {
      EXPECT_EQ(r.body, R"({"error":"invalid token"})");
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

// Every route follows its rule, also under a tunnel's path code: the
// viewer's routes and the API need the right token, the WebSocket upgrade
// is refused for a wrong one and otherwise leaves the token to the hello,
// and the page and /api/status need none.
TEST(Token, EveryRoute) {
  TestServer ts;
  const std::string right = std::string("?token=") + kToken;
  struct {
    std::string path;
    int withRight, withNone, withWrong;  // 0: not asked (an event stream never ends)
  } cases[] = {
      {"/state", 200, 401, 401},
      {"/t/abc/state", 200, 401, 401},
      {"/poll", 405, 401, 401},
      {"/t/abc/input", 405, 401, 401},
      {"/stream", 0, 401, 401},
      {"/t/abc/stream", 0, 401, 401},
      {"/api/nothing", 404, 401, 401},
      {"/t/abc/api/nothing", 404, 401, 401},
      // A plain GET is no upgrade: 400 once past the token.
      {"/ws", 400, 400, 401},
      {"/t/abc/ws", 400, 400, 401},
      {"/t/abc/", 200, 200, 200},
      {"/api/status", 200, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.withRight) EXPECT_EQ(HttpDo(ts.port, "GET", c.path + right).status, c.withRight);
    EXPECT_EQ(HttpDo(ts.port, "GET", c.path).status, c.withNone);
    EXPECT_EQ(HttpDo(ts.port, "GET", c.path + "?token=nope").status, c.withWrong);
  }
}

// A viewer's hello is one more place: it must pass together with what the
// request carried (the WebSocket upgrade, or the poll that brings it).
TEST(Token, HelloWithTheRequest) {
  demo::Shared().Reset();
  TestServer ts;
  const std::string right = kToken;
  struct {
    const char* what;
    std::string query, hello;
    bool in;
  } cases[] = {
      {"hello right", "", right, true},
      {"hello wrong", "", "nope", false},
      {"hello empty", "", "", false},
      {"upgrade right, hello empty", "?token=" + right, "", true},
      {"upgrade right, hello wrong", "?token=" + right, "nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsClient ws(ts.port, "/t/abc/ws" + c.query);
    ws.SendText(hello(c.hello));
    auto m = ws.Read(5s);
    ASSERT_TRUE(m);
    if (c.in) {
      EXPECT_EQ(parse(m->data).at("type"), "hello_ack");
    } else {
      EXPECT_EQ(m->data, R"({"type":"error","reason":"invalid token"})");
    }
  }
  // The poll carries the right token; its hello may add nothing, not another.
  for (const auto& c : {std::pair{right, true}, std::pair{std::string(), true},
                        std::pair{std::string("nope"), false}}) {
    auto p = poll(ts.port, R"({"seq":0,"inputs":[)" + hello(c.first) + "]}");
    ASSERT_EQ(p.r.status, 200);
    if (c.second) {
      EXPECT_TRUE(p.v.as_object().contains("ack")) << p.r.body;
    } else {
      EXPECT_EQ(p.r.body, "{\"seq\":0,\"error\":\"invalid token\"}\n");
    }
  }
}

}  // namespace
}  // namespace pelora::server
