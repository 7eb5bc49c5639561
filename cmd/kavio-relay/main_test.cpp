// The real kavio-relay program on loopback, against scripted WebSocket peers
// (Beast clients that speak exactly what the tunnel client speaks) and curl,
// which is also the visitor of the tunnels.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "cmd/kavio-relay/test_peers.h"

namespace {

using namespace relaytest;

// curl as a visitor of the relay, started at once so that a Peer can answer
// while it waits. The host maps to the relay with --resolve; the body lands
// in a file byte for byte, and so do the headers.
class Visitor {
 public:
  Visitor(int port, const std::string& host, const std::string& target,
          std::vector<std::string> extra = {}) {
    std::string p = std::to_string(port);
    std::vector<std::string> args = {"/usr/bin/curl",
                                     "-sS",
                                     "--max-time",
                                     "30",
                                     "--resolve",
                                     host + ":" + p + ":127.0.0.1",
                                     "-D",
                                     dir_.path + "/headers",
                                     "-o",
                                     dir_.path + "/body",
                                     "-w",
                                     "status=%{http_code}\n"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://" + host + ":" + p + target);
    curl_ = std::make_unique<Child>(args);
  }

  struct Result {
    std::optional<int> exit;  // curl's exit status
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // the last reply's; lower-case names
    std::string body, output;
    std::vector<std::string> all(const std::string& name) const {
      std::vector<std::string> out;
      for (const auto& [k, v] : headers) {
        if (k == name) out.push_back(v);
      }
      return out;
    }
    std::string header(const std::string& name) const {
      auto v = all(name);
      return v.empty() ? "" : v.front();
    }
  };

  Result Finish() {
    Result r;
    r.exit = curl_->Wait(40s);
    r.output = curl_->Output();
    if (size_t at = r.output.rfind("status="); at != std::string::npos) {
      r.status = std::atoi(r.output.c_str() + at + 7);
    }
    r.body = readFile(dir_.path + "/body");
    std::string head = readFile(dir_.path + "/headers");
    size_t last = head.rfind("HTTP/");  // after a 100 Continue, the real reply
    std::istringstream lines(last == std::string::npos ? "" : head.substr(last));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
    }
    return r;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> curl_;
};

TEST(Relay, FreeTunnelKeepsItsCodeWhileTokenAndClientMatch) {
  TempDir d;
  Relay relay(d.path);
  Peer first(relay.port, "client_id=client-1");
  ASSERT_TRUE(first.upgraded);
  auto c1 = first.Next<wire::Connected>();
  ASSERT_TRUE(c1);
  EXPECT_FALSE(c1->subdomain_only);
  EXPECT_EQ(c1->client_ip, "127.0.0.1");
  EXPECT_FALSE(c1->tunnel_code.empty());
  EXPECT_EQ(c1->public_url, "http://relay.test:6639/" + c1->tunnel_code);
  EXPECT_TRUE(c1->auth_token.starts_with("kvf_")) << c1->auth_token;
  // Valid for 24 hours from now.
  std::tm tm{};
  ASSERT_TRUE(strptime(c1->expires_at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << c1->expires_at;
  long left = static_cast<long>(timegm(&tm) - std::time(nullptr));
  EXPECT_GT(left, 24 * 3600 - 60);
  EXPECT_LE(left, 24 * 3600);
  first.Close();

  // The client reconnects with its token: the same code, no new token.
  Peer again(relay.port, "key=" + c1->auth_token + "&client_id=client-1");
  auto c2 = again.Next<wire::Connected>();
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->tunnel_code, c1->tunnel_code);
  EXPECT_EQ(c2->expires_at, c1->expires_at);
  EXPECT_EQ(c2->auth_token, "");
  again.Close();

  // The token with another client id is refused; a client id alone gets a new code.
  Peer thief(relay.port, "key=" + c1->auth_token + "&client_id=client-2");
  EXPECT_FALSE(thief.upgraded);
  EXPECT_EQ(thief.res.result_int(), 403);
  Peer fresh(relay.port, "client_id=client-1");
  auto c3 = fresh.Next<wire::Connected>();
  ASSERT_TRUE(c3);
  EXPECT_NE(c3->tunnel_code, c1->tunnel_code);
  EXPECT_NE(c3->auth_token, c1->auth_token);
}

TEST(Relay, RefusedHandshakesSayWhy) {
  TempDir d;
  std::string agent = addAgent(d.path, "ops");
  Relay relay(d.path);
  struct {
    std::string query;
    int status;
    std::string reason;
  } cases[] = {
      {"key=kvt_nonsense&client_id=c1", 401, "invalid tunnel token"},
      {"", 401, "a key or a client_id is required"},
      {"client_id=" + std::string(200, 'x'), 403, "invalid client_id"},
      {"client_id=bad%20id", 403, "invalid client_id"},
      {"key=" + agent + "&client_id=c1", 403, "agent tokens are for the management API"},
  };
  for (const auto& c : cases) {
    Peer p(relay.port, c.query);
    EXPECT_FALSE(p.upgraded) << c.query;
    EXPECT_EQ(p.res.result_int(), c.status) << c.query;
    EXPECT_TRUE(p.res.body().starts_with(c.reason)) << c.query << ": " << p.res.body();
    EXPECT_LE(p.res.body().size(), 512u);
  }
}

TEST(Relay, ManyFailedAuthenticationsAre429) {
  TempDir d;
  Relay relay(d.path, {"-auth-fail-limit", "3"});
  for (int i = 0; i < 3; i++) {
    Peer p(relay.port, "key=kvt_guess" + std::to_string(i) + "&client_id=c");
    EXPECT_EQ(p.res.result_int(), 401) << i;
  }
  Peer blocked(relay.port, "key=kvt_guess9&client_id=c");
  EXPECT_EQ(blocked.res.result_int(), 429);
  // The same address is refused on the management API too.
  EXPECT_EQ(
      curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody("x"), "kva_x").status,
      429);
}

TEST(Relay, SameClientReplacesOtherClientStandsBy) {
  TempDir d;
  // Pong frames are seen while a message is read: the relay's frequent
  // pings are those messages.
  Relay relay(d.path, {"-ping-interval", "100ms"});
  Peer seed(relay.port, "client_id=c1");
  auto hello = seed.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string token = hello->auth_token;
  seed.Close();

  Peer a(relay.port, "key=" + token + "&client_id=c1");
  ASSERT_TRUE(a.Next<wire::Connected>());
  Peer b(relay.port, "key=" + token + "&client_id=c1");
  ASSERT_TRUE(b.Next<wire::Connected>());
  EXPECT_EQ(a.CloseCode(), wire::kCloseReplaced);

  Peer other(relay.port, "key=" + token + "&client_id=c2");
  EXPECT_EQ(other.res.result_int(), 403);  // a free token is bound to its client

  // A subdomain token shared by two clients: the second stands by.
  std::string agent = addAgent(d.path, "ops");
  auto reg = curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody("web"), agent);
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string subToken(subdomainOf(reg).at("token").as_string());
  Peer holder(relay.port, "key=" + subToken + "&client_id=pc-1");
  auto sc = holder.Next<wire::Connected>();
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->subdomain_only);
  EXPECT_EQ(sc->subdomain, "web");
  EXPECT_EQ(sc->subdomain_url, "http://web.relay.test");
  Peer newcomer(relay.port, "key=" + subToken + "&client_id=pc-2");
  ASSERT_TRUE(newcomer.upgraded);
  EXPECT_FALSE(newcomer.Next<wire::Connected>());
  EXPECT_EQ(newcomer.last_close, wire::kCloseOccupied);

