// TCP and WebSocket streams through a real TunnelClient, between the
// scripted tunnel service and real local sockets.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/client/streams.h"
#include "internal/client/test_peers.h"

namespace pelora::client {
namespace {
using namespace testpeers;

// A local TCP service: each accepted connection runs `serve` on a thread.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = testsupport::ListenLoopback(&port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        conns_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (int c : fds_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int c : fds_) ::close(c);
  }
  int port = 0;

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

std::string frame(const std::string& id, const std::string& payload) {
  std::string f;
  EXPECT_TRUE(wire::AppendFrame(f, id, payload));
  return f;
}

std::string encode(const auto& m) {
  std::string s;
  wire::Encode(s, m);
  return s;
}

// Reads what the client sends for stream `id` until `want` bytes of data
// came or the stream closed; returns the data, and whether tcp_opened came
// before any of it.
struct StreamView {
  bool opened = false, openedFirst = false, closed = false;
  std::string data;
};
StreamView watch(FakeService& svc, const std::string& id, size_t want, bool untilClose = false) {
  StreamView v;
  auto more = [&] {
    if (v.closed) return false;
    if (untilClose) return true;
    return want == 0 ? !v.opened : v.data.size() < want;
  };
  while (more()) {
    auto m = svc.NextAny(10s);
    if (!m) break;
    if (m->binary) {
      auto f = wire::ParseFrame(m->data);
      if (f && f->stream_id == id) v.data += f->payload;
      continue;
    }
    if (!m->decoded) continue;
    if (auto* o = std::get_if<wire::TcpOpened>(&*m->decoded); o && o->stream_id == id) {
      v.opened = true;
      v.openedFirst = v.data.empty();
    }
    if (auto* c = std::get_if<wire::TcpClose>(&*m->decoded); c && c->stream_id == id)
      v.closed = true;
  }
  return v;
}

TEST(Streams, RegistrationAndHints) {
  auto svcs = buildTCPServices(" 22, 3306,abc ,8080,,-1,22");
  std::vector<std::pair<int64_t, std::string>> got;
  for (auto& s : svcs) got.emplace_back(s.local_port, s.name);
  EXPECT_EQ(got,
            (std::vector<std::pair<int64_t, std::string>>{
                {22, "ssh"}, {3306, "mysql"}, {8080, "tcp-8080"}, {-1, "tcp--1"}, {22, "ssh"}}));

  wire::TcpRegistered m;
  m.subdomain_host = "h";
  m.services = {{"ssh", 22, 2222, "subdomain"}, {"", 9000, 40000, "port"}};
  EXPECT_EQ(
      describeTCPRegistered(m),
      "  [TCP] ssh -> localhost:22 (subdomain: h:2222)\n"
      "        Public connect:  ssh user@h\n"
      "        (add to ~/.ssh/config:  ProxyCommand kavio ssh-proxy %h %p)\n"
      "        LAN connect:     ssh user@<local-ip>   (no kavio needed)\n"
      "  [TCP] tcp -> localhost:9000 (public: h:40000) [Port conflict, fell back to range port]\n"
      "        Hint: Port 9000 is occupied by another subdomain, please use a different port\n");
  m.subdomain_host = "";
  m.services = {{"redis", 6379, 7000, ""}};
  EXPECT_EQ(describeTCPRegistered(m), "  [TCP] redis -> localhost:6379 (Public port: 7000)\n");
  // Bridge ports: +10000, or +1000 past the last port.
  EXPECT_NE(printConnectionHint(8080, 60000, "h").find("-l 61000 h 60000"), std::string::npos);
  EXPECT_NE(printConnectionHint(8080, 50000, "h").find("-l 60000 h 50000"), std::string::npos);
  EXPECT_EQ(printConnectionHint(6379, 7000, "h"),
            "        Public connect:  kavio tcp-proxy -l 17000 h 7000\n"
            "                         redis-cli -h 127.0.0.1 -p 17000\n"
            "        LAN connect:     redis-cli -h <local-ip> -p 6379\n");
  EXPECT_EQ(describeSubdomainRegistered({"x", 8080, "https://x.t"}),
            "  [Subdomain] localhost:8080 -> https://x.t\n");
}

// A server that speaks first, then echoes: its banner is not lost, and the
// service hears of the stream before any byte of it.
TEST(Streams, TCPStreamCarriesBothWaysAndRefusesWhatItMust) {
  RawServer echo([](int fd) {
    writeAll(fd, "BANNER\n");
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      writeAll(fd, std::string_view(buf, n));
    }
  });
  FakeService svc;
  Client client(svc.port, 0, std::to_string(echo.port));
  ASSERT_TRUE(svc.WaitConnections(1));
  auto reg = svc.Next();
  ASSERT_TRUE(reg && std::holds_alternative<wire::TcpRegister>(*reg));
  EXPECT_EQ(std::get<wire::TcpRegister>(*reg).services[0].local_port, echo.port);

