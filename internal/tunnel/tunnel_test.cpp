// The launcher against small stand-in clients (shell scripts that print fixed
// lines), for the cases the real client cannot produce on demand. The real
// client is started by the server's tunnel start-up tests.
#include "internal/tunnel/tunnel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

namespace pelora::tunnel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Tunnel, PublicURLFromLine) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"  [OK] Proxy URL: https://k.example/abc (share it)", "https://k.example/abc"},
      {"  [OK] Subdomain mode: http://n.k.example:8080 (subdomain routing only)",
       "http://n.k.example:8080"},
      {"[ok] PROXY URL:\thttps://a.example/x\tmore", "https://a.example/x"},
      // Lines that quote an address without being the client's own report.
      {"  [Error] cannot reach https://kavio.example: proxy url unknown", ""},
      {"local UI: http://127.0.0.1:8091", ""},
      {"  [OK] Connected to https://kavio.example", ""},
      {"  [OK] Proxy URL: (none yet)", ""},
      {"  [OK] Proxy URL: https://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicURLFromLine(c.line), c.want) << c.line;
}

TEST(Tunnel, BuildArgs) {
  Config free{.LocalPort = 8091};
  EXPECT_EQ(BuildArgs(free, false), (std::vector<std::string>{"-p", "8091"}));
  Config keyed{.Token = "kvt_x", .LocalPort = 22, .TCPOnly = true};
  EXPECT_EQ(BuildArgs(keyed, true), (std::vector<std::string>{"-k", "kvt_x", "--tcp-ports", "22"}));
  // Our own client takes the token from the environment.
  EXPECT_EQ(BuildArgs(keyed, false), (std::vector<std::string>{"--tcp-ports", "22"}));
}

TEST(Tunnel, LineSplitter) {
  std::vector<std::string> lines;
  std::vector<size_t> dropped;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); },
                 [&](size_t n) { dropped.push_back(n); }, 10);
  s.Feed("one\r\ntw");
  s.Feed("o\n0123456789\n");                   // exactly the limit
  s.Feed(std::string(25, 'x') + "\nafter\n");  // too long, in one piece
  s.Feed(std::string(8, 'y'));
  s.Feed(std::string(8, 'y') + "\ntail");  // too long across two pieces
  s.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "0123456789", "after", "tail"}));
  EXPECT_EQ(dropped, (std::vector<size_t>{25, 16}));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tunnel-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string Script(const std::string& name, const std::string& body) {
    std::string p = path + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string path;
};

struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  bool has(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(Tunnel, StartOutcomes) {
  TempDir d;
  struct Case {
    std::string name, body;
    std::string wantURL, wantErr;
    std::vector<std::string> wantLogged;
  } cases[] = {
      {"publishes",
       "echo 'kavio starting'\necho 'some trouble' >&2\n"
       "echo '  [OK] Proxy URL: https://k.example/c0de (valid 24h)'\n"
       "echo '  [OK] Proxy URL: https://k.example/second'\nexec sleep 30\n",
       "https://k.example/c0de",
       "",
       {"kavio> kavio starting", "kavio> some trouble",
        "tunnel: public url = https://k.example/c0de",
        "kavio>   [OK] Proxy URL: https://k.example/second"}},
      // An error line that quotes a service address is no public address.
      {"error-line",
       "echo '  [Error] cannot reach https://kavio.example/ws: refused'\nexit 1\n",
       "",
       "tunnel: kavio client exited before publishing a url",
       {"kavio>   [Error] cannot reach https://kavio.example/ws: refused"}},
      {"silent-exit", "exit 0\n", "", "tunnel: kavio client exited before publishing a url", {}},
      // A megabyte line without a line feed must not freeze the client or
      // end the reading: the address after it still counts.
      {"long-line",
       "head -c 1200000 /dev/zero | tr '\\0' x\necho\n"
       "echo '  [OK] Subdomain mode: https://n.k.example (subdomain routing only)'\nexec sleep "
       "30\n",
       "https://n.k.example",
       "",
       {"bytes was dropped"}},
      {"silent", "exec sleep 30\n", "", "tunnel: timed out after 300ms waiting for public url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logged log;
    auto start = std::chrono::steady_clock::now();
    auto t =
        Tunnel::Start({.Binary = d.Script(c.name, c.body), .LocalPort = 8091, .Logf = log.fn()},
                      c.name == "silent" ? 300ms : 10s);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ((*t)->URL(), c.wantURL);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.wantErr);
    }
    for (const auto& l : c.wantLogged) {
      for (int i = 0; i < 100 && !log.has(l); i++) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(log.has(l)) << l;
    }
    if (t) {
      (*t)->Stop();
      EXPECT_TRUE((*t)->WaitDoneFor(5s));
    }
    // Every case ends well before the stand-ins' 30 s sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(Tunnel, StartErrors) {
  TempDir d;
  auto noPort = Tunnel::Start({.Binary = "/bin/true"}, 1s);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "tunnel: LocalPort is required");
  // A configured folder is taken as it is, and starting it fails.
  auto folder = Tunnel::Start({.Binary = d.path, .LocalPort = 1}, 1s);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("tunnel: start kavio: "))
      << folder.error().message();
}

