// What kavio-relay does before anyone has proved anything: connections that
// wait for their request, strict request headers, reserved names, the
// limits on free tunnels and failed authentications. Each limit is reached
// from one loopback address while a visitor or client from another one
// still gets through.
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "cmd/kavio-relay/test_peers.h"

namespace {

using namespace relaytest;

// Sends `request` on a new connection from `from` and returns all the relay
// answers until it closes (or 15 s pass).
std::string exchange(int port, const std::string& request, const std::string& from = "127.0.0.9") {
  asio::io_context io;
  auto s = ConnectFrom(io, port, from);
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// Whether the relay has closed (or reset) the connection: a read returns at
// once with the end, rather than timing out.
bool closedByRelay(tcp::socket& s) {
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST(Limits, StrictRequestHeaders) {
  TempDir d;
  Relay relay(d.path);
  struct {
    std::string name, request, status;
  } cases[] = {
      {"two Host headers", "GET /abc/ HTTP/1.1\r\nHost: relay.test\r\nHost: web.relay.test\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a coding other than chunked",
       "POST /kavio-api/subdomain/register HTTP/1.1\r\nHost: relay.test\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 "},
      // Headers the parser itself refuses get an answer too.
      {"two codings",
       "POST /abc/ HTTP/1.1\r\nHost: relay.test\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a bad length", "POST /abc/ HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a length and a coding",
       "POST /abc/ HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a 64 KiB header",
       "GET /abc/ HTTP/1.1\r\nHost: relay.test\r\nX-Big: " + std::string(64 * 1024, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 "},
      // What is well-formed still gets its answer: no tunnel at this code.
      {"a plain request", "GET /abc123/ HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 502 "},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(relay.port, c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.name << ": " << reply.substr(0, 80);
  }
}

TEST(Limits, WaitingConnectionsCannotKeepOthersOut) {
  TempDir d;
  Relay relay(d.path, {"-max-waiting", "6", "-max-waiting-per-address", "3"});
  asio::io_context io;
  // One address holds its three waiting places; its fourth is refused.
  std::vector<tcp::socket> crowd;
  for (int i = 0; i < 3; i++) crowd.push_back(ConnectFrom(io, relay.port, "127.0.0.2"));
  asio::write(crowd[0], asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x")));  // half-sent
  auto extra = ConnectFrom(io, relay.port, "127.0.0.2");
  EXPECT_TRUE(closedByRelay(extra));
  // Others fill the rest; past the cap the oldest waiting one goes first.
  std::vector<tcp::socket> others;
  for (int i = 0; i < 3; i++) others.push_back(ConnectFrom(io, relay.port, "127.0.0.3"));
  auto newest = ConnectFrom(io, relay.port, "127.0.0.4");
  EXPECT_TRUE(closedByRelay(crowd[0]));
  // A visitor and a tunnel client from elsewhere get in meanwhile.
  std::string page =
      exchange(relay.port, "GET /abc123/ HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n",
               "127.0.0.5");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 502 ")) << page.substr(0, 80);
  Peer client(relay.port, "client_id=waiting-1", "relay.test:6639", "127.0.0.6");
  EXPECT_TRUE(client.Next<wire::Connected>());
}

TEST(Limits, ReservedNamesAreNeverRegisteredOrRouted) {
  TempDir d;
  std::string agent = addAgent(d.path, "ops");
  {
    // A free host under the base whose label an agent holds: no start.
    Relay before(d.path);
    auto r =
        curl(before.port, "POST", "/kavio-api/subdomain/register", registerBody("free"), agent);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Child refused({relayBin(), "-listen", "127.0.0.1:0", "-data-dir", d.path, "-domain-base",
                 "relay.test", "-free-host", "free.relay.test"});
  EXPECT_EQ(refused.Wait(15s), 1);
  EXPECT_NE(refused.Output().find("host \"free.relay.test\" is the registered subdomain \"free\""),
            std::string::npos)
      << refused.Output();

  Relay relay(d.path, {"-free-host", "open.relay.test:6639", "-control-host", "tunnel.relay.test",
                       "-reserved-names", "status"});
  for (const char* name : {"www", "api", "admin", "ws", "kavio-api", "localhost", "mail", "open",
                           "tunnel", "status", "STATUS"}) {
    auto r = curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody(name), agent);
    EXPECT_EQ(r.status, 403) << name << ": " << r.body;
    EXPECT_NE(r.body.find("is reserved on this relay"), std::string::npos) << r.body;
  }
  // The control and free hosts' /ws is the control endpoint, whatever is registered.
  for (const char* host : {"open.relay.test:6639", "tunnel.relay.test"}) {
    Peer p(relay.port, "client_id=reserved-1", host);
    auto hello = p.Next<wire::Connected>();
    ASSERT_TRUE(hello) << host;
    EXPECT_EQ(hello->public_url, "http://open.relay.test:6639/" + hello->tunnel_code);
  }
  auto ok = curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody("web"), agent);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(Limits, FreeTunnelsPerAddress) {
  TempDir d;
  Relay relay(d.path, {"-free-per-minute", "3", "-free-live-per-address", "2"});
  Peer a(relay.port, "client_id=free-a", "relay.test:6639", "127.0.0.2");
  Peer b(relay.port, "client_id=free-b", "relay.test:6639", "127.0.0.2");
  auto ha = a.Next<wire::Connected>();
  ASSERT_TRUE(ha);
  ASSERT_TRUE(b.Next<wire::Connected>());
  // A third at once: refused with a reason the client shows.
  Peer c(relay.port, "client_id=free-c", "relay.test:6639", "127.0.0.2");
  ASSERT_TRUE(c.upgraded);
  EXPECT_FALSE(c.Next<wire::Connected>());
  EXPECT_EQ(c.last_close, wire::kCloseTryLater);
  EXPECT_NE(c.last_reason.find("too many free tunnels connected from this address"),
            std::string::npos)
      << c.last_reason;
  // The client of `a` reconnects with its token: that is no new tunnel.
  Peer again(relay.port, "key=" + ha->auth_token + "&client_id=free-a", "relay.test:6639",
             "127.0.0.2");
  auto h2 = again.Next<wire::Connected>();
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->tunnel_code, ha->tunnel_code);
  // Three new ones this minute were all the address may start.
  b.Close();
  Peer d4(relay.port, "client_id=free-d", "relay.test:6639", "127.0.0.2");
  EXPECT_FALSE(d4.Next<wire::Connected>());
  EXPECT_EQ(d4.last_close, wire::kCloseTryLater);
  EXPECT_NE(d4.last_reason.find("too many new free tunnels from this address"), std::string::npos)
      << d4.last_reason;
  // Another address is not held up.
  Peer other(relay.port, "client_id=free-e", "relay.test:6639", "127.0.0.3");
  EXPECT_TRUE(other.Next<wire::Connected>());
}

TEST(Limits, FailedAuthenticationsCannotBeRacedAndRightTokensPass) {
  TempDir d;
  Relay relay(d.path, {"-auth-fail-limit", "5"});
  Peer own(relay.port, "client_id=nat-1", "relay.test:6639", "127.0.0.2");
  auto hello = own.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  own.Close();
  // 20 guesses at once from the same address: only the bucket's 5 are looked at.
  std::vector<std::future<int>> guesses;
  for (int i = 0; i < 20; i++) {
    guesses.push_back(std::async(std::launch::async, [&, i] {
      Peer p(relay.port, "key=kvt_guess" + std::to_string(i) + "&client_id=c", "relay.test:6639",
             "127.0.0.2");
      return static_cast<int>(p.res.result_int());
    }));
  }
  int refused = 0, limited = 0;
  for (auto& g : guesses) {
    int status = g.get();
    refused += status == 401;
    limited += status == 429;
  }
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(limited, 15);
  // Someone behind the same address with a right token still gets in.
  Peer back(relay.port, "key=" + hello->auth_token + "&client_id=nat-1", "relay.test:6639",
            "127.0.0.2");
  EXPECT_TRUE(back.Next<wire::Connected>());
}

}  // namespace