  // The holder is untouched: its ping frames are answered.
  holder.Ping("ka");
  ASSERT_TRUE(holder.AwaitPong("ka"));
  holder.Send("{\"type\":\"pong\"}\n");
  auto online =
      curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody("web"), agent);
  EXPECT_EQ(subdomainOf(online).at("online"), true);
  holder.Ping("ka2");
  ASSERT_TRUE(holder.AwaitPong("ka2"));
  EXPECT_EQ(holder.pongs, (std::vector<std::string>{"ka", "ka2"}));
}

TEST(Relay, SilenceEndsWith4008AndTrafficKeepsATunnel) {
  TempDir d;
  Relay relay(d.path, {"-silence-limit", "1s", "-ping-interval", "200ms"});
  Peer quiet(relay.port, "client_id=quiet");
  ASSERT_TRUE(quiet.Next<wire::Connected>());
  // The relay pings; a client that never answers is closed for silence.
  EXPECT_TRUE(quiet.Next<wire::Ping>());
  EXPECT_EQ(quiet.CloseCode(), wire::kCloseHeartbeat);

  // A client that answers every ping outlives the limit several times over.
  Peer lively(relay.port, "client_id=lively");
  ASSERT_TRUE(lively.Next<wire::Connected>());
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(lively.Next<wire::Ping>()) << "closed with " << lively.last_close << " at " << i;
    lively.Send("{\"type\":\"pong\"}\n");
  }
}

TEST(Relay, BadInputNeverReachesOthersOrCrashes) {
  TempDir d;
  Relay relay(d.path, {"-ping-interval", "100ms"});
  Peer victim(relay.port, "client_id=victim");
  ASSERT_TRUE(victim.Next<wire::Connected>());

  Peer bad(relay.port, "client_id=bad");
  ASSERT_TRUE(bad.Next<wire::Connected>());
  for (const char* t : {"not json", "[1,2]", "{}", R"({"type":5})", R"({"type":"nope"})",
                        R"({"type":"client_info","local_port":{"x":1},"local_host":7})",
                        R"({"type":"response","id":"x","status_code":"200","body":"@@@"})",
                        R"({"type":"p2p_info","urls":"none"})"}) {
    bad.Send(t);
  }
  bad.SendBinary(std::string(1, '\x05'));
  bad.SendBinary(
      std::string("\x03"
                  "abcpayload",
                  11));
  bad.Ping("still");
  ASSERT_TRUE(bad.AwaitPong("still"));
  bad.Send("{\"type\":\"pong\"}\n");
  // Still served after all of it.
  Peer check(relay.port, "client_id=bad2");
  ASSERT_TRUE(check.Next<wire::Connected>());

  // A message above the stated limit ends that connection with 1009 only.
  bad.SendOversized(wire::kMaxMessageBytes);
  EXPECT_EQ(bad.CloseCode(), wire::kCloseTooBig);
  // A text message that is not UTF-8 breaks the WebSocket rules: 1007.
  Peer garbled(relay.port, "client_id=garbled");
  ASSERT_TRUE(garbled.Next<wire::Connected>());
  garbled.Send("\xff\xfe");
  EXPECT_EQ(garbled.CloseCode(), 1007);
  victim.Ping("ok");
  EXPECT_TRUE(victim.AwaitPong("ok"));
}

TEST(Relay, OrderlyStopClosesEveryTunnelWith1001) {
  TempDir d;
  Relay relay(d.path);
  Peer a(relay.port, "client_id=a");
  Peer b(relay.port, "client_id=b");
  ASSERT_TRUE(a.Next<wire::Connected>());
  ASSERT_TRUE(b.Next<wire::Connected>());
  relay.child->Signal(SIGTERM);
  EXPECT_EQ(a.CloseCode(), wire::kCloseGoingAway);
  EXPECT_EQ(b.CloseCode(), wire::kCloseGoingAway);
  EXPECT_EQ(relay.child->Wait(15s), 0);
  EXPECT_TRUE(relay.child->WaitLine("kavio-relay stopped", 1s));
}

