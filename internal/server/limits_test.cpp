// What hostile and clumsy clients can make the server do, through real
// sockets on loopback against the demo desktop: refusals before the body,
// small messages before the hello, header deadlines, the cap on unproven
// connections, stalled viewers, oversized text and forged log lines.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/demo/demo.h"
#include "internal/protocol/protocol.h"
#include "internal/server/server.h"
#include "internal/testsupport/testsupport.h"

namespace pelora::server {
namespace {
using namespace std::chrono_literals;
using testsupport::HttpDo;
using testsupport::WsClient;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

config::Config demoConfig() {
  config::Config c;
  c.Demo = true;
  c.AuthToken = kToken;
  c.Tunnel.Enabled = false;
  c.MaxFPS = 20;
  c.Mode = "relay";
  return c;
}

class LimitedServer {
 public:
  explicit LimitedServer(Limits l = {}, config::Config c = demoConfig()) : srv_("", c) {
    srv_.SetLimits(l);
    int fd = testsupport::ListenLoopback(&port);
    EXPECT_TRUE(
        srv_.Serve(fd, false, 2, [](const base::Error& e) { ADD_FAILURE() << e.message(); }));
  }
  ~LimitedServer() { srv_.Shutdown(1s); }
  int port = 0;

 private:
  Server srv_;
};

std::string hello(const std::string& token) {
  return fmt::format(
      R"({{"type":"hello","version":1,"quality":0,"width":0,"height":0,"mode":0,"fps":0,"token":"{}"}})",
      token);
}

// A plain TCP connection for requests that no polite client would send.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { ::close(fd_); }
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // What arrives until the server closes or `limit` passes with nothing new.
  std::string readAll(std::chrono::milliseconds limit = 5s) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until `text` has arrived (or the connection ends / limit passes).
  std::string readUntil(std::string_view text, std::chrono::milliseconds limit = 5s) {
    std::string out;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool closed = false;

 private:
  int fd_ = -1;
};

int statusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// ---- HTTP: route and token before the body ----

TEST(Limits, RefusedBeforeTheBodyIsSent) {
  LimitedServer ts;
  const std::string tok = std::string("token=") + kToken;
  struct {
    std::string what, head;
    int status;
  } cases[] = {
      // Huge bodies announced without the token: refused on the header alone.
      {"poll without token", "POST /poll HTTP/1.1\r\nHost: x\r\nContent-Length: 32505856\r\n\r\n",
       401},
      {"api without token",
       "POST /api/mouse/move HTTP/1.1\r\nHost: x\r\nContent-Length: 32505856\r\n\r\n", 401},
      {"input, wrong token",
       "POST /input?token=nope HTTP/1.1\r\nHost: x\r\nContent-Length: 32505856\r\n\r\n", 401},
      // With the token, each route has its own ceiling.
      {"input over its limit",
       "POST /input?" + tok + " HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n", 413},
      {"api over its limit",
       "POST /api/mouse/move?" + tok + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
       413},
      {"poll over its limit",
       "POST /poll?" + tok + " HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n", 413},
      {"page with a body", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    Raw r(ts.port);
    r.send(c.head);  // and never the body
    std::string reply = r.readAll(3s);
    EXPECT_EQ(statusOf(reply), c.status) << c.what << ": " << reply;
    EXPECT_TRUE(r.closed) << c.what;
  }
}

TEST(Limits, MalformedAndOversizedHeaders) {
  LimitedServer ts;
  struct {
    std::string what, bytes;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + std::string(40 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    Raw r(ts.port);
    r.send(c.bytes);
    EXPECT_EQ(statusOf(r.readAll(3s)), c.status) << c.what;
  }
}

TEST(Limits, ExpectContinueIsAnswered) {
  demo::Shared().Reset();
  LimitedServer ts;
  Raw r(ts.port);
  const std::string body = R"({"type":"mouse","x":7,"y":9,"mask":0,"wheel":0})";
  // Needs a running event-stream session for /input: start one.
  Raw stream(ts.port);
  stream.send(fmt::format("GET /stream?token={} HTTP/1.1\r\nHost: x\r\n\r\n", kToken));
  ASSERT_NE(stream.readUntil("event: ack").find("event: ack"), std::string::npos);

  r.send(
      fmt::format("POST /input?token={} HTTP/1.1\r\nHost: x\r\nExpect: "
                  "100-continue\r\nContent-Length: {}\r\n\r\n",
                  kToken, body.size()));
  std::string interim = r.readUntil("\r\n\r\n");
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
  r.send(body);
  std::string reply = r.readUntil("\r\n\r\n");
  EXPECT_EQ(statusOf(reply), 204) << reply;
  auto s = demo::Shared().Get();
  EXPECT_EQ(s.mouse_x, 7);
  EXPECT_EQ(s.mouse_y, 9);
}

TEST(Limits, PageHeadersAndCORS) {
  LimitedServer ts;
  EXPECT_EQ(HttpDo(ts.port, "GET", "/").header("referrer-policy"), "no-referrer");
  auto pre = HttpDo(ts.port, "OPTIONS", "/api/status");
  EXPECT_NE(pre.header("access-control-allow-headers").find("X-Pelora-Token"), std::string::npos);
}

// ---- connections ----

TEST(Limits, HeaderDeadlineClosesHalfSentRequests) {
  Limits l;
  l.header = 300ms;
  l.idle = 300ms;
  LimitedServer ts(l);
  Raw silent(ts.port);
  Raw half(ts.port);
  half.send("GET / HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  Raw kept(ts.port);
  kept.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusOf(kept.readUntil("</html>")), 200);
  for (Raw* r : {&silent, &half, &kept}) {
    r->readAll(5s);
    EXPECT_TRUE(r->closed);
  }
}

TEST(Limits, IdleCrowdDoesNotKeepAViewerOut) {
  Limits l;
  l.maxUnproven = 8;
  LimitedServer ts(l);
  // More idle connections than the cap: half-sent requests and WebSockets
  // that never say hello.
  std::vector<std::unique_ptr<Raw>> crowd;
  for (int i = 0; i < 12; i++) {
    crowd.push_back(std::make_unique<Raw>(ts.port));
    crowd.back()->send("GET / HTTP/1.1\r\n");
  }
  std::vector<std::unique_ptr<WsClient>> mute;
  for (int i = 0; i < 6; i++) mute.push_back(std::make_unique<WsClient>(ts.port));

  WsClient viewer(ts.port);
  viewer.SendText(hello(kToken));
  ASSERT_TRUE(viewer.ReadType("hello_ack"));
  ASSERT_TRUE(viewer.ReadFrame());
  // Once it said hello it is never the one closed for room.
  std::vector<std::unique_ptr<WsClient>> more;
  for (int i = 0; i < 10; i++) more.push_back(std::make_unique<WsClient>(ts.port));
  viewer.SendText(R"({"type":"ping","t":5})");
  EXPECT_TRUE(viewer.ReadType("pong"));
  // The oldest of the crowd made room.
  crowd.front()->readAll(2s);
  EXPECT_TRUE(crowd.front()->closed);
}

TEST(Limits, ConnectionCapClosesNewcomers) {
  Limits l;
  l.maxConns = 3;
  LimitedServer ts(l);
  WsClient a(ts.port), b(ts.port);
  a.SendText(hello(kToken));
  b.SendText(hello(kToken));
  ASSERT_TRUE(a.ReadType("hello_ack"));
  ASSERT_TRUE(b.ReadType("hello_ack"));
  Raw c(ts.port);
  Raw d(ts.port);  // one too many
  d.readAll(2s);
  EXPECT_TRUE(d.closed);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusOf(c.readUntil("</html>")), 200);
}

// ---- WebSocket viewers ----

TEST(Limits, SmallMessagesBeforeTheHelloLargerAfter) {
  LimitedServer ts;
  {
    WsClient ws(ts.port);
    try {
      ws.SendText(R"({"type":"hello","token":")" + std::string(64 * 1024, 'x') + R"("})");
    } catch (const std::exception&) {
      // The server may close before it has taken the whole message.
    }
    EXPECT_FALSE(ws.Read(3s));  // closed (1009) without an answer
    EXPECT_TRUE(ws.Closed());
  }
  WsClient ws(ts.port);
  ws.SendText(hello(kToken));
  ASSERT_TRUE(ws.ReadType("hello_ack"));
  ws.SendText(R"({"type":"clipboard","selection":"clipboard","text":")" +
              std::string(256 * 1024, 'c') + R"("})");
  ws.SendText(R"({"type":"ping","t":1})");
  EXPECT_TRUE(ws.ReadType("pong"));
}

TEST(Limits, StalledViewerCostsNoCapture) {
  LimitedServer ts;
  WsClient ws(ts.port, "/ws", 4096);
  ws.SendText(fmt::format(
      R"({{"type":"hello","version":1,"quality":3,"width":0,"height":0,"mode":0,"fps":30,"token":"{}"}})",
      kToken));
  ASSERT_TRUE(ws.ReadType("hello_ack"));
  // The viewer stops reading for 5 s: 150 ticks at 30 fps. Frames are
  // numbered as they are made, so the numbers that arrive tell how many
  // were made meanwhile: only what the socket buffers took, and the few
  // that wait in the session's queue.
  std::this_thread::sleep_for(5s);
  ws.SendText(R"({"type":"ping","t":9})");
  uint32_t last = 0, beforePong = 0;
  bool pong = false;
  int after = 0;
  while (after < 5) {
    auto m = ws.Read(3s);
    ASSERT_TRUE(m);
    if (!m->binary) {
      if (m->data.find("\"pong\"") != std::string::npos) {
        pong = true;
        beforePong = last;
      }
      continue;
    }
    auto h = protocol::BinHeader::Decode(
        std::span<const uint8_t, 24>(reinterpret_cast<const uint8_t*>(m->data.data()), 24));
    EXPECT_GT(h.seq, last);
    last = h.seq;
    if (pong) after++;
  }
  EXPECT_LT(beforePong, 100u) << "frames kept being made for a viewer that took none";
  EXPECT_GT(last, beforePong);  // and it is served again at once
}

TEST(Limits, WriteDeadlineSparesAViewerThatTalks) {
  // Ten times the write limit of a viewer that reads everything and keeps
  // sending: its session must last (a read started during a write must not
  // inherit that write's deadline).
  Limits l;
  l.write = 200ms;
  LimitedServer ts(l);
  WsClient ws(ts.port);
  ws.SendText(hello(kToken));
  ASSERT_TRUE(ws.ReadType("hello_ack"));
  auto until = std::chrono::steady_clock::now() + 2s;
  int pongs = 0;
  for (int t = 0; std::chrono::steady_clock::now() < until; t++) {
    ws.SendText(fmt::format(R"({{"type":"ping","t":{}}})", t));
    ASSERT_TRUE(ws.ReadType("pong", 2s)) << "session ended after " << pongs << " pongs";
    pongs++;
  }
  EXPECT_TRUE(ws.ReadFrame());
}

TEST(Limits, AViewerThatTakesNothingIsClosedAfterTheWriteLimit) {
  // The viewer says hello and never reads again; its small receive buffer
  // fills and the server's write stalls. The session must end about the
  // write limit later, not stay open (or be closed at once).
  Limits l;
  l.write = 300ms;
  LimitedServer ts(l);
  WsClient ws(ts.port, "/ws", 4096);
  ws.SendText(hello(kToken));
  ASSERT_TRUE(ws.ReadType("hello_ack"));
  std::this_thread::sleep_for(4s);
  // What was sent before the close is still readable; then the end. A read
  // that waits out its limit means the connection is still open.
  // (A session still open keeps sending: the drain is bounded in time.)
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool ended = false;
  while (std::chrono::steady_clock::now() < until) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ws.Read(2s)) continue;
    ended = std::chrono::steady_clock::now() - t0 < 1500ms;
    break;
  }
  EXPECT_TRUE(ended) << "the stalled session is still open";
}