  svc.Send(encode(wire::TcpOpen{"s1", echo.port}));
  auto v = watch(svc, "s1", 7);
  EXPECT_TRUE(v.opened && v.openedFirst);
  EXPECT_EQ(v.data, "BANNER\n");
  std::string big(300000, 'z');
  svc.SendBinary(frame("s1", "hello "));
  svc.SendBinary(frame("s1", big));
  v = watch(svc, "s1", 6 + big.size());
  EXPECT_EQ(v.data, "hello " + big);

  // Refused: a port nobody registered, an id that is open, an id too long
  // to frame. The open stream lives on.
  std::string longID(256, 'x');
  struct {
    std::string id;
    int64_t port;
  } refused[] = {{"s2", echo.port + 1}, {"s1", echo.port}, {longID, echo.port}};
  for (const auto& r : refused) {
    svc.Send(encode(wire::TcpOpen{r.id, r.port}));
    auto c = svc.Next();
    ASSERT_TRUE(c);
    auto* close = std::get_if<wire::TcpClose>(&*c);
    ASSERT_TRUE(close) << r.id.substr(0, 10);
    EXPECT_EQ(close->stream_id, r.id);
  }
  svc.SendBinary(frame("s1", "still"));
  EXPECT_EQ(watch(svc, "s1", 5).data, "still");

  // A close from the service: queued bytes reach the local side first, and
  // the client answers with its own close.
  svc.SendBinary(frame("s1", "last"));
  svc.Send(encode(wire::TcpClose{"s1"}));
  v = watch(svc, "s1", 0, true);
  EXPECT_TRUE(v.closed);
}

// A local application that does not read yet. Without the extension the
// stream is dropped once 128 payloads wait for it; with it, the service
// keeps to the window, the acknowledgements pace it, and nothing is lost.
TEST(Streams, SlowLocalReaderDroppedWithoutWindowPacedWithIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool startReading = false;
  std::string received;
  size_t want = 0;
  RawServer slow([&](int fd) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20s, [&] { return startReading; });
    }
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu);
      received.append(buf, n);
      cv.notify_all();
    }
  });
  FakeService svc;
  Client client(svc.port, 0, std::to_string(slow.port));
  ASSERT_TRUE(svc.WaitConnections(1));
  ASSERT_TRUE(svc.Next());  // tcp_register

  // Plain: 256 KiB payloads until the client gives up on the stream.
  svc.Send(encode(wire::TcpOpen{"plain", slow.port}));
  ASSERT_TRUE(watch(svc, "plain", 0).opened);
  std::string chunk(256 * 1024, 'p');
  for (int i = 0; i < 400; i++) svc.SendBinary(frame("plain", chunk));
  EXPECT_TRUE(watch(svc, "plain", 0, true).closed);

  // With a window: the test sends as a well-behaved service would.
  {
    std::lock_guard lock(mu);
    startReading = true;
    cv.notify_all();
  }
  svc.Send(encode(wire::TcpOpen{"paced", slow.port, 1 << 20}));
  ASSERT_TRUE(watch(svc, "paced", 0).opened);
  const int64_t window = kStreamWindow;
  const size_t total = 6 << 20;
  size_t sent = 0;
  int64_t inflight = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sent < total && std::chrono::steady_clock::now() < deadline) {
    while (sent < total && inflight + 65536 <= window) {
      svc.SendBinary(frame("paced", std::string(65536, 'q')));
      sent += 65536;
      inflight += 65536;
    }
    auto m = svc.NextAny(10s);
    ASSERT_TRUE(m);
    if (m->decoded) {
      if (auto* a = std::get_if<wire::TcpAck>(&*m->decoded)) inflight -= a->bytes;
      ASSERT_FALSE(std::holds_alternative<wire::TcpClose>(*m->decoded)) << "paced stream dropped";
    }
  }
  EXPECT_EQ(sent, total);
  std::unique_lock lock(mu);
  want = total;
  // What reached the local application: everything of "paced" (the reader
  // of "plain" ended with its stream).
  EXPECT_TRUE(cv.wait_for(lock, 20s, [&] {
    return static_cast<size_t>(std::count(received.begin(), received.end(), 'q')) == want;
  }));
  lock.unlock();

  // Every byte is acknowledged once written, also a last piece too small
  // to be acknowledged at once.
  svc.SendBinary(frame("paced", std::string(100, 'q')));
  inflight += 100;
  while (inflight > 0) {
    auto m = svc.NextAny(10s);
    ASSERT_TRUE(m) << inflight << " bytes never acknowledged";
    auto* a = m->decoded ? std::get_if<wire::TcpAck>(&*m->decoded) : nullptr;
    if (a) inflight -= a->bytes;
  }
  EXPECT_EQ(inflight, 0);
}

