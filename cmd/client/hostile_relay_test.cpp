// kavio-client against a tunnel service that misbehaves: garbage and
// out-of-order messages, a `connected` with nothing in it, a message over
// the client's limit, and a refusal with a body of megabytes. The client
// must say what it is told to say, keep its memory bounded, and either
// reconnect or stop as a refusal demands.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "cmd/client/test_helpers.h"
#include "internal/wire/wire.h"

namespace {
using namespace kaviotest;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A tunnel service on loopback whose n-th connection (1, 2, ...) is handed
// to a script; the script owns the socket until it returns.
class ScriptedService {
 public:
  using Script = std::function<void(int conn, tcp::socket& sock)>;
  // receiveBuffer above 0 caps the kernel's receive buffer of every
  // connection, so that a script that stops reading holds the client up soon.
  explicit ScriptedService(Script script, int receiveBuffer = 0)
      : acceptor_(io_), script_(std::move(script)) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    if (receiveBuffer > 0)
      acceptor_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    acceptor_.bind(ep);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (int conn = 1; !stop_; conn++) {
        tcp::socket sock(io_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stop_) return;
        try {
          script_(conn, sock);
        } catch (const std::exception&) {
          // The client went away mid-script: that is its right.
        }
      }
    });
  }
  ~ScriptedService() {
    stop_ = true;
    boost::system::error_code ec;
    // Wakes the accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A local site whose every answer is `size` bytes long; it serves one
// request per connection until destroyed.
class BigSite {
 public:
  explicit BigSite(size_t size)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, size] {
      for (;;) {
        tcp::socket sock(io_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec || stop_) return;
        std::thread([sock = std::move(sock), size]() mutable {
          try {
            beast::flat_buffer buf;
            http::request<http::string_body> req;
            http::read(sock, buf, req);
            std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size);
            asio::write(sock, asio::buffer(head));
            std::string piece(1 << 16, 'b');
            for (size_t left = size; left > 0;) {
              size_t n = std::min(left, piece.size());
              asio::write(sock, asio::buffer(piece.data(), n));
              left -= n;
            }
          } catch (const std::exception&) {
            // the client gave up on the answer
          }
        }).detach();
      }
    });
  }
  ~BigSite() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port = 0;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Resident memory of a process in KiB.
long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct HostileTest : ::testing::Test {
  TempDir home;
  LocalPort local;
  std::string p() { return std::to_string(local.port); }
};