TEST(Relay, ManagementAPIWithCurl) {
  TempDir d;
  std::string alice = addAgent(d.path, "alice");
  std::string bob = addAgent(d.path, "bob");
  Relay relay(d.path);
  const std::string path = "/kavio-api/subdomain/register";

  auto r1 = curl(relay.port, "POST", path, registerBody("my-pc"), alice);
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto sub = subdomainOf(r1);
  EXPECT_EQ(sub.at("subdomain"), "my-pc");
  EXPECT_EQ(sub.at("domain_base"), "relay.test");
  EXPECT_EQ(sub.at("domain_url"), "my-pc.relay.test");
  EXPECT_EQ(sub.at("status"), "active");
  EXPECT_EQ(sub.at("online"), false);
  EXPECT_TRUE(sub.at("token").as_string().starts_with("kvt_"));
  EXPECT_TRUE(sub.at("id").as_string().starts_with("sd_"));
  EXPECT_EQ(r1.body.find(' '), std::string::npos);  // compact, keys sorted
  EXPECT_LT(r1.body.find("\"domain_base\""), r1.body.find("\"domain_url\""));

  // Again by the same agent (a server restarting): same id and token.
  auto r2 = curl(relay.port, "POST", path, registerBody("my-pc"), alice);
  ASSERT_EQ(r2.status, 200);
  EXPECT_EQ(subdomainOf(r2).at("token"), sub.at("token"));
  EXPECT_EQ(subdomainOf(r2).at("id"), sub.at("id"));

  struct {
    std::string method, body, bearer;
    int status;
    std::string error;
  } cases[] = {
      {"POST", registerBody("my-pc"), bob, 409, "subdomain \"my-pc\" is already taken"},
      {"POST", registerBody("other"), "", 401, "missing agent token"},
      {"POST", registerBody("other"), "kva_unknown", 401, "unknown agent token"},
      {"POST", registerBody("-bad-"), bob, 400, "subdomain \"-bad-\" is not a DNS label"},
      {"POST", registerBody("a.b"), bob, 400, "subdomain \"a.b\" is not a DNS label"},
      {"POST", registerBody(std::string(64, 'a')), bob, 400, "is not a DNS label"},
      {"POST", "{\"name\":5}", bob, 400, "the body must be a JSON object"},
      {"POST", "not json", bob, 400, "the body must be a JSON object"},
      {"POST", "[]", bob, 400, "the body must be a JSON object"},
      {"POST", R"({"name":"x","domain_base":"elsewhere.test"})", bob, 400,
       "domain base \"elsewhere.test\" is not served here"},
      {"POST", std::string(20000, '{'), bob, 413, "request body too large"},
      {"GET", "", bob, 405, "use POST"},
  };
  for (const auto& c : cases) {
    auto r = curl(relay.port, c.method, path, c.body, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 60);
    auto v = json::parse(r.body);
    ASSERT_TRUE(v.is_object()) << r.body;
    std::string err(v.as_object().at("error").as_string());
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // Upper-case names are the same DNS name.
  auto r3 = curl(relay.port, "POST", path, registerBody("Bob-Box"), bob);
  ASSERT_EQ(r3.status, 200) << r3.body;
  EXPECT_EQ(subdomainOf(r3).at("subdomain"), "bob-box");
  EXPECT_NE(subdomainOf(r3).at("token"), sub.at("token"));
}

TEST(Relay, StateSurvivesARestart) {
  TempDir d;
  std::string agent = addAgent(d.path, "ops");
  std::string freeToken, code, subToken;
  {
    Relay relay(d.path);
    Peer p(relay.port, "client_id=keeper");
    auto c = p.Next<wire::Connected>();
    ASSERT_TRUE(c);
    freeToken = c->auth_token;
    code = c->tunnel_code;
    auto reg =
        curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody("kept"), agent);
    ASSERT_EQ(reg.status, 200);
    subToken = subdomainOf(reg).at("token").as_string();
    p.Close();
    EXPECT_EQ(relay.Stop(), 0);
  }
  Relay relay(d.path);
  Peer p(relay.port, "key=" + freeToken + "&client_id=keeper");
  auto c = p.Next<wire::Connected>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tunnel_code, code);
  Peer s(relay.port, "key=" + subToken + "&client_id=pc");
  auto sc = s.Next<wire::Connected>();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->subdomain, "kept");
  auto again =
      curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody("kept"), agent);
  EXPECT_EQ(std::string(subdomainOf(again).at("token").as_string()), subToken);

  // The operator's list shows the agent and its subdomain, never a token.
  Child list({relayBin(), "-data-dir", d.path, "agent", "list"});
  EXPECT_EQ(list.Wait(15s), 0);
  EXPECT_TRUE(std::regex_search(list.Output(), std::regex("ops +\\S+ +1")));
  EXPECT_EQ(list.Output().find("kva_"), std::string::npos);
  // Revoked: the agent's token no longer registers.
  Child revoke({relayBin(), "-data-dir", d.path, "agent", "revoke", "ops"});
  EXPECT_EQ(revoke.Wait(15s), 0) << revoke.Output();
  EXPECT_EQ(
      curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody("kept"), agent).status,
      401);
}

// The TLS listener serves the same routes; curl checks the certificate.
TEST(Relay, TLSListenerServesTheSameRoutes) {
  TempDir d;
  std::string cert = d.path + "/cert.pem", key = d.path + "/key.pem";
  Child gen({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
             "-subj", "/CN=relay.test", "-addext",
             "subjectAltName=DNS:relay.test,DNS:*.relay.test"});
  ASSERT_EQ(gen.Wait(30s), 0) << gen.Output();
  std::string agent = addAgent(d.path + "/data", "ops");
  Relay relay(d.path + "/data", {"-tls-listen", "127.0.0.1:0", "-tls-cert", cert, "-tls-key", key});
  ASSERT_NE(relay.tlsPort, 0) << relay.child->Output();
  std::string p = std::to_string(relay.tlsPort);
  Child c({"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", cert, "--resolve",
           "relay.test:" + p + ":127.0.0.1", "-H", "Authorization: Bearer " + agent,
           "--data-binary", registerBody("secure"), "-w", "\n@@%{http_code}",
           "https://relay.test:" + p + "/kavio-api/subdomain/register"});
  ASSERT_EQ(c.Wait(15s), 0) << c.Output();
  EXPECT_NE(c.Output().find("@@200"), std::string::npos) << c.Output();
  EXPECT_NE(c.Output().find("\"domain_url\":\"secure.relay.test\""), std::string::npos);

  // A visitor over TLS: the tunnel's client learns the scheme.
  Peer peer(relay.port, "client_id=tls-1");
  auto hello = peer.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  Child visitor({"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert", cert, "--resolve",
                 "relay.test:" + p + ":127.0.0.1",
                 "https://relay.test:" + p + "/" + hello->tunnel_code + "/secret"});
  auto req = peer.Next<wire::Request>();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, "/secret");
  EXPECT_EQ(req->headers["X-Forwarded-Proto"], "https");
  peer.Reply(wire::Response{req->id, 200, {}, "over TLS"});
  EXPECT_EQ(visitor.Wait(15s), 0) << visitor.Output();
  EXPECT_EQ(visitor.Output(), "over TLS\n");
}

TEST(Relay, StartUpErrorsAndHelp) {
  TempDir d;
  {
    std::ofstream(d.path + "/relay.db") << std::string(8192, 'z');
    Child c({relayBin(), "-listen", "127.0.0.1:0", "-data-dir", d.path});
    EXPECT_EQ(c.Wait(15s), 1);
    EXPECT_TRUE(c.WaitLine("file is not a database", 1s)) << c.Output();
  }
  for (const char* opt : {"-silence-limit", "-reply-timeout", "-stream-idle-limit",
                          "-tcp-port-range", "-tunnel-body-budget", "-body-budget"}) {
    Child c({relayBin(), opt, "soon"});
    EXPECT_EQ(c.Wait(15s), 2) << opt;
  }
  {
    Child c({relayBin(), "-h"});
    EXPECT_EQ(c.Wait(15s), 0);
    std::string out = c.Output();
    for (const char* opt :
         {"-listen",          "-tls-listen",     "-tls-cert",      "-tls-key",
          "-free-host",       "-domain-base",    "-public-scheme", "-data-dir",
          "-silence-limit",   "-ping-interval",  "-reply-timeout", "-stream-idle-limit",
          "-tcp-entry",       "-tcp-port-range", "-tcp-tls-cert",  "-tcp-tls-key",
          "-auth-fail-limit", "-threads",        "-verbose",       "-tunnel-body-budget",
          "-body-budget"}) {
      EXPECT_NE(out.find(opt), std::string::npos) << opt;
    }
  }
}

// ---- visitors ----

wire::ResponseChunk chunkOf(const std::string& id, std::string bytes, int64_t offset) {
  wire::ResponseChunk c;
  c.id = id;
  c.chunk = std::move(bytes);
  c.offset = offset;
  return c;
}

wire::ResponseStart startOf(const std::string& id, int64_t total, bool streaming = false) {
  wire::ResponseStart st;
  st.id = id;
  st.status_code = 200;
  st.total_size = total;
  st.streaming = streaming;
  return st;
}

