// The management client against a scripted HTTP server on loopback: each
// case gives the answer (or a stall) and checks what was sent and what the
// caller gets back.
#include "internal/kaviomgr/kaviomgr.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testsupport/testsupport.h"

namespace pelora::kaviomgr {
namespace {
using namespace std::chrono_literals;

// Answers each connection's one request with `reply` (raw bytes), or holds
// it open without answering when `reply` is empty. Keeps the last request.
class ScriptedAPI {
 public:
  explicit ScriptedAPI(std::string reply) : reply_(std::move(reply)) {
    fd_ = testsupport::ListenLoopback(&port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedAPI() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  int port = 0;

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Headers, then the body by its Content-Length.
      for (;;) {
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          size_t len = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= end + 4 + len) break;
        }
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      {
        std::lock_guard lock(mu_);
        request_ = req;
      }
      if (!reply_.empty()) {
        (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      } else {
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }
  std::string reply_;
  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string request_;
};

std::string answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

Context within(std::chrono::milliseconds d) { return {std::chrono::steady_clock::now() + d, {}}; }

TEST(Kaviomgr, RegisterSendsTheRequestAndReadsEveryShapeOfReply) {
  struct Case {
    std::string name, reply;
    Subdomain want;
  } cases[] = {
      {"full",
       answer(
           200,
           R"({"subdomain":{"id":"sd_1","subdomain":"box","domain_base":"t.test",)"
           R"("token":"kvt_1","status":"active","online":true,"domain_url":"box.t.test:8443"}})"),
       {"sd_1", "box", "t.test", "kvt_1", "active", true, "box.t.test:8443"}},
      {"top-level members",
       answer(201, R"({"id":"sd_2","token":"kvt_2","domain_url":"x.t.test"})"),
       {"sd_2", "box", "t.test", "kvt_2", "", false, "x.t.test"}},
      // An empty body: the requested name, no token (the caller refuses it).
      {"empty", answer(200, ""), {"", "box", "t.test", "", "", false, "box.t.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAPI api(c.reply);
    Client client(api.base() + "/", "kva_agent");
    auto r = client.Register(within(5s), "box", "t.test");
    ASSERT_TRUE(r) << r.error().error.message();
    EXPECT_EQ(r->ID, c.want.ID);
    EXPECT_EQ(r->Subdomain, c.want.Subdomain);
    EXPECT_EQ(r->DomainBase, c.want.DomainBase);
    EXPECT_EQ(r->Token, c.want.Token);
    EXPECT_EQ(r->Online, c.want.Online);
    EXPECT_EQ(r->DomainURL, c.want.DomainURL);
    std::string req = api.request();
    EXPECT_TRUE(req.starts_with("POST /kavio-api/subdomain/register HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nAuthorization: Bearer kva_agent\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    EXPECT_TRUE(req.ends_with("\r\n\r\n{\"domain_base\":\"t.test\",\"name\":\"box\"}")) << req;
  }
}

TEST(Kaviomgr, Failures) {
  struct Case {
    std::string name, reply;
    int status;
    std::string wantText;
  } cases[] = {
      {"json error", answer(409, R"({"error":"subdomain \"box\" is already taken"})"), 409,
       R"(kavio API /kavio-api/subdomain/register -> 409: subdomain "box" is already taken)"},
      {"json message", answer(403, R"({"error":"","message":"forbidden here"})"), 403,
       "kavio API /kavio-api/subdomain/register -> 403: forbidden here"},
      {"plain body", answer(502, "  <html>bad gateway</html>\n"), 502,
       "kavio API /kavio-api/subdomain/register -> 502: <html>bad gateway</html>"},
      // Garbage after success: quoted short, tokens masked.
      {"garbage", answer(200, R"({"token": "kvt_secretsecret", "x": )" + std::string(400, 'z')), 0,
       R"(decode response from /kavio-api/subdomain/register: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAPI api(c.reply);
    Client client(api.base(), "kva_agent");
    auto r = client.Register(within(5s), "box", "t.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), c.status);
    const std::string& text = r.error().error.message();
    EXPECT_TRUE(text.starts_with(c.wantText)) << text;
    if (c.name == "garbage") {
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_NE(text.find(R"((body="{\"token\": \"***\", \"x\": zzz)"), std::string::npos) << text;
      EXPECT_LT(text.size(), 400u) << text;
    }
  }
}

TEST(Kaviomgr, TransportFailures) {
  // Nobody listens.
  int port = testsupport::FreePort();
  Client down("http://127.0.0.1:" + std::to_string(port), "kva_agent");
  auto r = down.Register(within(5s), "box", "t.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 0);
  EXPECT_NE(r.error().error.message().find("/kavio-api/subdomain/register\": "), std::string::npos)
      << r.error().error.message();

  // A service that never answers: the deadline ends the call.
  ScriptedAPI stalled("");
  Client slow(stalled.base(), "kva_agent");
  auto start = std::chrono::steady_clock::now();
  auto s = slow.Register(within(300ms), "box", "t.test");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().error.message().ends_with(": timed out")) << s.error().error.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A stop request ends it as well.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto c =
      slow.Register({std::chrono::steady_clock::now() + 20s, stop.get_token()}, "box", "t.test");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().error.message().ends_with(": cancelled")) << c.error().error.message();

  // A reply beyond 1 MiB is refused, not held.
  ScriptedAPI huge(answer(200, std::string(kMaxReply + 10, ' ')));
  Client big(huge.base(), "");
  auto b = big.Register(within(5s), "box", "t.test");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().error.message().find("reply larger than"), std::string::npos)
      << b.error().error.message();
  EXPECT_EQ(huge.request().find("Authorization"), std::string::npos);
}

TEST(Kaviomgr, ReplyExcerpt) {
  EXPECT_EQ(ReplyExcerpt(R"({"token":"kvt_abc","id":"sd_1"})"), R"({"token":"***","id":"sd_1"})");
  EXPECT_EQ(ReplyExcerpt("use kva_0123456789 now"), "use kva_*** now");
  EXPECT_EQ(ReplyExcerpt(std::string(500, 'a')).size(), kQuotedReply);
}

}  // namespace
}  // namespace pelora::kaviomgr