TEST(Tunnel, ResolveBinary) {
  // Nothing on the search path, nothing in the server's folder, and no
  // fixed install place (the test runs from a temporary folder).
  TempDir d;
  std::string oldPath = std::getenv("PATH"), oldHome = std::getenv("HOME");
  fs::path oldDir = fs::current_path();
  ::setenv("PATH", d.path.c_str(), 1);
  ::setenv("HOME", d.path.c_str(), 1);
  fs::current_path(d.path);
  fs::create_directories(d.path + "/server");
  auto missing = ResolveBinaryFrom("no-such-client", d.path + "/server");
  // The server's own folder comes before the search path.
  d.Script("bin/kavio-client", "exit 0\n");
  d.Script("server/kavio-client", "exit 0\n");
  ::setenv("PATH", (d.path + "/bin").c_str(), 1);
  auto beside = ResolveBinaryFrom("", d.path + "/server");
  auto onPath = ResolveBinaryFrom("", d.path + "/elsewhere");
  auto named = ResolveBinaryFrom("kavio-client", d.path + "/server");
  fs::current_path(oldDir);
  ::setenv("PATH", oldPath.c_str(), 1);
  ::setenv("HOME", oldHome.c_str(), 1);

  if (!fs::exists("/usr/local/bin/kavio") && !fs::exists("/usr/bin/kavio")) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with(
        "tunnel: kavio client not found (install with `pip install kavio` or see "))
        << missing.error().message();
  }
  ASSERT_TRUE(beside && onPath && named);
  EXPECT_EQ(*beside, d.path + "/server/kavio-client");
  EXPECT_EQ(*onPath, d.path + "/bin/kavio-client");
  EXPECT_EQ(*named, d.path + "/bin/kavio-client");  // a configured name is searched first
}

// What the child sees: its arguments and the environment entries that
// matter, one per line, as "[OK] Proxy URL:" remarks so the test can wait.
constexpr const char* kReportBody =
    "echo \"args: $*\"\n"
    "echo \"homes: $(env | grep -c '^HOME=') $HOME $USERPROFILE\"\n"
    "echo \"token env: ${KAVIO_TOKEN:-none} ${KAVIO_NON_INTERACTIVE}\"\n"
    "echo '  [OK] Proxy URL: https://k.example/r'\nexec sleep 30\n";

TEST(Tunnel, WrapperHomeAndToken) {
  TempDir d;
  std::string oldHome = std::getenv("HOME");
  ::setenv("HOME", d.path.c_str(), 1);
  ::setenv("KAVIO_TOKEN", "kvt_from_the_users_shell", 1);
  std::string wrapper = d.Script("wrapper", "exec false\n");

  // A wrapper whose client cannot be found is started as it is, with the
  // server's home, and gets the token on its command line.
  {
    Logged log;
    auto t = Tunnel::Start({.Binary = d.Script("lone-wrapper", kReportBody),
                            .Token = "kvt_abc",
                            .LocalPort = 8091,
                            .Home = d.path + "/kavio-home",
                            .Logf = log.fn()},
                           10s);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(log.has("args: -k kvt_abc -p 8091"));
    EXPECT_TRUE(log.has("homes: 1 " + d.path + " "));
    EXPECT_TRUE(log.has("token env: none 1"));
    EXPECT_FALSE(fs::exists(d.path + "/kavio-home"));
  }
  // The client behind the wrapper is found under the user's Python
  // packages and runs with the private home, given once, not twice.
  std::string native = d.Script(
      ".local/lib/python3.11/site-packages/kavio/bin/kavio-client-linux-amd64", kReportBody);
  EXPECT_EQ(UnwrapNativeClient(wrapper), native);
  EXPECT_EQ(UnwrapNativeClient("/bin/true"), "/bin/true");
  {
    Logged log;
    auto t = Tunnel::Start({.Binary = wrapper,
                            .Token = "kvt_abc",
                            .LocalPort = 8091,
                            .TCPOnly = true,
                            .Home = d.path + "/kavio-home",
                            .Logf = log.fn()},
                           10s);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(log.has("args: -k kvt_abc --tcp-ports 8091"));
    std::string home = d.path + "/kavio-home";
    EXPECT_TRUE(log.has("homes: 1 " + home + " " + home));
    EXPECT_TRUE(fs::is_directory(home));
  }
  ::unsetenv("KAVIO_TOKEN");
  ::setenv("HOME", oldHome.c_str(), 1);
}

TEST(Tunnel, StopEndsAClientThatIgnoresInterrupts) {
  TempDir d;
  auto t =
      Tunnel::Start({.Binary = d.Script("stubborn",
                                        "trap '' INT\necho '[OK] Proxy URL: http://s.example/'\n"
                                        "while :; do sleep 1; done\n"),
                     .LocalPort = 1},
                    10s);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE((*t)->WaitDoneFor(100ms));
  (*t)->Stop();
  EXPECT_TRUE((*t)->WaitDoneFor(5s));
}

}  // namespace
}  // namespace pelora::tunnel
