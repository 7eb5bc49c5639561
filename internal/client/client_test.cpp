// Unit tests of the tunnel client's logic that has no peer: the control
// address, the send queue, the keepalive's rule, and the local state files.
// The session itself is tested against the real relay in cmd/client.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/client/console.h"
#include "internal/client/control_url.h"
#include "internal/client/keepalive.h"
#include "internal/client/local_files.h"
#include "internal/client/outbox.h"
#include "internal/client/state.h"

namespace pelora::client {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ControlURL, SchemesHostsAndQuery) {
  struct Case {
    std::string server, key, cid, url;
  } cases[] = {
      {"relay.test:6639", "k", "c", "ws://relay.test:6639/ws?key=k&client_id=c"},
      {"http://relay.test:80", "k", "", "ws://relay.test:80/ws?key=k"},
      {"https://relay.test", "", "c", "wss://relay.test/ws?client_id=c"},
      {"HTTPS://relay.test/base/", "", "", "wss://relay.test/base/ws?"},
      // a host whose name begins with "http" is a host, not a scheme
      {"httpbin.lan:6639", "k", "", "ws://httpbin.lan:6639/ws?key=k"},
      {"[::1]:6639", "k", "", "ws://[::1]:6639/ws?key=k"},
      // the usual token alphabet stays as it is; anything else is encoded
      {"h:1", "kvt_AZaz09-._~", "c&d=e", "ws://h:1/ws?key=kvt_AZaz09-._~&client_id=c%26d%3De"},
      {"h:1", "a b+/?#", "", "ws://h:1/ws?key=a%20b%2B%2F%3F%23"},
  };
  for (const auto& c : cases) {
    auto u = BuildControlURL(c.server, c.key, c.cid);
    ASSERT_TRUE(u) << c.server;
    EXPECT_EQ(u->url, c.url) << c.server;
  }
  auto v6 = BuildControlURL("[::1]:6639", "", "");
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "6639");
  auto tls = BuildControlURL("https://relay.test/base", "k", "");
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->port, "443");
  EXPECT_EQ(tls->target, "/base/ws?key=k");
  EXPECT_EQ(tls->base, "wss://relay.test/base");
  for (const char* bad : {"", "http://", "h:0", "h:70000", "h:x", "[::1"}) {
    EXPECT_FALSE(BuildControlURL(bad, "", "")) << bad;
  }
}

TEST(MaskSecret, ShowsAtMostEightBytesAndNeverHalf) {
  EXPECT_EQ(MaskSecret("kvt_0123456789abcdef0123"), "kvt_0123...");
  EXPECT_EQ(MaskSecret("0123456789abcdef"), "01234567...");  // a 16-byte key is not shown whole
  EXPECT_EQ(MaskSecret("abcdef"), "abc...");
  EXPECT_EQ(MaskSecret(""), "...");
}

TEST(StaleCounter, TwoStrikesOnlyWhileInboundIsSilent) {
  StaleCounter c;
  EXPECT_EQ(c.failed(59s, 60s), StaleCounter::Verdict::kIgnore);
  EXPECT_EQ(c.fails(), 0);
  EXPECT_EQ(c.failed(60s, 60s), StaleCounter::Verdict::kStrike);
  EXPECT_EQ(c.failed(10s, 60s), StaleCounter::Verdict::kIgnore);  // count kept, not reset
  EXPECT_EQ(c.fails(), 1);
  EXPECT_EQ(c.failed(85s, 60s), StaleCounter::Verdict::kDead);
  c.succeeded();
  EXPECT_EQ(c.failed(90s, 60s), StaleCounter::Verdict::kStrike);
}

// The queue on one io_context thread, as the client runs it.
struct OutboxTest : ::testing::Test {
  asio::io_context io;
  Outbox box{io.get_executor(), 10, 100};
  std::vector<std::string> popped;

  void pop(int n) {
    asio::co_spawn(
        io,
        [this, n]() -> asio::awaitable<void> {
          for (int i = 0; i < n; i++) {
            auto item = co_await box.Pop();
            if (!item) co_return;
            popped.push_back(item->data);
          }
        },
        asio::detached);
  }
  void push(std::string s, wire::Lane lane, std::vector<std::string>* done, std::string key = "") {
    asio::co_spawn(
        io,
        [this, s, lane, done, key]() -> asio::awaitable<void> {
          Outbox::Item item{false, s, key};
          auto st = co_await box.Push(item, lane);
          done->push_back(st ? s : "error:" + s);
        },
        asio::detached);
  }
};

TEST_F(OutboxTest, ControlGoesFirstAndSendersWaitForRoom) {
  std::vector<std::string> done;
  push(std::string(60, 'a'), wire::Lane::kBulk, &done);
  push(std::string(60, 'b'), wire::Lane::kBulk, &done);  // 120 > 100: waits
  push("pong", wire::Lane::kControl, &done);
  io.poll();
  EXPECT_EQ(done, (std::vector<std::string>{std::string(60, 'a'), "pong"}));
  EXPECT_EQ(box.queuedBytes(wire::Lane::kBulk), 60u);
  pop(1);
  io.poll();
  ASSERT_EQ(popped.size(), 1u);
  EXPECT_EQ(popped[0], "pong");  // queued after the bulk message, written before it
  pop(2);
  io.poll();
  ASSERT_EQ(popped.size(), 3u);
  EXPECT_EQ(popped[1], std::string(60, 'a'));
  EXPECT_EQ(popped[2], std::string(60, 'b'));
  EXPECT_EQ(done.size(), 3u);  // the waiting sender got in once there was room
}