TEST(Visitors, RequestsReachTheTunnelByPathCodeAndBySubdomain) {
  TempDir d;
  std::string agent = addAgent(d.path, "ops");
  Relay relay(d.path);
  const std::string port = std::to_string(relay.port);
  Peer free(relay.port, "client_id=free-1");
  auto hello = free.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string code = hello->tunnel_code;

  Visitor post(
      relay.port, "relay.test", "/" + code + "/api/items?q=1&r=%20",
      {"--data-binary", "hello body", "-H", "Content-Type: text/plain", "-H", "Cookie: a=1", "-H",
       "Cookie: b=2", "-H", "X-Forwarded-For: 10.9.8.7", "-H", "X-Forwarded-Host: evil.test", "-H",
       "Keep-Alive: 5", "-H", "Proxy-Authorization: Basic eA=="});
  auto req = free.Next<wire::Request>();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "/api/items?q=1&r=%20");
  EXPECT_EQ(req->routing_mode, "relay");
  EXPECT_EQ(req->body, "hello body");
  const wire::Headers& h = req->headers;
  EXPECT_EQ(h.at("Content-Type"), "text/plain");
  EXPECT_EQ(h.at("Cookie"), "a=1; b=2");
  EXPECT_EQ(h.at("X-Forwarded-For"), "10.9.8.7, 127.0.0.1");
  EXPECT_EQ(h.at("X-Forwarded-Proto"), "http");
  EXPECT_EQ(h.at("X-Forwarded-Host"), "relay.test:" + port);
  EXPECT_TRUE(h.contains("User-Agent"));
  for (const char* gone : {"Keep-Alive", "Proxy-Authorization", "Connection"}) {
    EXPECT_FALSE(h.contains(gone)) << gone;
  }
  free.Reply(wire::Response{req->id, 201, {{"X-App", "1"}}, "created"});
  auto got = post.Finish();
  EXPECT_EQ(got.exit, 0) << got.output;
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "created");
  EXPECT_EQ(got.header("x-app"), "1");

  // Two requests on one visitor connection, each with its own id.
  std::string base = "http://relay.test:" + port + "/" + code;
  Child two({"/usr/bin/curl", "-sS", "--max-time", "30", "--resolve",
             "relay.test:" + port + ":127.0.0.1", "-o", "/dev/null", "-o", "/dev/null", "-w",
             "status=%{http_code} new connections=%{num_connects}\n", base + "/one",
             base + "/two"});
  auto r1 = free.Next<wire::Request>();
  ASSERT_TRUE(r1);
  free.Reply(wire::Response{r1->id, 200, {}, "1"});
  auto r2 = free.Next<wire::Request>();
  ASSERT_TRUE(r2);
  free.Reply(wire::Response{r2->id, 200, {}, "2"});
  EXPECT_EQ(two.Wait(40s), 0);
  EXPECT_NE(r1->id, r2->id);
  EXPECT_NE(r1->id, req->id);
  EXPECT_EQ(r2->url, "/two");
  EXPECT_TRUE(two.WaitLine("status=200 new connections=1", 1s)) << two.Output();
  EXPECT_TRUE(two.WaitLine("status=200 new connections=0", 1s)) << two.Output();

  // The code alone is sent to its folder, query and all.
  Visitor bare(relay.port, "relay.test", "/" + code + "?x=1");
  auto moved = bare.Finish();
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("location"), "/" + code + "/?x=1");

  // A registered subdomain by Host: the URL untouched, its /ws included.
  auto reg = curl(relay.port, "POST", "/kavio-api/subdomain/register", registerBody("web"), agent);
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string token(subdomainOf(reg).at("token").as_string());
  Peer sub(relay.port, "key=" + token + "&client_id=pc-1");
  ASSERT_TRUE(sub.Next<wire::Connected>());
  Visitor byHost(relay.port, "web.relay.test", "/ws?x=1");
  auto sreq = sub.Next<wire::Request>();
  ASSERT_TRUE(sreq);
  EXPECT_EQ(sreq->method, "GET");
  EXPECT_EQ(sreq->url, "/ws?x=1");
  EXPECT_EQ(sreq->routing_mode, "subdomain");
  EXPECT_EQ(sreq->headers.at("X-Forwarded-Host"), "web.relay.test:" + port);
  sub.Reply(wire::Response{sreq->id, 200, {}, "from the subdomain"});
  EXPECT_EQ(byHost.Finish().body, "from the subdomain");
}

