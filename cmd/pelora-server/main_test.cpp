// Start-up and exit behaviour of the real pelora-server program: options,
// environment, the token file, port fall-back and the orderly stop.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/pelora-server/listener.h"
#include "internal/testsupport/testsupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelora::testsupport::Child;
using pelora::testsupport::HttpDo;

std::string bin() {
  const char* b = std::getenv("PELORA_SERVER_BIN");
  return b ? b : "build/bin/pelora-server";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pelora-start-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Holds a port busy for the life of the object (false when it was taken).
class Busy {
 public:
  explicit Busy(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Busy() { ::close(fd_); }
  bool ok = false;

 private:
  int fd_;
};

// A run of n consecutive ports held busy, starting at the returned port.
int busyRun(int n, std::vector<std::unique_ptr<Busy>>& hold) {
  for (int tries = 0; tries < 50; tries++) {
    hold.clear();
    int base = pelora::testsupport::FreePort();
    if (base + n > 65535) continue;
    bool all = true;
    for (int i = 0; i < n && all; i++) {
      hold.push_back(std::make_unique<Busy>(base + i));
      all = hold.back()->ok;
    }
    if (all) return base;
  }
  return 0;
}

std::vector<std::string> baseArgs(const TempDir& d) {
  return {bin(), "-demo", "-tunnel=false", "-data-dir", d.path.string()};
}

TEST(Startup, DefaultsLinesTokenAndOrderlyStop) {
  TempDir d;
  int port = pelora::testsupport::FreePort();
  auto args = baseArgs(d);
  args.insert(args.end(), {"-listen", "127.0.0.1:" + std::to_string(port)});
  std::string token;
  {
    Child c(args,
            {"PELORA_CLIPBOARD", "PELORA_FPS", "PELORA_QUALITY", "PELORA_MODE", "PELORA_TOKEN"});
    auto ui = c.WaitLine("local UI:   http://");
    ASSERT_TRUE(ui) << c.Output();
    EXPECT_TRUE(std::regex_match(
        *ui,
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} local UI:   http://127\.0\.0\.1:)" +
                   std::to_string(port))))
        << *ui;
    EXPECT_TRUE(
        c.WaitLine("Pelora starting (quality=medium mode=auto fps=15 clipboard=true cdp=)"));
    auto gen = c.WaitLine("[pelora] no token configured — auto-generated access token");
    ASSERT_TRUE(gen);
    EXPECT_NE(gen->find((d.path / "auth_token").string()), std::string::npos);
    ASSERT_TRUE(c.WaitLine("tunnel disabled; open http://127.0.0.1:" + std::to_string(port) +
                           " in a browser on this host"));

    std::ifstream in(d.path / "auth_token");
    std::getline(in, token);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(c.Output().find(token), std::string::npos);  // never logged
    EXPECT_EQ(HttpDo(port, "GET", "/state?token=" + token).status, 200);
    EXPECT_EQ(HttpDo(port, "GET", "/state?token=nope").status, 401);

    c.Signal(SIGINT);
    auto st = c.Wait(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_TRUE(c.WaitLine("shutting down…", 1s));
  }
  // A second start reuses the saved token.
  Child again(args);
  ASSERT_TRUE(again.WaitLine("local UI:"));
  EXPECT_TRUE(again.WaitLine("[pelora] reusing saved access token"));
  EXPECT_EQ(HttpDo(port, "GET", "/state?token=" + token).status, 200);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(5s), 0);
}