TEST(Limits, OversizedTextIsRefusedOnEveryTransport) {
  demo::Shared().Reset();
  LimitedServer ts;
  const std::string big(16 * 1024 + 1, 'a');
  WsClient ws(ts.port);
  ws.SendText(hello(kToken));
  ASSERT_TRUE(ws.ReadType("hello_ack"));
  ws.SendText(R"({"type":"text","text":")" + big + R"("})");
  ws.SendText(R"({"type":"text","text":"ok"})");
  ws.SendText(R"({"type":"clipboard_request","selection":"clipboard"})");
  ASSERT_TRUE(ws.ReadType("clipboard"));  // the input before it is done
  EXPECT_EQ(demo::Shared().Get().keys, U"ok");

  Raw stream(ts.port);
  stream.send(fmt::format("GET /stream?token={} HTTP/1.1\r\nHost: x\r\n\r\n", kToken));
  ASSERT_NE(stream.readUntil("event: ack").find("event: ack"), std::string::npos);
  auto r = HttpDo(ts.port, "POST", std::string("/input?token=") + kToken,
                  R"({"type":"text","text":")" + std::string(16 * 1024 + 1, 'b') + R"("})");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(demo::Shared().Get().keys, U"ok");
}

TEST(Limits, LogLinesCannotBeForged) {
  testsupport::LogCapture log;
  LimitedServer ts;
  HttpDo(ts.port, "GET", "/x%0a2026/01/01%2000:00:00.000000%20[pelora]%20forged/poll?token=bad");
  ASSERT_TRUE(log.WaitFor("invalid token"));
  for (const auto& line : log.Matching("invalid token")) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find("\\n"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace pelora::server
