#pragma once
// Peers for the tunnel client's in-process tests: a scripted tunnel service
// (it sends messages and collects what the client sends) and a scripted
// local service on raw sockets, both on loopback, and a TunnelClient run on
// a thread of its own with a private HOME.
//
// The session's waits run 20 times faster in these tests
// (KAVIO_TEST_TIME_SCALE is set before main).
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/client/client.h"
#include "internal/client/forward.h"
#include "internal/testsupport/testsupport.h"
#include "internal/wire/wire.h"

namespace pelora::client::testpeers {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The session's waits run 20 times faster here: the 20-second keep-alive of
// a silent stream comes after a second.
inline const int kScaled = [] {
  ::setenv("KAVIO_TEST_TIME_SCALE", "0.05", 1);
  return 0;
}();

// ---- the scripted tunnel service ----
class FakeService {
 public:
  FakeService() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeService() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }

  void Send(std::string text) {
    asio::post(io_, [this, text = std::move(text)]() mutable {
      out_.push_back({false, std::move(text)});
      if (!writing_) asio::co_spawn(io_, writeLoop(), asio::detached);
    });
  }
  void Send(const wire::Request& r) {
    std::string s;
    wire::Encode(s, r);
    Send(std::move(s));
  }
  // Ends the tunnel connection without a close frame.
  void Drop() {
    asio::post(io_, [this] {
      if (ws_) beast::get_lowest_layer(*ws_).socket().close();
    });
  }
  // Everything the client sends, in order.
  struct Msg {
    int conn = 0;  // the connection (1, 2, ...) that carried it
    bool binary = false;
    std::string data;
    std::optional<wire::ClientMessage> decoded;  // text messages
  };
  std::optional<Msg> NextAny(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !in_.empty(); })) return std::nullopt;
    Msg m = std::move(in_.front());
    in_.pop_front();
    lastConn = m.conn;
    if (!m.binary) m.decoded = wire::DecodeFromClient(m.data);
    return m;
  }
  // The next JSON message from the client (pong, client_info and binary
  // frames skipped).
  std::optional<wire::ClientMessage> Next(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      auto m = NextAny(limit);
      if (!m) return std::nullopt;
      if (!m->decoded || std::holds_alternative<wire::Pong>(*m->decoded) ||
          std::holds_alternative<wire::ClientInfo>(*m->decoded)) {
        continue;
      }
      return m->decoded;
    }
  }
  void SendBinary(std::string data) {
    asio::post(io_, [this, data = std::move(data)]() mutable {
      out_.push_back({true, std::move(data)});
      if (!writing_) asio::co_spawn(io_, writeLoop(), asio::detached);
    });
  }
  // Waits until the client has opened n connections in all.
  bool WaitConnections(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return connections_ >= n; });
  }

  int port = 0;
  int lastConn = 0;  // the connection (1, 2, ...) of the message Next returned

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
      ws->read_message_max(wire::kMaxMessageBytes);
      auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec) continue;
      ws_ = ws;
      {
        std::lock_guard lock(mu_);
        connections_++;
        cv_.notify_all();
      }
      std::string hello;
      wire::Connected c;
      c.public_url = "http://relay.test/abc";
      c.tunnel_code = "abc";
      wire::Encode(hello, c);
      Send(std::move(hello));
      int n;
      {
        std::lock_guard lock(mu_);
        n = connections_;
      }
      asio::co_spawn(io_, readLoop(ws, n), asio::detached);
    }
  }
  asio::awaitable<void> readLoop(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws,
                                 int conn) {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::lock_guard lock(mu_);
      in_.push_back({conn, ws->got_binary(), beast::buffers_to_string(buf.data()), {}});
      cv_.notify_all();
    }
  }
  asio::awaitable<void> writeLoop() {
    writing_ = true;
    while (!out_.empty() && ws_) {
      auto [binary, t] = std::move(out_.front());
      out_.pop_front();
      auto ws = ws_;
      ws->binary(binary);
      auto [ec, n] = co_await ws->async_write(asio::buffer(t), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    writing_ = false;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::shared_ptr<websocket::stream<beast::tcp_stream>> ws_;
  std::deque<std::pair<bool, std::string>> out_;
  bool writing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> in_;
  int connections_ = 0;
};

// ---- the scripted local HTTP service ----
// Each request's head (and body) is recorded; `answer` writes the reply on
// the raw socket, so a test controls framing, pauses and closes.
class LocalService {
 public:
  struct Req {
    std::string head, body;
  };
  using Answer = std::function<void(int fd, const Req&)>;

  explicit LocalService(Answer a) : answer_(std::move(a)) {
    fd_ = testsupport::ListenLoopback(&port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~LocalService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      ts = std::move(conns_);
    }
    for (auto& t : ts) t.join();
  }
  std::vector<Req> requests() {
    std::lock_guard lock(mu_);
    return reqs_;
  }
  // Waits until a connection has been closed by the client.
  bool WaitPeerClosed(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return peerClosed_ > 0; });
  }

  int port = 0;

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return closed(c, n == 0);
        in.append(buf, n);
      }
      Req r{in.substr(0, end + 4), ""};
      in.erase(0, end + 4);
      size_t len = 0;
      std::string lower = r.head;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto p = lower.find("content-length:"); p != std::string::npos) {
        len = std::stoul(lower.substr(p + 15));
      }
      while (in.size() < len) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return closed(c, n == 0);
        in.append(buf, n);
      }
      r.body = in.substr(0, len);
      in.erase(0, len);
      {
        std::lock_guard lock(mu_);
        reqs_.push_back(r);
      }
      answer_(c, r);
    }
  }
  void closed(int c, bool byPeer) {
    std::lock_guard lock(mu_);
    if (byPeer) peerClosed_++;
    cv_.notify_all();
  }

  Answer answer_;
  int fd_ = -1;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<int> open_;
  std::vector<Req> reqs_;
  int peerClosed_ = 0;
};

inline void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(n);
  }
}

inline std::string reply(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- the client in this process ----
class Client {
 public:
  Client(int servicePort, int localPort, std::string tcpPorts = "") {
    home_ = std::filesystem::temp_directory_path() /
            ("kavio-forward-" + std::to_string(::getpid()) + "-" + std::to_string(servicePort));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    Settings s;
    s.server = "127.0.0.1:" + std::to_string(servicePort);
    s.client_id = "forward-test";
    s.local_host = "127.0.0.1";
    s.local_port = localPort;
    s.tcp_ports = std::move(tcpPorts);
    tc_ = std::make_unique<TunnelClient>(io_, s);
    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { (void)co_await tc_->Run(); }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Client() {
    tc_->Abort();
    thread_.join();
    std::filesystem::remove_all(home_);
  }

 private:
  asio::io_context io_;
  std::unique_ptr<TunnelClient> tc_;
  std::thread thread_;
  std::filesystem::path home_;
};

}  // namespace pelora::client::testpeers