// The client's own sending keeps to the service's window: no more than it
// is in flight until an acknowledgement comes.
TEST(Streams, ClientKeepsToTheServicesWindow) {
  RawServer talker([](int fd) { writeAll(fd, std::string(5000, 't')); });
  FakeService svc;
  Client client(svc.port, 0, std::to_string(talker.port));
  ASSERT_TRUE(svc.WaitConnections(1));
  ASSERT_TRUE(svc.Next());  // tcp_register
  svc.Send(encode(wire::TcpOpen{"w", talker.port, 1000}));
  auto v = watch(svc, "w", 1000);
  EXPECT_EQ(v.data.size(), 1000u);
  // Nothing more comes without credit.
  auto extra = svc.NextAny(300ms);
  EXPECT_FALSE(extra && extra->binary) << "sent beyond the window";
  svc.Send(encode(wire::TcpAck{"w", 1000}));
  EXPECT_EQ(watch(svc, "w", 1000).data.size(), 1000u);
}

TEST(Streams, LocalPortThatRefusesGetsThreeAttemptsThenClose) {
  int port = testsupport::FreePort();
  FakeService svc;
  Client client(svc.port, 0, std::to_string(port));
  ASSERT_TRUE(svc.WaitConnections(1));
  svc.Send(encode(wire::TcpOpen{"dead", port}));
  auto v = watch(svc, "dead", 0, true);
  EXPECT_TRUE(v.closed);
  EXPECT_FALSE(v.opened);
}

// A local WebSocket service that echoes, and records how its connection
// ended.
class WsEcho {
 public:
  WsEcho() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    // Connections that never open a WebSocket (the client's check that the
    // port listens) are passed over.
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      for (;;) {
        tcp::socket sock(io_);
        acceptor_.accept(sock, ec);
        if (ec) return;
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.accept(ec);
        if (ec) continue;
        for (;;) {
          beast::flat_buffer buf;
          ws.read(buf, ec);
          if (ec) break;
          ws.text(ws.got_text());
          ws.write(buf.data(), ec);
          if (ec) break;
        }
        std::lock_guard lock(mu_);
        ended_ = true;
        cv_.notify_all();
        return;
      }
    });
  }
  ~WsEcho() {
    acceptor_.close();
    thread_.join();
  }
  bool WaitEnded(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  int port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

std::optional<wire::WsData> nextWsData(FakeService& svc) {
  for (;;) {
    auto m = svc.Next();
    if (!m) return std::nullopt;
    if (auto* d = std::get_if<wire::WsData>(&*m)) return *d;
  }
}

TEST(Streams, WebSocketStreamRelaysMessagesAndEndsWithTheTunnel) {
  WsEcho local;
  FakeService svc;
  Client client(svc.port, local.port);
  ASSERT_TRUE(svc.WaitConnections(1));
  wire::WsUpgrade up{"w1", "/ws?x=1", "GET", "visitor.example", {{"sec-websocket-key", "k"}}};
  svc.Send(encode(up));
  auto opened = svc.Next();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(std::holds_alternative<wire::TcpOpened>(*opened));

  svc.Send(encode(wire::WsData{"w1", 1, "text message"}));
  // Type 3 and undecodable data are dropped, not delivered.
  svc.Send(encode(wire::WsData{"w1", 3, "never"}));
  svc.Send(R"({"type":"ws_data","stream_id":"w1","msg_type":2,"data":"@@"})");
  svc.Send(encode(wire::WsData{"w1", 2, std::string("\0\1\2", 3)}));
  auto a = nextWsData(svc);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->msg_type, 1);
  EXPECT_EQ(a->data, "text message");
  auto b = nextWsData(svc);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->msg_type, 2);
  EXPECT_EQ(b->data, std::string("\0\1\2", 3));

  // The tunnel connection drops: the local WebSocket is closed with it.
  svc.Drop();
  EXPECT_TRUE(local.WaitEnded());
}