TEST(Startup, EnvironmentAndOptionLayers) {
  TempDir d;
  struct {
    std::vector<std::string> env, args;
    std::string want;
  } cases[] = {
      {{"PELORA_FPS=abc"}, {}, "fps=15 clipboard=true"},
      {{"PELORA_CLIPBOARD=off", "PELORA_FPS=7"}, {}, "fps=7 clipboard=false"},
      {{"PELORA_CLIPBOARD="}, {}, "clipboard=true"},
      {{"PELORA_CLIPBOARD=yes"}, {"-no-clipboard"}, "clipboard=false"},
      {{"PELORA_QUALITY=low"}, {"-quality", "HIGH", "-mode=P2P"}, "(quality=HIGH mode=P2P fps=15"},
      {{"PELORA_CDP_ADDR=127.0.0.1:9222"},
       {"-fps=30"},
       "fps=30 clipboard=true cdp=127.0.0.1:9222)"},
  };
  for (const auto& c : cases) {
    auto args = baseArgs(d);
    args.insert(args.end(), {"-token", "t", "-listen",
                             "127.0.0.1:" + std::to_string(pelora::testsupport::FreePort())});
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {"PELORA_CLIPBOARD", "PELORA_FPS", "PELORA_QUALITY",
                                    "PELORA_MODE", "PELORA_CDP_ADDR"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Child ch(args, env);
    // The start line comes first; with a DevTools address the listener
    // follows only after the connection attempts, so it is not awaited here.
    EXPECT_TRUE(ch.WaitLine(c.want)) << c.want << "\n" << ch.Output();
  }
}

TEST(Startup, BadConfigurationExitsWithStatus2) {
  TempDir d;
  struct {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"-mode", "direct"}, 2, "config error: invalid mode \"direct\" (want auto|p2p|relay)"},
      {{"-quality", "ultra", "-mode", "direct"},
       2,
       "config error: invalid quality \"ultra\" (want low|medium|high)"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-fps", "abc"}, 2, "invalid value \"abc\" for flag -fps"},
      {{"-demo=maybe"}, 2, "invalid boolean value"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
      {{"-h"}, 0, "-cdp-addr string"},
      {{"-help"}, 0, "use the synthetic in-memory desktop backend (headless)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {bin(), "-data-dir", d.path.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child ch(args);
    auto st = ch.Wait(5s);
    ASSERT_TRUE(st) << c.args[0];
    EXPECT_EQ(*st, c.status) << c.args[0];
    EXPECT_TRUE(ch.WaitLine(c.text, 1s)) << c.text << "\n" << ch.Output();
    if (c.args[0] == "-bogus") {
      EXPECT_TRUE(ch.WaitLine("Usage of pelora-server:", 1s));  // the option list follows
    }
  }
}

TEST(Startup, BusyPortFallsBackToTheNext) {
  TempDir d;
  std::vector<std::unique_ptr<Busy>> hold;
  int p = busyRun(1, hold);
  ASSERT_NE(p, 0);
  // The next port must be free for the server.
  Busy probe(p + 1);
  if (!probe.ok) GTEST_SKIP() << "port after the busy one is taken";
  probe.~Busy();
  new (&probe) Busy(0);
  auto args = baseArgs(d);
  args.insert(args.end(), {"-token", "t", "-listen", "127.0.0.1:" + std::to_string(p)});
  Child c(args);
  std::string ps = std::to_string(p), next = std::to_string(p + 1);
  ASSERT_TRUE(c.WaitLine("local UI:   http://127.0.0.1:" + next)) << c.Output();
  auto lines = c.Lines();
  auto find = [&](const std::string& t) {
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(t) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  int a = find("[pelora] address 127.0.0.1:" + ps + " unavailable (listen tcp 127.0.0.1:" + ps +
               ": bind: Address already in use); ");
  int r = find("retrying on " + next + "...");
  int b =
      find("[pelora] address 127.0.0.1:" + ps + " was busy, using 127.0.0.1:" + next + " instead");
  EXPECT_GE(a, 0) << c.Output();
  EXPECT_EQ(r, a + 1);
  EXPECT_GT(b, r);
  EXPECT_EQ(HttpDo(p + 1, "GET", "/").status, 200);
}

TEST(Startup, AllPortsBusyOrOutOfRangeIsFatal) {
  TempDir d;
  std::vector<std::unique_ptr<Busy>> hold;
  int p = busyRun(5, hold);
  ASSERT_NE(p, 0);
  auto args = baseArgs(d);
  args.insert(args.end(), {"-token", "t", "-listen", "127.0.0.1:" + std::to_string(p)});
  Child c(args);
  EXPECT_EQ(c.Wait(10s), 1);
  EXPECT_TRUE(
      c.WaitLine("bind local WebSocket address (tried 127.0.0.1:" + std::to_string(p) +
                     " + 5 attempts): could not bind after 5 attempts: listen tcp 127.0.0.1:" +
                     std::to_string(p + 4) + ": bind: Address already in use",
                 1s))
      << c.Output();
  EXPECT_TRUE(c.WaitLine("no more retries.", 1s));

  Busy a(65534), b(65535);
  if (!a.ok || !b.ok) GTEST_SKIP() << "ports 65534/65535 are in use here";
  auto args2 = baseArgs(d);
  args2.insert(args2.end(), {"-token", "t", "-listen", "127.0.0.1:65534"});
  Child c2(args2);
  EXPECT_EQ(c2.Wait(10s), 1);
  EXPECT_TRUE(
      c2.WaitLine("could not bind after 5 attempts: port 65536 out of valid range (1-65535)", 1s))
      << c2.Output();
}

TEST(Startup, ListenAddressForms) {
  TempDir d;
  int port = pelora::testsupport::FreePort();
  struct {
    std::string listen, ui, busyLine;
  } cases[] = {
      {":" + std::to_string(port), "local UI:   http://:" + std::to_string(port), ""},
      {"[::1]:" + std::to_string(port), "local UI:   http://[::1]:" + std::to_string(port), ""},
      {"localhost", "local UI:   http://127.0.0.1:809",
       "[pelora] address localhost was busy, using 127.0.0.1:809"},
  };
  for (const auto& c : cases) {
    auto args = baseArgs(d);
    args.insert(args.end(), {"-token", "t", "-listen", c.listen});
    Child ch(args);
    auto ui = ch.WaitLine("local UI:");
    if (!ui && c.listen[0] == '[') continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(ui) << ch.Output();
    EXPECT_NE(ui->find(c.ui), std::string::npos) << *ui;
    if (!c.busyLine.empty()) EXPECT_TRUE(ch.WaitLine(c.busyLine, 1s)) << ch.Output();
    if (c.listen[0] == ':') EXPECT_EQ(HttpDo(port, "GET", "/").status, 200);  // all interfaces
  }
}

// The link a server with a made-up token shows on its console: a browser on
// this host opens it, whatever interfaces the server listens on, and the
// token stays one query value.
TEST(Startup, LocalLinkForms) {
  struct {
    const char *bound, *token, *want;
  } cases[] = {
      {"127.0.0.1:8091", "3f0c", "http://127.0.0.1:8091/?token=3f0c"},
      {":8092", "t", "http://127.0.0.1:8092/?token=t"},
      {"0.0.0.0:8093", "t", "http://127.0.0.1:8093/?token=t"},
      {"[::]:8094", "t", "http://[::1]:8094/?token=t"},
      {"[::1]:8095", "t", "http://[::1]:8095/?token=t"},
      {"desk.lan:8096", "a b&c=d#", "http://desk.lan:8096/?token=a%20b%26c%3Dd%23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelora::startup::LocalLink(c.bound, c.token), c.want) << c.bound;
  }
}

TEST(Startup, UnwritableTokenFileStillRuns) {
  TempDir d;
  std::ofstream(d.path / "file") << "x";
  std::vector<std::string> args = {bin(),
                                   "-demo",
                                   "-tunnel=false",
                                   "-data-dir",
                                   (d.path / "file" / "sub").string(),
                                   "-listen",
                                   "127.0.0.1:" + std::to_string(pelora::testsupport::FreePort())};
  Child c(args);
  ASSERT_TRUE(c.WaitLine("local UI:")) << c.Output();
  EXPECT_TRUE(c.WaitLine("[pelora] warning: could not persist auto-generated token: ", 1s));
}

}  // namespace
