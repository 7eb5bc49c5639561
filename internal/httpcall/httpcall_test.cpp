// The exchange against a one-request server on loopback that answers with
// fixed bytes (or not at all) and keeps what it was sent.
#include "internal/httpcall/httpcall.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testsupport/testsupport.h"

namespace pelora::httpcall {
namespace {
using namespace std::chrono_literals;

class OneShot {
 public:
  explicit OneShot(std::string reply) : reply_(std::move(reply)) {
    fd_ = testsupport::ListenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShot() { got(); }
  // What was sent; call once the exchange is over (its socket closed).
  std::string got() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // ends an accept that never got a connection
      thread_.join();
      ::close(fd_);
    }
    return got_;
  }
  std::string url(std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_);
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    for (;;) {  // the headers, then the body by its Content-Length
      size_t end = got_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = got_.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(got_.substr(cl + 16));
        if (got_.size() >= end + 4 + len) break;
      }
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, size_t(n));
    }
    if (!reply_.empty()) (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }  // until the caller closes its end
    ::close(c);
  }

  std::string reply_, got_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

TEST(HttpCall, RequestsAndReplies) {
  const std::string ok = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
  const std::string bigHead =
      "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  struct {
    const char* name;
    std::string reply;
    std::string method, path, body;
    Limits limits;
    std::string wantError;  // empty: status 201 and "hi"
    std::vector<std::string> wantSent;
  } cases[] = {
      {"post",
       ok,
       "POST",
       "/a?b=1",
       "body",
       {},
       "",
       {"POST /a?b=1 HTTP/1.1\r\n", "Host: 127.0.0.1:", "X-Probe: 1\r\n", "Content-Length: 4\r\n",
        "\r\n\r\nbody"}},
      {"get has no length", ok, "GET", "", "", {}, "", {"GET / HTTP/1.1\r\n"}},
      {"reply over the body limit",
       ok,
       "GET",
       "/",
       "",
       {.maxBody = 1},
       "reply larger than 1 bytes"},
      {"headers over their limit", bigHead, "GET", "/", "", {.maxHeader = 16 * 1024}, "header"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot server(c.reply);
    Request req{c.method, server.url() + c.path, {{"X-Probe", "1"}}, c.body};
    auto r = Call(req, c.limits, Clock::now() + 10s);
    std::string sent = server.got();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 201);
      EXPECT_EQ(r->body, "hi");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.wantError), std::string::npos) << r.error().message();
    }
    for (const auto& want : c.wantSent) EXPECT_NE(sent.find(want), std::string::npos) << sent;
    if (c.method == "GET") {
      EXPECT_EQ(sent.find("Content-Length"), std::string::npos) << sent;
    }
  }
}

TEST(HttpCall, AddressesOnlyAndDeadlines) {
  // Without name look-ups a name fails before any connection is made.
  {
    OneShot server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    auto r =
        Call({.url = server.url("localhost") + "/"}, {.lookUpNames = false}, Clock::now() + 5s);
    EXPECT_FALSE(r);
    EXPECT_EQ(server.got(), "");
  }
  // A peer that never answers: the coroutine's deadline ends it through the
  // socket, the blocking call's by its own clock.
  OneShot silent("");
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, Exchange({.url = silent.url()}, {}, Clock::now() + 200ms),
                                    boost::asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The socket was closed due to a timeout");
  EXPECT_EQ(Call({.url = silent.url()}, {}, Clock::now() + 200ms).error().message(), "timed out");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(Call({.url = silent.url()}, {}, Clock::now() + 5s, stop.get_token()).error().message(),
            "cancelled");
}

}  // namespace
}  // namespace pelora::httpcall