TEST(Visitors, CompleteAndChunkedRepliesArriveWhole) {
  TempDir d;
  Relay relay(d.path);
  Peer p(relay.port, "client_id=c1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string at = "/" + hello->tunnel_code;

  // One `response`: the relay's own length; the client's framing headers
  // dropped; joined cookies split again (one has an Expires date).
  Visitor page(relay.port, "relay.test", at + "/page");
  auto req = p.Next<wire::Request>();
  ASSERT_TRUE(req);
  p.Reply(wire::Response{
      req->id,
      200,
      {{"Content-Length", "999"},
       {"Connection", "close"},
       {"Content-Type", "text/html"},
       {"Set-Cookie", "a=1; Path=/, b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly"}},
      "<p>hi</p>"});
  auto got = page.Finish();
  EXPECT_EQ(got.exit, 0) << got.output;
  EXPECT_EQ(got.body, "<p>hi</p>");
  EXPECT_EQ(got.header("content-length"), "9");
  EXPECT_EQ(got.header("content-type"), "text/html");
  EXPECT_EQ(got.header("connection"), "");
  EXPECT_EQ(got.all("set-cookie"),
            (std::vector<std::string>{"a=1; Path=/",
                                      "b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly"}));

  // HEAD: the length the body would have, and no body.
  Visitor head(relay.port, "relay.test", at + "/file", {"--head"});
  auto hreq = p.Next<wire::Request>();
  ASSERT_TRUE(hreq);
  EXPECT_EQ(hreq->method, "HEAD");
  p.Reply(wire::Response{hreq->id, 200, {{"Content-Length", "1234"}}, ""});
  auto hgot = head.Finish();
  EXPECT_EQ(hgot.exit, 0) << hgot.output;
  EXPECT_EQ(hgot.header("content-length"), "1234");

  // 300 KB in the client's 128 KiB chunks, reassembled byte for byte.
  std::string big(300 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  Visitor download(relay.port, "relay.test", at + "/big.bin");
  auto breq = p.Next<wire::Request>();
  ASSERT_TRUE(breq);
  p.Reply(startOf(breq->id, static_cast<int64_t>(big.size())));
  for (size_t off = 0; off < big.size(); off += wire::kResponseChunkBytes) {
    p.Reply(
        chunkOf(breq->id, big.substr(off, wire::kResponseChunkBytes), static_cast<int64_t>(off)));
  }
  p.Reply(wire::ResponseEnd{breq->id});
  auto bgot = download.Finish();
  EXPECT_EQ(bgot.exit, 0) << bgot.output;
  EXPECT_EQ(bgot.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(bgot.body == big) << bgot.body.size() << " bytes";
}

// A client that offers binary bodies gets requests that ask for them, and its
// binary slices continue the body where it stands; a client that does not
// keeps Base64 chunks. A slice that overruns the total still cuts.
TEST(Visitors, BinaryBodySlicesOnlyForClientsThatOfferThem) {
  TempDir d;
  Relay relay(d.path);
  Peer p(relay.port, "client_id=c1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string at = "/" + hello->tunnel_code;
  auto frame = [](const std::string& id, std::string_view bytes) {
    std::string f;
    EXPECT_TRUE(wire::AppendFrame(f, id, bytes));
    return f;
  };

  Visitor before(relay.port, "relay.test", at + "/a");
  auto req = p.Next<wire::Request>();
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->binary_body);
  // Not offered: a frame for the request is nobody's and is dropped.
  p.Reply(startOf(req->id, 6));
  p.SendBinary(frame(req->id, "dropped"));
  p.Reply(chunkOf(req->id, "base64", 0));
  p.Reply(wire::ResponseEnd{req->id});
  EXPECT_EQ(before.Finish().body, "base64");

  p.Reply(wire::ClientInfo{"localhost", 0, 0, true});
  std::string big(300 * 1024, '\0');
  std::mt19937 rng(9);
  for (char& c : big) c = static_cast<char>(rng());
  Visitor download(relay.port, "relay.test", at + "/big.bin");
  auto breq = p.Next<wire::Request>();
  ASSERT_TRUE(breq);
  EXPECT_TRUE(breq->binary_body);
  p.Reply(startOf(breq->id, static_cast<int64_t>(big.size())));
  // Frames and a JSON chunk may mix; each continues where the body stands.
  p.SendBinary(frame(breq->id, std::string_view(big).substr(0, 100000)));
  p.Reply(chunkOf(breq->id, big.substr(100000, 100000), 100000));
  p.SendBinary(frame(breq->id, std::string_view(big).substr(200000)));
  p.Reply(wire::ResponseEnd{breq->id});
  auto got = download.Finish();
  EXPECT_EQ(got.exit, 0) << got.output;
  EXPECT_EQ(got.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(got.body == big) << got.body.size() << " bytes";

  Visitor over(relay.port, "relay.test", at + "/over");
  auto oreq = p.Next<wire::Request>();
  ASSERT_TRUE(oreq);
  p.Reply(startOf(oreq->id, 4));
  p.SendBinary(frame(oreq->id, "abcde"));
  p.Reply(wire::ResponseEnd{oreq->id});
  auto cut = over.Finish();
  ASSERT_TRUE(cut.exit);
  EXPECT_NE(*cut.exit, 0) << cut.output;
}

TEST(Visitors, StreamedRepliesArriveAsTheyAreSent) {
  TempDir d;
  Relay relay(d.path);
  Peer p(relay.port, "client_id=c1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string port = std::to_string(relay.port);
  // HTTP/1.1 visitors get a chunked body; HTTP/1.0 ones a body that ends
  // with the connection.
  for (const std::string version : {"--http1.1", "--http1.0"}) {
    Child visitor({"/usr/bin/curl", "-sS", "-N", "--max-time", "30", version, "-D", "-",
                   "--resolve", "relay.test:" + port + ":127.0.0.1",
                   "http://relay.test:" + port + "/" + hello->tunnel_code + "/events"});
    auto req = p.Next<wire::Request>();
    ASSERT_TRUE(req);
    wire::ResponseStart start = startOf(req->id, 0, true);
    start.headers = {{"Content-Type", "text/event-stream"}};
    p.Reply(start);
    p.Reply(chunkOf(req->id, "data: one\n\n", 0));
    // The first event is there before the second is even sent.
    ASSERT_TRUE(visitor.WaitLine("data: one")) << version << ": " << visitor.Output();
    wire::ResponseChunk keepalive = chunkOf(req->id, "", 11);
    keepalive.keepalive = true;
    p.Reply(keepalive);
    p.Reply(chunkOf(req->id, "data: two\n\n", 11));
    ASSERT_TRUE(visitor.WaitLine("data: two")) << version << ": " << visitor.Output();
    p.Reply(wire::ResponseEnd{req->id});
    EXPECT_EQ(visitor.Wait(40s), 0) << version << ": " << visitor.Output();
    std::string out = visitor.Output();
    EXPECT_NE(out.find("data: one\n\ndata: two\n\n"), std::string::npos) << out;
    bool chunked = out.find("Transfer-Encoding: chunked") != std::string::npos;
    EXPECT_EQ(chunked, version == "--http1.1") << out;
  }
}

// A reply that breaks off must never look whole to the visitor: the
// connection is reset, and curl reports the transfer as failed.
TEST(Visitors, BrokenRepliesCutTheVisitor) {
  TempDir d;
  Relay relay(d.path, {"-stream-idle-limit", "1s"});
  Peer p(relay.port, "client_id=c1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  struct {
    const char* name;
    std::function<void(const std::string& id)> script;
  } cases[] = {
      {"a gap between chunks",
       [&](const std::string& id) {
         p.Reply(startOf(id, 10));
         p.Reply(chunkOf(id, "abcde", 0));
         p.Reply(chunkOf(id, "fghij", 7));
         p.Reply(wire::ResponseEnd{id});
       }},
      {"more than the total",
       [&](const std::string& id) {
         p.Reply(startOf(id, 4));
         p.Reply(chunkOf(id, "abcde", 0));
       }},
      {"an end before the total",
       [&](const std::string& id) {
         p.Reply(startOf(id, 10));
         p.Reply(chunkOf(id, "abc", 0));
         p.Reply(wire::ResponseEnd{id});
       }},
      {"a second reply after the start",
       [&](const std::string& id) {
         p.Reply(startOf(id, 0, true));
         p.Reply(chunkOf(id, "partial\n", 0));
         std::string failed;
         wire::EncodeErrorReply(failed, id, "stream read failed: EOF");
         p.Send(failed);
       }},
      {"a chunk that is not Base64",
       [&](const std::string& id) {
         p.Reply(startOf(id, 0, true));
         p.Send(R"({"chunk_b64":"@@@","id":")" + id + R"(","offset":0,"type":"response_chunk"})");
         p.Reply(wire::ResponseEnd{id});
       }},
      {"a stream that goes silent",
       [&](const std::string& id) {
         p.Reply(startOf(id, 0, true));
         p.Reply(chunkOf(id, "data: only\n\n", 0));
       }},
  };
  for (const auto& c : cases) {
    Visitor v(relay.port, "relay.test", "/" + hello->tunnel_code + "/x");
    auto req = p.Next<wire::Request>();
    ASSERT_TRUE(req) << c.name;
    c.script(req->id);
    auto got = v.Finish();
    ASSERT_TRUE(got.exit) << c.name;
    EXPECT_NE(*got.exit, 0) << c.name << ": " << got.output;
  }
  // The tunnel itself serves on.
  Visitor after(relay.port, "relay.test", "/" + hello->tunnel_code + "/ok");
  auto req = p.Next<wire::Request>();
  ASSERT_TRUE(req);
  p.Reply(wire::Response{req->id, 200, {}, "fine"});
  EXPECT_EQ(after.Finish().body, "fine");
}

// What the relay answers itself when the tunnel cannot.
TEST(Visitors, RelayPagesWhenTheTunnelCannotAnswer) {
  TempDir d;
  Relay relay(d.path, {"-reply-timeout", "2s"});
  Peer p(relay.port, "client_id=c1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string at = "/" + hello->tunnel_code;
  const std::string upload = d.path + "/upload", limit = d.path + "/limit";
  std::ofstream(upload, std::ios::binary) << std::string((2 << 20) + 1, 'u');
  std::ofstream(limit, std::ios::binary) << std::string(2 << 20, 'l');
  using Script = std::function<void()>;
  auto answer = [&](wire::Response r) {
    return [&p, r]() mutable {
      auto req = p.Next<wire::Request>();
      ASSERT_TRUE(req);
      r.id = req->id;
      p.Reply(r);
    };
  };
  struct {
    const char* name;
    std::string host, target;
    std::vector<std::string> curl;
    Script peer;  // empty: the tunnel sees nothing
    int status;
    std::string body;  // a part of it
  } cases[] = {
      {"unknown code", "relay.test", "/nosuchcode/x", {}, {}, 502, "Tunnel offline"},
      {"subdomain not connected", "gone.relay.test", "/", {}, {}, 502, "Tunnel offline"},
      {"no code", "relay.test", "/", {}, {}, 404, "No tunnel is served"},
      {"status out of range",
       "relay.test",
       at + "/x",
       {},
       answer({"", 42, {}, "x"}),
       502,
       "Bad gateway"},
      {"interim status",
       "relay.test",
       at + "/x",
       {},
       answer({"", 100, {}, ""}),
       502,
       "Bad gateway"},
      {"no status at all (TCP-only client)",
       "relay.test",
       at + "/x",
       {},
       [&] {
         auto req = p.Next<wire::Request>();
         ASSERT_TRUE(req);
         p.Send(R"({"headers":{},"id":")" + req->id + R"(","status":503,"type":"response"})");
         std::string err;
         wire::EncodeErrorReply(err, req->id, "no local HTTP port configured (TCP-only mode)");
         p.Send(err);
       },
       502,
       "Bad gateway"},
      {"no reply in time",
       "relay.test",
       at + "/slow",
       {},
       [&] { ASSERT_TRUE(p.Next<wire::Request>()); },
       504,
       "Gateway time-out"},
      {"body above the limit",
       "relay.test",
       at + "/up",
       {"--data-binary", "@" + upload},
       {},
       413,
       "at most 2 MiB"},
      {"chunked body above the limit",
       "relay.test",
       at + "/up",
       {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + upload},
       {},
       413,
       "at most 2 MiB"},
      {"body at the limit",
       "relay.test",
       at + "/up",
       {"--data-binary", "@" + limit},
       [&] {
         auto req = p.Next<wire::Request>();
         ASSERT_TRUE(req);
         EXPECT_EQ(req->body.size(), 2u << 20);
         p.Reply(wire::Response{req->id, 200, {}, "stored"});
       },
       200,
       "stored"},
      {"WebSocket upgrade the client does not answer",
       "relay.test",
       at + "/socket",
       {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
        "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       [&] { ASSERT_TRUE(p.Next<wire::WsUpgrade>()); },
       504,
       "Gateway time-out"},
  };
  for (const auto& c : cases) {
    Visitor v(relay.port, c.host, c.target, c.curl);
    if (c.peer) c.peer();
    auto got = v.Finish();
    EXPECT_EQ(got.exit, 0) << c.name << ": " << got.output;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_NE(got.body.find(c.body), std::string::npos) << c.name << ": " << got.body;
  }

  // A tunnel that drops while its visitor waits: 502, and the code is
  // offline from then on.
  Visitor waiting(relay.port, "relay.test", at + "/x");
  ASSERT_TRUE(p.Next<wire::Request>());
  p.Close();
  auto dropped = waiting.Finish();
  EXPECT_EQ(dropped.status, 502);
  EXPECT_NE(dropped.body.find("Tunnel closed"), std::string::npos) << dropped.body;
  Visitor later(relay.port, "relay.test", at + "/x");
  EXPECT_NE(later.Finish().body.find("Tunnel offline"), std::string::npos);
}

// A visitor who hangs up while the client is still working is forgotten
// at once: its late reply is dropped, and the tunnel serves on.
TEST(Visitors, AVisitorWhoLeavesIsForgotten) {
  TempDir d;
  Relay relay(d.path, {"-verbose"});
  Peer p(relay.port, "client_id=c1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    std::string get = "GET /" + hello->tunnel_code + "/slow HTTP/1.1\r\nHost: relay.test\r\n\r\n";
    asio::write(s, asio::buffer(get));
    auto req = p.Next<wire::Request>();
    ASSERT_TRUE(req);
    s.close();
    EXPECT_TRUE(relay.child->WaitLine("request " + req->id + " for tunnel free:" +
                                      hello->tunnel_code + ": the visitor left before the reply"))
        << relay.child->Output();
    p.Reply(wire::Response{req->id, 200, {}, "too late"});
  }
  Visitor next(relay.port, "relay.test", "/" + hello->tunnel_code + "/x");
  auto req = p.Next<wire::Request>();
  ASSERT_TRUE(req);
  p.Reply(wire::Response{req->id, 200, {}, "served"});
  EXPECT_EQ(next.Finish().body, "served");
}

// A visitor's connection is served on its tunnel's thread: it moves there
// after its first header, with whatever the visitor sent behind it. Two
// requests written at once, on connections that start on each of the
// relay's threads, both get their replies in order.
TEST(Visitors, PipelinedRequestsSurviveTheMoveToTheTunnelsThread) {
  TempDir d;
  Relay relay(d.path);  // two threads: new connections alternate between them
  Peer p(relay.port, "client_id=pipe-1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string at = "/" + hello->tunnel_code;
  for (int conn = 0; conn < 2; conn++) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port));
    std::string both = "GET " + at + "/a HTTP/1.1\r\nHost: relay.test\r\n\r\n" + "POST " + at +
                       "/b HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 4\r\n\r\nbody";
    asio::write(s, asio::buffer(both));
    auto a = p.Next<wire::Request>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->url, "/a");
    p.Reply(wire::Response{a->id, 200, {}, "first"});
    auto b = p.Next<wire::Request>();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->url, "/b");
    EXPECT_EQ(b->body, "body");
    p.Reply(wire::Response{b->id, 200, {}, "second"});
    beast::flat_buffer buf;
    for (const char* want : {"first", "second"}) {
      http::response<http::string_body> res;
      boost::system::error_code ec;
      http::read(s, buf, res, ec);
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.result_int(), 200);
      EXPECT_EQ(res.body(), want) << "connection " << conn;
    }
  }
}

// A client's direct address: once the relay reaches it, page loads go
// there (path and query kept); other requests, and everything after a
// withdrawal or for an address the relay cannot reach, stay relayed.
TEST(Visitors, DirectAddressesTakePageLoadsOnceReached) {
  TempDir d;
  // Its log says what it did with each address.
  Relay relay(d.path, {"-verbose", "-direct-check-interval", "1s"});
  Peer free(relay.port, "client_id=direct-1");
  auto hello = free.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->client_ip, "127.0.0.1");
  const std::string code = hello->tunnel_code;
  // The client's service, listening where the client says.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor site(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string direct = "http://127.0.0.1:" + std::to_string(site.local_endpoint().port());

  free.Reply(wire::P2pInfo{{{direct, "upnp"}}, "upnp"});
  ASSERT_TRUE(relay.child->WaitLine("direct address " + direct + " reached", 10s))
      << relay.child->Output();
  auto page = Visitor(relay.port, "relay.test", "/" + code + "/desk/?token=abc").Finish();
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("location"), direct + "/desk/?token=abc");

  // However often the client reports, the relay checks once per interval,
  // the latest report: one connection to each address, not one per report.
  boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string direct2 = "http://127.0.0.1:" + std::to_string(other.local_endpoint().port());
  for (int i = 0; i < 30; i++) {
    free.Reply(wire::P2pInfo{{{i % 2 ? direct2 : direct, "upnp"}}, "upnp"});
  }
  ASSERT_TRUE(relay.child->WaitLine("direct address " + direct2 + " reached", 10s))
      << relay.child->Output();
  auto connections = [](boost::asio::ip::tcp::acceptor& a) {
    a.non_blocking(true);
    int n = 0;
    for (boost::system::error_code ec; !ec; n++) {
      boost::asio::ip::tcp::socket s(a.get_executor());
      a.accept(s, ec);
      if (ec) break;
    }
    return n;
  };
  EXPECT_EQ(connections(site), 1);
  EXPECT_EQ(connections(other), 1);

  // A form post stays relayed.
  Visitor post(relay.port, "relay.test", "/" + code + "/form", {"--data-binary", "x"});
  auto req = free.Next<wire::Request>();
  ASSERT_TRUE(req);
  free.Reply(wire::Response{req->id, 200, {}, "relayed"});
  EXPECT_EQ(post.Finish().body, "relayed");

  // Withdrawn: relayed again.
  free.Reply(wire::P2pInfo{{}, "relay"});
  std::this_thread::sleep_for(200ms);
  Visitor again(relay.port, "relay.test", "/" + code + "/desk/");
  auto req2 = free.Next<wire::Request>();
  ASSERT_TRUE(req2);
  free.Reply(wire::Response{req2->id, 200, {}, "relayed again"});
  EXPECT_EQ(again.Finish().body, "relayed again");

  // Not the client's address, or not reachable: never taken.
  free.Reply(wire::P2pInfo{{{"http://198.51.100.4:80", "upnp"}}, "upnp"});
  ASSERT_TRUE(relay.child->WaitLine("direct address http://198.51.100.4:80 (upnp) refused", 10s));
  site.close();
  free.Reply(wire::P2pInfo{{{direct, "upnp"}}, "upnp"});
  ASSERT_TRUE(relay.child->WaitLine("direct address " + direct + " not reached", 10s))
      << relay.child->Output();
  Visitor last(relay.port, "relay.test", "/" + code + "/desk/");
  auto req3 = free.Next<wire::Request>();
  ASSERT_TRUE(req3);
  free.Reply(wire::Response{req3->id, 200, {}, "still relayed"});
  EXPECT_EQ(last.Finish().body, "still relayed");
}

}  // namespace