TEST_F(OutboxTest, OversizedMessageFitsAnEmptyLaneAndCloseFailsWaiters) {
  std::vector<std::string> done;
  push(std::string(500, 'x'), wire::Lane::kBulk, &done);
  push("y", wire::Lane::kBulk, &done);
  io.poll();
  EXPECT_EQ(done.size(), 1u);
  box.Close();
  io.poll();
  EXPECT_EQ(done.back(), "error:y");
  pop(1);
  io.poll();
  EXPECT_TRUE(popped.empty());
}

// Bulk messages of different streams are taken in turn, each stream's in
// its order; a small message of an idle stream gets in when the lane is full.
TEST_F(OutboxTest, StreamsTakeTurnsAndAnIdleStreamIsNotHeldUp) {
  std::vector<std::string> done;
  push("a1" + std::string(28, '.'), wire::Lane::kBulk, &done, "A");
  push("a2" + std::string(28, '.'), wire::Lane::kBulk, &done, "A");
  push("a3" + std::string(38, '.'), wire::Lane::kBulk, &done, "A");  // 100: full
  push("a4", wire::Lane::kBulk, &done, "A");                         // waits
  push("b1", wire::Lane::kBulk, &done, "B");                         // idle stream: in
  io.poll();
  EXPECT_EQ(done.size(), 4u);
  pop(5);
  io.poll();
  std::vector<std::string> heads;
  for (const auto& p : popped) heads.push_back(p.substr(0, 2));
  EXPECT_EQ(heads, (std::vector<std::string>{"a1", "b1", "a2", "a3", "a4"}));
}

// A temporary HOME for the state files.
struct StateTest : ::testing::Test {
  std::string home;
  std::string oldHome;
  void SetUp() override {
    char tmpl[] = "/tmp/kavio-state-XXXXXX";
    home = ::mkdtemp(tmpl);
    if (const char* h = std::getenv("HOME")) oldHome = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome.c_str(), 1);
    std::filesystem::remove_all(home);
  }
  std::string read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(StateTest, AuthTokenBelongsToItsServer) {
  SaveAuthToken("ws://a:1", "clientid8", "tok_1234");
  std::string path = AuthTokenPath();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadAuthToken("ws://a:1"), "tok_1234");
  EXPECT_EQ(LoadAuthToken("ws://b:1"), "");  // never sent to another service
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Too short to be a token or a client id: not saved.
  ClearAuthToken();
  SaveAuthToken("ws://a:1", "clientid8", "tok_123");
  SaveAuthToken("ws://a:1", "client7", "tok_1234");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StateTest, CorruptAuthTokenFileIsReplacedNotTrusted) {
  std::filesystem::create_directories(home + "/.kavio");
  for (const char* content :
       {"tok_12345678\n", "{\"server\":1}", "[]", "{\"server\":\"ws://a:1\""}) {
    std::ofstream(AuthTokenPath()) << content;
    EXPECT_EQ(LoadAuthToken("ws://a:1"), "") << content;
    EXPECT_FALSE(std::filesystem::exists(AuthTokenPath())) << content;
  }
}

TEST_F(StateTest, ClientIDIsKeptOrReplaced) {
  std::string id = LoadOrCreateClientID();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(read(ClientIDPath()), id + "\n");
  EXPECT_EQ(LoadOrCreateClientID(), id);
  std::ofstream(ClientIDPath()) << "  0123456789abcde \n";  // 15 bytes: replaced
  std::string fresh = LoadOrCreateClientID();
  EXPECT_EQ(fresh.size(), 64u);
  std::ofstream(ClientIDPath()) << "0123456789abcdef\n";  // 16 bytes: kept
  EXPECT_EQ(LoadOrCreateClientID(), "0123456789abcdef");
}

TEST_F(StateTest, LockIdentitiesAndPaths) {
  EXPECT_TRUE(LockIdentities("ws://a:1", "", "").empty());
  EXPECT_EQ(LockIdentities("ws://a:1", "", "cid12345"), std::vector<std::string>{"cid:cid12345"});
  EXPECT_EQ(LockIdentities("ws://a:1", "tok_1234", "cid12345"),
            std::vector<std::string>{"key:tok_1234"});
  SaveAuthToken("ws://a:1", "cid12345", "tok_1234");
  EXPECT_EQ(LockIdentities("ws://a:1", "tok_1234", "cid12345"),
            (std::vector<std::string>{"key:tok_1234", "cid:cid12345"}));
  auto a = InstanceLockPath("key:x"), b = InstanceLockPath("cid:x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *InstanceLockPath("key:x"));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(std::filesystem::path(*a).filename().string().size(),
            std::string("tunnel-0123456789abcdef.lock").size());
}

TEST_F(StateTest, InstanceLockIsHeldUntilReleasedAndFreedByACrash) {
  std::string path = *InstanceLockPath("key:x");
  {
    auto held = LockFile(path);
    ASSERT_TRUE(held);
    EXPECT_EQ(read(path), std::to_string(::getpid()));
    auto second = LockFile(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrInstanceLocked));
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // released: the file is gone

  // A holder that dies without releasing: its lock is free at once, although
  // its file (with its PID) is still there.
  pid_t child = ::fork();
  if (child == 0) {
    auto l = LockFile(path);
    std::_Exit(l ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(path), std::to_string(child));
  auto after = LockFile(path);
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace pelora::client