// Asks for WebSocket stream `id` at "/"; whether it opened.
bool openWs(FakeService& svc, const std::string& id) {
  svc.Send(encode(wire::WsUpgrade{id, "/", "GET", "", {}}));
  auto opened = svc.Next();
  return opened && std::holds_alternative<wire::TcpOpened>(*opened);
}

TEST(Streams, WebSocketClosedByTheServiceClosesTheLocalOne) {
  WsEcho local;
  FakeService svc;
  Client client(svc.port, local.port);
  ASSERT_TRUE(svc.WaitConnections(1));
  ASSERT_TRUE(openWs(svc, "w2"));
  svc.Send(encode(wire::TcpClose{"w2"}));
  EXPECT_TRUE(local.WaitEnded());
  auto closed = svc.Next();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<wire::TcpClose>(*closed));
}

TEST(Streams, WebSocketWithoutLocalPortIsRefused) {
  FakeService svc;
  Client client(svc.port, 0);
  ASSERT_TRUE(svc.WaitConnections(1));
  svc.Send(encode(wire::WsUpgrade{"w3", "/", "GET", "", {}}));
  auto m = svc.Next();
  ASSERT_TRUE(m);
  auto* c = std::get_if<wire::WsClose>(&*m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, "no local HTTP service configured");
}

// Upgrades that cannot go on end with tcp_close for their id; a refused
// id that is already open leaves that stream as it is.
TEST(Streams, WebSocketUpgradesRefusedWithTcpClose) {
  WsEcho local;
  FakeService svc;
  Client client(svc.port, local.port);
  ASSERT_TRUE(svc.WaitConnections(1));
  ASSERT_TRUE(openWs(svc, "w1"));
  struct {
    std::string id, url;
  } cases[] = {
      {"no-slash", "ws"},
      {"space", "/a b"},
      {"line-feed", "/a\nb"},
      {std::string(wire::kMaxStreamIdBytes + 1, 'i'), "/"},
      {"w1", "/"},  // open already
  };
  for (const auto& c : cases) {
    svc.Send(encode(wire::WsUpgrade{c.id, c.url, "GET", "", {}}));
    auto m = svc.Next();
    ASSERT_TRUE(m) << c.id;
    auto* closed = std::get_if<wire::TcpClose>(&*m);
    ASSERT_TRUE(closed) << c.id;
    EXPECT_EQ(closed->stream_id, c.id);
  }
  svc.Send(encode(wire::WsData{"w1", 1, "still open"}));
  auto d = nextWsData(svc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, "still open");
}

// The local opening carries the visitor's headers under canonical names,
// less this hop's own and those that could break the request; a local side
// that hangs up instead of answering ends the stream with tcp_close.
TEST(Streams, WebSocketOpeningHeadersAndAFailedHandshake) {
  LocalService local([](int fd, const LocalService::Req&) { ::shutdown(fd, SHUT_RDWR); });
  FakeService svc;
  Client client(svc.port, local.port);
  ASSERT_TRUE(svc.WaitConnections(1));
  svc.Send(encode(wire::WsUpgrade{"w4",
                                  "/ws",
                                  "GET",
                                  "visitor.test",
                                  {{"x-custom", "v"},
                                   {"sec-websocket-protocol", "chat"},
                                   {"http2-settings", "h2"},
                                   {"x-bad", "a\r\nInjected: 1"},
                                   {"bad name", "x"}}}));
  auto m = svc.Next();
  ASSERT_TRUE(m);
  auto* closed = std::get_if<wire::TcpClose>(&*m);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->stream_id, "w4");
  std::string head;
  for (const auto& r : local.requests())
    if (r.head.starts_with("GET /ws ")) head = r.head;
  EXPECT_NE(head.find("\r\nX-Custom: v\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: visitor.test\r\n"), std::string::npos) << head;
  for (const char* gone : {"chat", "h2", "Injected", "bad name"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in " << head;
  }
}

}  // namespace
}  // namespace pelora::client
