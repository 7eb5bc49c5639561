// Direct access end to end on loopback: the real kavio-client with --p2p
// maps its port on a scripted router, reports it, the real kavio-relay
// reaches it and sends page loads there; the mapping is deleted when the
// tunnel drops and when the client stops.
#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cmd/client/test_helpers.h"
#include "internal/base/text.h"
#include "internal/client/test_gateway.h"

namespace {

using namespace kaviotest;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using pelora::client::p2p::Gateway;

// The local web site: answers every request with its path.
class Site {
 public:
  Site() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Site() {
    io_.stop();
    thread_.join();
  }
  int port = 0;

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<boost::beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      http::async_read(*sock, *buf, *req, [sock, buf, req](boost::system::error_code ec, size_t) {
        if (ec) return;
        auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
        res->body() = "direct site " + std::string(req->target());
        res->keep_alive(false);
        res->prepare_payload();
        http::async_write(*sock, *res, [sock, res](boost::system::error_code, size_t) {});
      });
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::vector<std::string> Deletes(Gateway& g) {
  std::vector<std::string> out;
  for (const auto& a : g.actions())
    if (a.starts_with("DeletePortMapping")) out.push_back(a);
  return out;
}

TEST(P2PChain, MappedReportedRedirectedAndCleanedUp) {
  TempDir data, home;
  auto relay = std::make_unique<Relay>(data.path);
  Gateway gateway({.external = "127.0.0.1"});  // the address the relay sees the client at
  Site site;
  const std::vector<std::string> env = {
      "KAVIO_SSDP_ADDR=" + gateway.ssdp(), "KAVIO_P2P_IPV4_PROBE=127.0.0.1:9",
      "KAVIO_P2P_IPV6_PROBE=[::1]:9", "KAVIO_P2P_IPV6_TEST=[::1]:9"};
  auto client =
      startClient(home.path, relay->server(), {"-p", std::to_string(site.port), "--p2p"}, 0, env);
  auto codeLine = client->WaitLine("[OK] Tunnel code: ");
  ASSERT_TRUE(codeLine) << client->Output();
  const std::string code(pelora::base::TrimSpace(codeLine->substr(codeLine->find(": ") + 2)));
  ASSERT_TRUE(client->WaitLine("  [P2P] UPnP port mapping successful!", 20s)) << client->Output();
  EXPECT_TRUE(client->WaitLine(
      "  [Transport] Channel: UPnP IPv4 direct (auto fallback to server relay on P2P failure)"));
  const std::string direct = "http://127.0.0.1:" + std::to_string(site.port);
  EXPECT_TRUE(client->WaitLine("  [P2P] Direct address: " + direct));
  auto adds = gateway.calls();
  ASSERT_FALSE(adds.empty());
  EXPECT_EQ(adds.back().args["NewPortMappingDescription"], "Tunnel-" + code);
  EXPECT_EQ(adds.back().args["NewLeaseDuration"], "3600");

  // Once the relay has reached it, a page load goes there, path and query kept.
  pelora::testsupport::HttpResponse r;
  ASSERT_TRUE(pelora::testsupport::Eventually(
      [&] {
        r = pelora::testsupport::HttpDo(relay->port, "GET", "/" + code + "/desk/?x=1", "",
                                        {{"Host", "relay.test:6639"}});
        return r.status == 302;
      },
      10s))
      << r.status << " " << r.body;
  EXPECT_EQ(r.header("location"), direct + "/desk/?x=1");
  auto there = pelora::testsupport::HttpDo(site.port, "GET", "/desk/?x=1");
  EXPECT_EQ(there.body, "direct site /desk/?x=1");

  // The tunnel drops: the mapping goes with it.
  const int relayPort = relay->port;
  relay.reset();
  ASSERT_TRUE(pelora::testsupport::Eventually([&] { return Deletes(gateway).size() == 1; }, 10s))
      << client->Output();
  EXPECT_EQ(Deletes(gateway)[0], "DeletePortMapping " + std::to_string(site.port));
  EXPECT_TRUE(client->WaitLine("  [P2P] Cleaned up UPnP port mapping"));

  // Back again, mapped again; Ctrl-C deletes it before the client ends.
  relay = std::make_unique<Relay>(data.path, relayPort);
  ASSERT_TRUE(pelora::testsupport::Eventually(
      [&] { return countLines(*client, "  [P2P] UPnP port mapping successful!") == 2; }, 30s))
      << client->Output();
  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(15s), 0) << client->Output();
  EXPECT_EQ(Deletes(gateway).size(), 2u);
}

}  // namespace
