// Direct access: the parsing by table, and whole attempts against a scripted
// gateway on loopback that answers the SSDP search, serves its description
// and takes SOAP actions the way routers do (refused ports, permanent-only
// leases, another public address, silence).
#include "internal/client/p2p.h"

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/client/test_gateway.h"
#include "internal/testsupport/testsupport.h"

namespace pelora::client::p2p {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

TEST(P2P, AddressesAndDescriptions) {
  struct {
    std::string addr;
    bool usable;
  } v6[] = {{"2001:db8::5", true}, {"fd00::5", false}, {"fc00::1", false}, {"fe80::1", false},
            {"::1", false},        {"::", false},      {"", false},        {"FE80::2", false}};
  for (const auto& c : v6) EXPECT_EQ(UsablePublicIPv6(c.addr), c.usable) << c.addr;

  EXPECT_EQ(SSDPSearch().size(), 133u);
  EXPECT_EQ(MappingDescription("ab12", "kvt_0123456789"), "Tunnel-ab12");
  EXPECT_EQ(MappingDescription("", "kvt_012345"), "Tunnel-kvt_0123");
  EXPECT_EQ(ModeOf(true, true), "dual");
  EXPECT_EQ(ModeOf(false, false), "relay");
  EXPECT_EQ(ModeLabel("upnp"), "UPnP IPv4 direct");

  EXPECT_EQ(FallbackPorts(8080),
            (std::vector<int>{8081, 8079, 8082, 8078, 8083, 8077, 8084, 8076, 8085, 8075,
                              8086, 8074, 8087, 8073, 8088, 8072, 8089, 8071, 8090, 8070}));
  auto top = FallbackPorts(65535);
  EXPECT_EQ(top.size(), 10u);
  EXPECT_EQ(top.front(), 65534);
  EXPECT_EQ(FallbackPorts(2), (std::vector<int>{3, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(P2P, SSDPReplies) {
  struct {
    std::string reply, location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: "
       "http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nlocation:   http://10.0.0.1/d.xml  \r\n", "http://10.0.0.1/d.xml"},
      {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", ""},
      {"garbage \x01\x02 without lines", ""},
      {"LOCATION:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LocationFromReply(c.reply), c.location) << c.reply;
}

TEST(P2P, ControlURLFromTheDescription) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<device>";
  struct {
    std::string name, xml, want;
  } cases[] = {
      {"nested device, empty URL skipped", kDescription, "/ctl/IPConn"},
      {"not XML: the text",
       "junk "
       "<service><serviceType>WANIPConnection</serviceType><controlURL>/x</controlURL></service",
       ""},
      {"broken XML, text fallback",
       "<root><device><service><serviceType>urn:...:WANIPConnection:1</serviceType><controlURL>/t</"
       "controlURL>"
       "</service><unclosed></root>",
       "/t"},
      {"no service", "<root><device><deviceType>x</deviceType></device></root>", ""},
      {"deeply nested: no crash, text only",
       deep + "<service><serviceType>WANIPConnection</serviceType><controlURL>/deep</controlURL></"
              "service>",
       "/deep"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findControlURL(c.xml), c.want) << c.name;

  EXPECT_EQ(ResolveControlURL("http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn"),
            "http://192.168.1.1:5000/ctl/IPConn");
  EXPECT_EQ(ResolveControlURL("http://192.168.1.1/rootDesc.xml", "ctl"),
            "http://192.168.1.1:80/ctl");
  EXPECT_EQ(ResolveControlURL("http://[fd00::1]:49000/d.xml", "/c"), "http://[fd00::1]:49000/c");
  EXPECT_EQ(ResolveControlURL("http://x/d.xml", "http://10.0.0.1:1/abs"), "http://10.0.0.1:1/abs");
  EXPECT_EQ(ResolveControlURL("not a url", "/c"), "");
}

TEST(P2P, SOAPBodiesAndAnswers) {
  EXPECT_EQ(
      SOAPBody("DeletePortMapping",
               {{"NewRemoteHost", ""}, {"NewExternalPort", "80"}, {"NewProtocol", "TCP"}}),
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:DeletePortMapping "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
      "<NewExternalPort>80</NewExternalPort><NewProtocol>TCP</NewProtocol></u:DeletePortMapping></"
      "s:Body>"
      "</s:Envelope>");
  EXPECT_NE(
      SOAPBody("AddPortMapping", {{"NewPortMappingDescription", "a<b&c"}}).find("a&lt;b&amp;c"),
      std::string::npos);
  const std::string fault =
      "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>725</errorCode>"
      "<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError></detail></"
      "s:Fault>"
      "</s:Body></s:Envelope>";
  EXPECT_EQ(SOAPErrorCode(fault), 725);
  EXPECT_EQ(SOAPErrorCode("<errorCode>x1</errorCode>"), std::nullopt);
  EXPECT_EQ(SOAPValue("<u:R><NewExternalIPAddress> 203.0.113.7 </NewExternalIPAddress></u:R>",
                      "NewExternalIPAddress"),
            "203.0.113.7");
}

// The local service, and an attempt with its console lines and report.
struct Attempt {
  explicit Attempt(const Gateway& g, std::chrono::seconds lease = 3600s)
      : service(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = service.local_endpoint().port();
    DirectAccess::Env env;
    env.targets.ipv4Probe = "127.0.0.1:9";
    env.targets.ipv6Probe = "[::1]:9";  // loopback: no public IPv6 here
    env.targets.ssdp = g.ssdp();
    env.lease = lease;
    env.out = [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines += l;
    };
    env.send = [this](const wire::P2pInfo& i) {
      std::lock_guard lock(mu);
      sent.push_back(i);
    };
    direct = std::make_unique<DirectAccess>(std::move(env));
  }
  std::string text() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<wire::P2pInfo> reports() {
    std::lock_guard lock(mu);
    return sent;
  }
  asio::io_context io;
  tcp::acceptor service;
  int port = 0;
  std::mutex mu;
  std::string lines;
  std::vector<wire::P2pInfo> sent;
  std::unique_ptr<DirectAccess> direct;
};

TEST(P2P, UPnPMappingsFallbacksAndCleanUp) {
  struct Case {
    std::string name;
    Gateway::Rules rules;
    int offset;  // the external port's distance from the local one; none when the mapping fails
    std::string lease;
  } cases[] = {
      {"preferred port", {}, 0, "3600"},
      {"taken: the next one up", {.refused = {0}}, 1, "3600"},
      {"taken twice: one down", {.refused = {0, 1}}, -1, "3600"},
      {"permanent leases only", {.permanentOnly = true}, 0, "0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gp = std::make_unique<Gateway>(c.rules);
    auto at = std::make_unique<Attempt>(*gp);
    at->direct->Start(at->port, "203.0.113.7", "ab12", "kvt_key");
    ASSERT_TRUE(testsupport::Eventually([&] { return !at->reports().empty(); }, 15s)) << at->text();
    auto report = at->reports()[0];
    EXPECT_EQ(report.mode, "upnp");
    ASSERT_EQ(report.urls.size(), 1u);
    int external = std::stoi(report.urls[0].url.substr(report.urls[0].url.rfind(':') + 1));
    EXPECT_EQ(external, at->port + c.offset);
    EXPECT_EQ(at->text().find("(fallback port)") != std::string::npos, c.offset != 0);
    EXPECT_EQ(report.urls[0].url, "http://203.0.113.7:" + std::to_string(external));
    EXPECT_EQ(at->direct->mode(), "upnp");
    auto adds = gp->calls();
    const auto& last = adds.back();
    EXPECT_EQ(last.action, "AddPortMapping");
    EXPECT_EQ(last.args.at("NewInternalPort"), std::to_string(at->port));
    EXPECT_EQ(last.args.at("NewInternalClient"), "127.0.0.1");
    EXPECT_EQ(last.args.at("NewPortMappingDescription"), "Tunnel-ab12");
    EXPECT_EQ(last.args.at("NewLeaseDuration"), c.lease);
    EXPECT_NE(at->text().find("  [P2P] No public IPv6 address detected\n"), std::string::npos);
    EXPECT_NE(at->text().find("  [P2P] UPnP port mapping successful!\n"), std::string::npos);

    at->direct->stopP2P();
    EXPECT_EQ(gp->actions().back(), "DeletePortMapping " + std::to_string(external));
    EXPECT_NE(at->text().find("  [P2P] Cleaned up UPnP port mapping\n"), std::string::npos);
    EXPECT_EQ(at->direct->mode(), "relay");
  }
}

TEST(P2P, StaysRelayedWhereAMappingCannotWork) {
  struct Case {
    std::string name;
    Gateway::Rules rules;
    std::string ssdp;  // "" the gateway's
    std::string line;
  } cases[] = {
      {"a second NAT: the router's address is not the one the service saw",
       {.external = "10.64.0.9"},
       "",
       "  [P2P] Router's public address (10.64.0.9) is not 203.0.113.7: another NAT in between, "
       "UPnP skipped\n"},
      {"no router answers",
       {},
       "127.0.0.1:9",
       "  [P2P] UPnP failed (router UPnP not enabled or behind CGNAT)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g(c.rules);
    Attempt at(g);
    if (!c.ssdp.empty()) {
      // Aim the discovery at nobody.
      DirectAccess::Env env;
      env.targets.ipv4Probe = "127.0.0.1:9";
      env.targets.ipv6Probe = "[::1]:9";
      env.targets.ssdp = c.ssdp;
      env.out = [&at](const std::string& l) {
        std::lock_guard lock(at.mu);
        at.lines += l;
      };
      env.send = [&at](const wire::P2pInfo& i) {
        std::lock_guard lock(at.mu);
        at.sent.push_back(i);
      };
      at.direct = std::make_unique<DirectAccess>(std::move(env));
    }
    at.direct->Start(at.port, "203.0.113.7", "ab12", "");
    ASSERT_TRUE(testsupport::Eventually([&] { return !at.reports().empty(); }, 15s)) << at.text();
    EXPECT_EQ(at.reports()[0], (wire::P2pInfo{{}, "relay"}));
    EXPECT_NE(at.text().find(c.line), std::string::npos) << at.text();
    EXPECT_NE(at.text().find("  [Transport] All P2P direct failed, falling back to server relay\n"),
              std::string::npos);
    for (const auto& call : g.calls()) EXPECT_NE(call.action, "AddPortMapping");
  }
}

TEST(P2P, LeaseRenewedAndStopEndsAnAttemptInFlight) {
  {
    Gateway g({});
    Attempt at(g, 2s);
    at.direct->Start(at.port, "203.0.113.7", "ab12", "");
    // Renewed at half the lease while the tunnel is up.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          int adds = 0;
          for (const auto& a : g.actions()) adds += a.starts_with("AddPortMapping");
          return adds >= 2;
        },
        10s))
        << at.text();
    at.direct->stopP2P();
    EXPECT_EQ(g.actions().back(), "DeletePortMapping " + std::to_string(at.port));
  }
  {
    // A router that answers slowly: Stop does not wait for it, and nothing
    // is reported for the ended attempt.
    Gateway g({.delay = 1500ms});
    Attempt at(g);
    at.direct->Start(at.port, "203.0.113.7", "ab12", "");
    ASSERT_TRUE(testsupport::Eventually([&] { return !g.calls().empty(); }, 10s));
    auto t0 = std::chrono::steady_clock::now();
    at.direct->stopP2P();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(at.reports().empty());
    EXPECT_EQ(at.direct->mode(), "relay");
  }
}

}  // namespace
}  // namespace pelora::client::p2p