TEST_F(HostileTest, GarbageAndOversizedMessagesAreSurvivedAndTheClientReconnects) {
  std::atomic<long> peakKiB{0}, baseKiB{0};
  std::atomic<int> clientPID{0};
  ScriptedService service([&](int conn, tcp::socket& sock) {
    websocket::stream<tcp::socket&> ws(sock);
    ws.accept();
    auto text = [&](const std::string& s) {
      ws.text(true);
      ws.write(asio::buffer(s));
    };
    if (conn > 1) {
      text(R"({"type":"connected","public_url":"http://relay.test/back","tunnel_code":"back"})");
      beast::flat_buffer buf;
      for (;;) ws.read(buf);  // until the client leaves
    }
    // Not JSON, not an object, wrong member types, unknown types, messages
    // for streams that do not exist, a connected with nothing in it.
    for (const char* m :
         {"not json at all", "[1,2,3]", "\"connected\"", "{\"type\":7}",
          "{\"type\":\"no such type\"}", "{\"type\":\"tcp_close\",\"stream_id\":\"nope\"}",
          "{\"type\":\"ws_data\",\"stream_id\":\"nope\",\"data\":\"!!\"}",
          "{\"type\":\"tcp_registered\",\"services\":\"x\"}", "{\"type\":\"connected\"}",
          "{\"type\":\"error\"}", "{\"type\":\"subdomain_error\",\"message\":42}",
          "{\"type\":\"ping\"}", "{\"type\":\"error\",\"message\":\"after the garbage\"}"}) {
      text(m);
    }
    ws.binary(true);
    ws.write(asio::buffer(std::string(300, '\xff')));
    // One message far over the client's limit, in pieces, so the client
    // can refuse it before it has all of it. Memory is compared with what
    // the client held before it (a sanitizer build holds far more).
    while (clientPID.load() == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    baseKiB = rssKiB(clientPID.load());
    std::string chunk(1 << 20, 'x');
    ws.binary(false);
    for (int i = 0; i < 16; i++) {
      ws.write_some(i == 15, asio::buffer(chunk));
      if (int pid = clientPID.load()) peakKiB = std::max(peakKiB.load(), rssKiB(pid));
    }
    beast::flat_buffer buf;
    for (;;) ws.read(buf);
  });

  auto c = startClient(home.path, service.server(), {"-p", p()}, 0.01);
  clientPID = c->pid();
  ASSERT_TRUE(c->WaitLine("  [Error] after the garbage")) << c->Output();
  auto lines = c->Lines();
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  // The empty `connected` is taken as the rules say: empty code and URL.
  EXPECT_TRUE(has("  [OK] Tunnel code: ")) << c->Output();
  EXPECT_TRUE(has("  [OK] Proxy URL: ")) << c->Output();
  EXPECT_TRUE(has("  [Error] Unknown error")) << c->Output();
  EXPECT_TRUE(has("  [Subdomain] Registration failed: Unknown error")) << c->Output();

  // The oversized message ends the connection; the next one is good.
  ASSERT_TRUE(c->WaitLine("  [Error] WebSocket read error: ", 20s)) << c->Output();
  ASSERT_TRUE(c->WaitLine("  [OK] Proxy URL: http://relay.test/back", 20s)) << c->Output();
  EXPECT_GT(baseKiB.load(), 0);
#ifndef __SANITIZE_ADDRESS__
  // Refused at the limit: the client never holds the 16 MiB it was sent.
  // Its resident size also keeps the freed read buffers (the heap keeps
  // large buffers on purpose, see base::KeepLargeBuffers): 12 MiB was
  // measured, so the bound is the message itself. (Under AddressSanitizer
  // the quarantine keeps even more resident: not checked there.)
  EXPECT_LT(peakKiB.load() - baseKiB.load(), 16 * 1024)
      << "RSS in KiB before " << baseKiB.load() << ", at most " << peakKiB.load();
#endif
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(), 0) << c->Output();
}

// The WebSocket layer reads a refusal whole, up to 8 MiB (a longer one is
// a failed connection, retried); the client shows its first 512 bytes.
// The service sends one request for a large page and then neither reads
// nor sends anything: the client's writes stall, its keep-alive pings fail,
// and with inbound silence past a minute the second failure gives the
// connection up, well before the two-minute read limit would.
TEST_F(HostileTest, KeepaliveGivesUpAfterTwoStrikesWhenThePathIsDead) {
  BigSite site(256 << 20);
  std::atomic<bool> done{false};
  ScriptedService service(
      [&](int conn, tcp::socket& sock) {
        websocket::stream<tcp::socket&> ws(sock);
        ws.accept();
        ws.text(true);
        std::string m =
            R"({"type":"connected","public_url":"http://relay.test/k","tunnel_code":"k"})";
        ws.write(asio::buffer(m));
        if (conn > 1) {
          beast::flat_buffer buf;
          for (;;) ws.read(buf);
        }
        pelora::wire::Request r;
        r.id = "big";
        r.method = "GET";
        r.url = "/big";
        m.clear();
        pelora::wire::Encode(m, r);
        ws.write(asio::buffer(m));
        while (!done) std::this_thread::sleep_for(20ms);
      },
      4096);
  // Every wait 20 times shorter: pings every 1.25 s, each may take 0.5 s,
  // a minute of silence is 3 s, the read limit 6 s.
  auto c = startClient(home.path, service.server(), {"-p", std::to_string(site.port)}, 0.05);
  auto first = c->WaitLine("  [WS] keepalive ping failed (1/2, last inbound ", 20s);
  ASSERT_TRUE(first) << c->Output();
  auto second = c->WaitLine("  [WS] keepalive ping failed (2/2, last inbound ", 10s);
  ASSERT_TRUE(second) << c->Output();
  std::regex line(
      R"(  \[WS\] keepalive ping failed \([12]/2, last inbound (\d+)s ago\): i/o timeout)");
  std::smatch m;
  for (const std::string* l : {&*first, &*second}) {
    ASSERT_TRUE(std::regex_match(*l, m, line)) << *l;
    EXPECT_GE(std::stoi(m[1]), 60) << *l;
    EXPECT_LT(std::stoi(m[1]), 120) << *l;
  }
  ASSERT_TRUE(c->WaitLine("  [WS] path dead in both directions, forcing reconnect")) << c->Output();
  ASSERT_TRUE(c->WaitLine("[Reconnect] ", 10s)) << c->Output();
  done = true;
  ASSERT_TRUE(c->WaitLine("  [OK] Proxy URL: http://relay.test/k", 20s)) << c->Output();
  // Pings that failed while the last inbound message was under a minute old
  // printed nothing: only the two strikes show.
  EXPECT_EQ(countLines(*c, "keepalive ping failed"), 2) << c->Output();
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(), 0) << c->Output();
}

TEST_F(HostileTest, RefusalWithABodyOfMegabytesIsFatalAndShowsItsStartOnly) {
  constexpr int kBody = 3 << 20;
  for (bool chunked : {false, true}) {
    ScriptedService service([&](int conn, tcp::socket& sock) {
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req);
      std::string head = "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n";
      head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
      asio::write(sock, asio::buffer(head));
      // The first piece names the problem; megabytes of filler follow.
      std::string piece = "  token revoked " + std::string(600, 'r');
      piece += std::string((1 << 20) - piece.size(), 'z');
      for (int i = 0; i < kBody >> 20; i++) {
        if (chunked) {
          std::string size = fmt::format("{:x}\r\n", piece.size());
          asio::write(sock, asio::buffer(size));
        }
        asio::write(sock, asio::buffer(piece));
        if (chunked) asio::write(sock, asio::buffer("\r\n", 2));
        piece.assign(1 << 20, 'z');
      }
      if (chunked) asio::write(sock, asio::buffer("0\r\n\r\n", 5));
    });
    TempDir own;
    auto c = startClient(own.path, service.server(), {"-k", "kvt_revoked", "-p", p()});
    ASSERT_EQ(c->Wait(20s), 1) << c->Output();
    std::string shown = "token revoked " + std::string(600, 'r').substr(0, 512 - 16);
    EXPECT_NE(c->Output().find("  [Fatal] authentication failed (HTTP 401): " + shown +
                               " — not retrying. Check your -k token.\n"),
              std::string::npos)
        << (chunked ? "chunked: " : "sized: ") << c->Output().substr(0, 2000);
  }
}

}  // namespace