namespace {

// A visitor on a raw connection: what it writes goes out as it is, and it
// reads one reply at a time (every read gives up after 15 s).
class RawVisitor {
 public:
  explicit RawVisitor(int port) : s_(ioc_) {
    boost::system::error_code ec;
    s_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    timeval tv{15, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // The next reply; status 0 when none came.
  http::response<http::string_body> Reply() {
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s_, buf_, res, ec);
    if (ec) res.result(0);
    return res;
  }
  // The first line of what comes next (a 100 Continue, say).
  std::string Line() {
    for (;;) {
      std::string all = beast::buffers_to_string(buf_.data());
      if (size_t end = all.find("\r\n\r\n"); end != std::string::npos) {
        buf_.consume(end + 4);
        return all.substr(0, all.find("\r\n"));
      }
      boost::system::error_code ec;
      size_t n = s_.read_some(buf_.prepare(4096), ec);
      if (ec) return "";
      buf_.commit(n);
    }
  }
  int fd() { return s_.native_handle(); }
  void Close() {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  asio::io_context ioc_;
  tcp::socket s_;
  beast::flat_buffer buf_;
};

std::string postHead(const std::string& target, size_t length, bool expect = false) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: relay.test\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

// What a request may hold is counted before its body is read: past the
// tunnel's budget, or the relay's, the visitor gets 503 with Retry-After
// and its body stays unread; once the tunnel has taken what was held,
// the next visitor gets in.
TEST(Visitors, ABudgetRefusesUploadsPastItUntilRoomIsBack) {
  for (const char* option : {"-tunnel-body-budget", "-body-budget"}) {
    SCOPED_TRACE(option);
    TempDir d;
    Relay relay(d.path, {option, "2MiB"});
    Peer p(relay.port, "client_id=budget-1");
    auto hello = p.Next<wire::Connected>();
    ASSERT_TRUE(hello);
    const std::string at = "/" + hello->tunnel_code;
    // 700 kB held with its Base64 while it is read: 1.6 MB of the 2 MiB.
    const size_t size = 700000;
    const std::string body(size, 'b');
    RawVisitor a(relay.port);
    a.Send(postHead(at + "/a", size, true));
    ASSERT_EQ(a.Line(), "HTTP/1.1 100 Continue");  // its share is taken

    RawVisitor b(relay.port);
    b.Send(postHead(at + "/b", size));
    auto refused = b.Reply();
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(refused[http::field::retry_after], "5");
    EXPECT_NE(refused.body().find("as many uploads as it can"), std::string::npos);
    EXPECT_FALSE(refused.keep_alive());

    a.Send(body);
    auto ra = p.Next<wire::Request>();
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->url, "/a");
    EXPECT_EQ(ra->body.size(), size);
    p.Reply(wire::Response{ra->id, 200, {}, "a stored"});
    EXPECT_EQ(a.Reply().body(), "a stored");

    // The message has gone to the client: room again.
    RawVisitor c(relay.port);
    c.Send(postHead(at + "/c", size, true));
    ASSERT_EQ(c.Line(), "HTTP/1.1 100 Continue");
    c.Send(body);
    auto rc = p.Next<wire::Request>();
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->url, "/c");
    EXPECT_EQ(rc->body, body);
    p.Reply(wire::Response{rc->id, 200, {}, "c stored"});
    EXPECT_EQ(c.Reply().body(), "c stored");
  }
}

// A tunnel has at most 256 requests in flight, as many as its client
// runs; 64 more visitors wait their turn with nothing sent, and beyond
// them one gets 503 with Retry-After at once. An answer lets the first in
// line through.
TEST(Visitors, RequestsInFlightAreCappedAndTheRestWaitTheirTurn) {
  TempDir d;
  // Its pings end the waits for a pong (AwaitPong reads until one). All
  // 321 visitors come from one address, faster than a loaded relay reads
  // their headers: the per-address cap on waiting connections is off.
  Relay relay(d.path, {"-ping-interval", "300ms", "-max-waiting-per-address", "0"});
  Peer p(relay.port, "client_id=cap-1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string at = "/" + hello->tunnel_code;
  auto get = [&](const std::string& path) {
    return "GET " + at + path + " HTTP/1.1\r\nHost: relay.test\r\n\r\n";
  };
  std::vector<std::unique_ptr<RawVisitor>> held, waiting;
  for (int i = 0; i < 256; i++) {
    held.push_back(std::make_unique<RawVisitor>(relay.port));
    held.back()->Send(get("/held-" + std::to_string(i)));
  }
  std::vector<wire::Request> inFlight;
  for (int i = 0; i < 256; i++) {
    auto r = p.Next<wire::Request>();
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->url.starts_with("/held-")) << r->url;
    inFlight.push_back(*r);
  }
  for (int i = 0; i < 65; i++) {
    waiting.push_back(std::make_unique<RawVisitor>(relay.port));
    waiting.back()->Send(get("/wait-" + std::to_string(i)));
  }
  // Exactly one of the 65 is answered, at once: 503.
  std::vector<pollfd> fds;
  for (auto& w : waiting) fds.push_back({w->fd(), POLLIN, 0});
  ASSERT_EQ(::poll(fds.data(), fds.size(), 15000), 1);
  size_t refused = 0;
  while (!(fds[refused].revents & POLLIN)) refused++;
  auto busy = waiting[refused]->Reply();
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_EQ(busy[http::field::retry_after], "5");
  EXPECT_NE(busy.body().find("too many requests in progress"), std::string::npos);
  // Nothing more went to the client.
  p.Ping("cap");
  ASSERT_TRUE(p.AwaitPong("cap"));
  EXPECT_FALSE(p.Stashed<wire::Request>());

  // One answer: one waiting visitor's request goes out.
  p.Reply(wire::Response{inFlight[0].id, 200, {}, "first"});
  EXPECT_EQ(held.at(std::stoul(inFlight[0].url.substr(6)))->Reply().body(), "first");
  auto next = p.Next<wire::Request>();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->url.starts_with("/wait-")) << next->url;
  const size_t which = std::stoul(next->url.substr(6));
  ASSERT_LT(which, waiting.size());
  EXPECT_NE(which, refused);
  p.Reply(wire::Response{next->id, 200, {}, "in turn"});
  EXPECT_EQ(waiting[which]->Reply().body(), "in turn");
}

// A client that offers the request-bodies extension gets a request with
// its window and the body in frames, never more than the window ahead of
// its acknowledgements, then the end; one that does not offer it gets the
// body inside the request. A visitor that breaks its body off ends it as
// aborted.
TEST(Visitors, RequestBodiesInFramesWithinTheClientsWindow) {
  TempDir d;
  Relay relay(d.path, {"-ping-interval", "300ms"});  // see above
  Peer p(relay.port, "client_id=frames-1");
  auto hello = p.Next<wire::Connected>();
  ASSERT_TRUE(hello);
  const std::string at = "/" + hello->tunnel_code;

  Visitor old(relay.port, "relay.test", at + "/old", {"--data-binary", "whole body"});
  auto oreq = p.Next<wire::Request>();
  ASSERT_TRUE(oreq);
  EXPECT_EQ(oreq->body_window, 0);
  EXPECT_EQ(oreq->body, "whole body");
  p.Reply(wire::Response{oreq->id, 200, {}, "old way"});
  EXPECT_EQ(old.Finish().body, "old way");

  constexpr int64_t kWindow = 65536;
  p.Reply(wire::ClientInfo{"localhost", 0, 0, false, kWindow});
  // The relay reads in order: once the ping is answered, it has the offer.
  p.Ping("offer");
  ASSERT_TRUE(p.AwaitPong("offer"));
  struct {
    const char* name;
    size_t size;
    std::vector<std::string> curl;
  } cases[] = {
      {"length below the window", 1000, {}},
      {"length above the window", 300000, {}},
      {"chunked above the window", 200000, {"-H", "Transfer-Encoding: chunked"}},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, '\0');
    for (char& ch : body) ch = static_cast<char>(rng());
    const std::string file = d.path + "/upload";
    std::ofstream(file, std::ios::binary) << body;
    std::vector<std::string> args = c.curl;
    args.insert(args.end(), {"--data-binary", "@" + file});
    Visitor v(relay.port, "relay.test", at + "/up", args);
    auto req = p.Next<wire::Request>();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->body_window, kWindow);
    EXPECT_TRUE(req->body.empty());
    std::string got;
    int64_t unacked = 0;
    bool ended = false;
    while (!ended) {
      Peer::Event e = p.Read();
      ASSERT_FALSE(e.closed);
      if (e.binary) {
        auto f = wire::ParseFrame(e.data);
        ASSERT_TRUE(f && f->stream_id == req->id);
        got += f->payload;
        unacked += static_cast<int64_t>(f->payload.size());
        ASSERT_LE(unacked, kWindow);
        // Acknowledged only once the window is full: the relay must wait.
        if (unacked == kWindow) p.Reply(wire::TcpAck{req->id, std::exchange(unacked, 0)});
        continue;
      }
      auto m = wire::DecodeFromService(e.data);
      if (auto* end = m ? std::get_if<wire::RequestBodyEnd>(&*m) : nullptr) {
        EXPECT_EQ(end->id, req->id);
        EXPECT_FALSE(end->aborted);
        ended = true;
      }
    }
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size() << " bytes";
    p.Reply(wire::Response{req->id, 201, {}, "took " + std::to_string(got.size())});
    auto res = v.Finish();
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "took " + std::to_string(c.size));
  }

  RawVisitor broken(relay.port);
  broken.Send(postHead(at + "/broken", 100000) + std::string(1000, 'x'));
  auto breq = p.Next<wire::Request>();
  ASSERT_TRUE(breq);
  broken.Close();
  auto end = p.Next<wire::RequestBodyEnd>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->id, breq->id);
  EXPECT_TRUE(end->aborted);
}

}  // namespace
