// The server's tunnel start-up: the registration attempts against a scripted
// management API with a stand-in client (a script), then the real programs
// together: kavio-relay with an agent, pelora-server and its own child
// kavio-client.
#include "cmd/pelora-server/tunnel_start.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/substore/substore.h"
#include "internal/testsupport/testsupport.h"

namespace pelora::startup {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::LogCapture;

TEST(TunnelStart, NamesAndLinks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Über-Host!!", "ber-host"}, {"---", "agent"},      {"", "agent"},
      {"  My PC  ", "my-pc"},      {"a__b..c", "a-b-c"},  {"dev-01.lan", "dev-01-lan"},
      {"Ärger", "rger"},           {"x\xC3\xA9y", "x-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << c.in;

  EXPECT_EQ(URLWithToken("https://a.test", ""), "https://a.test");
  EXPECT_EQ(URLWithToken("https://a.test", "t0k"), "https://a.test?token=t0k");
  EXPECT_EQ(URLWithToken("https://a.test/c/?x=1", "t0k"), "https://a.test/c/?x=1&token=t0k");

  EXPECT_TRUE(std::regex_match(RandHex(5), std::regex("[0-9a-f]{10}")));
  std::string g = GenerateSubdomain();
  EXPECT_TRUE(std::regex_match(g, std::regex("pelora-[a-z0-9-]{1,16}-[0-9a-f]{10}"))) << g;
  EXPECT_NE(g, GenerateSubdomain());
}

// A management API whose answer depends on the requested name.
class ScriptedAPI {
 public:
  using Answer = std::function<std::pair<int, std::string>(const std::string& name)>;
  explicit ScriptedAPI(Answer a) : answer_(std::move(a)) {
    fd_ = testsupport::ListenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedAPI() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      std::smatch m;
      while (!std::regex_search(req, m, std::regex("\"name\":\"([^\"]*)\"\\}$"))) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string name = m.empty() ? "" : m[1].str();
      {
        std::lock_guard lock(mu_);
        names_.push_back(name);
      }
      auto [status, body] = answer_(name);
      std::string reply = "HTTP/1.1 " + std::to_string(status) +
                          " X\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  Answer answer_;
  int fd_, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

std::pair<int, std::string> registered(const std::string& name) {
  return {200, R"({"subdomain":{"id":"sd_)" + name + R"(","subdomain":")" + name +
                   R"(","domain_base":"t.test","token":"kvt_)" + name + R"(","domain_url":")" +
                   name + R"(.t.test"}})"};
}
std::pair<int, std::string> taken(const std::string& name) {
  return {409, R"({"error":"subdomain \")" + name + R"(\" is already taken"})"};
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tunnel-start-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Runs StartTunnel with a stand-in client that reports its arguments and
// publishes an address; returns the log lines of interest.
struct Started {
  std::vector<std::string> relayURLs;
  std::unique_ptr<tunnel::Tunnel> tunnel;
};

class TunnelStartFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string client = dir.path + "/stand-in-client";
    std::ofstream(client)
        << "#!/bin/sh\necho \"args: $*\"\n"
           "echo '  [OK] Subdomain mode: https://standin.t.test (subdomain routing only)'\n"
           "exec sleep 30\n";
    ::chmod(client.c_str(), 0755);
    cfg.DataDir = dir.path + "/data";
    cfg.AuthToken = "acc3ss";
    cfg.Tunnel.Binary = client;
    ::setenv("KAVIO_DOMAIN_BASE", "t.test", 1);
    ::setenv("KAVIO_FREE_HOST", "free.test", 1);
  }
  void TearDown() override {
    ::unsetenv("KAVIO_API_BASE");
    ::unsetenv("KAVIO_DOMAIN_BASE");
    ::unsetenv("KAVIO_FREE_HOST");
  }
  Started start(ScriptedAPI* api, const std::string& agent = "kva_agent") {
    if (api) ::setenv("KAVIO_API_BASE", api->base().c_str(), 1);
    Started r;
    TunnelStartDeps deps;
    deps.setRelayURL = [&r](std::string u) { r.relayURLs.push_back(std::move(u)); };
    deps.clientWait = 10s;
    r.tunnel = StartTunnel(8091, agent, cfg, deps, {});
    return r;
  }
  void saveName(const std::string& name) {
    substore::Info info{name, "sd_old", "t.test", name + ".t.test", "", "", 0};
    ASSERT_TRUE(substore::Save(cfg.DataDir, &info));
  }
  TempDir dir;
  config::Config cfg;
  LogCapture log;
};

TEST_F(TunnelStartFlow, GeneratedNameTakenThreeTimesThenRegistered) {
  int calls = 0;
  ScriptedAPI api([&](const std::string& n) { return ++calls < 4 ? taken(n) : registered(n); });
  Started r = start(&api);
  ASSERT_TRUE(r.tunnel);
  auto names = api.names();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(log.Matching("taken, retrying with: ").size(), 3u);
  std::string name = names[3];
  EXPECT_TRUE(log.WaitFor("[pelora] subdomain ready: " + name + ".t.test (id=sd_" + name + ")"));
  EXPECT_TRUE(log.WaitFor("[pelora] open in browser: https://" + name + ".t.test?token=acc3ss"));
  EXPECT_TRUE(log.WaitFor("[pelora] subdomain state saved to " + substore::Path(cfg.DataDir)));
  auto saved = substore::Load(cfg.DataDir);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->Name, name);
  // The wrapper-style stand-in gets the subdomain's token on its command line.
  EXPECT_TRUE(log.WaitFor("[kavio] kavio> args: -k kvt_" + name + " -p 8091"));
  EXPECT_TRUE(log.WaitFor("[kavio] tunnel: public url = https://standin.t.test"));
  EXPECT_TRUE(log.WaitFor("open in browser: https://standin.t.test?token=acc3ss"));
  EXPECT_EQ(r.relayURLs,
            (std::vector<std::string>{"https://" + name + ".t.test", "https://standin.t.test"}));
}

TEST_F(TunnelStartFlow, RegistrationFailuresLeaveTheServerWithoutATunnel) {
  struct Case {
    std::string name;
    std::function<std::pair<int, std::string>(const std::string&)> answer;
    std::string configured, saved;
    size_t wantCalls;
    bool wantStateKept;
    std::string wantReason;
  } cases[] = {
      {"every name taken", taken, "", "", 4, false, "-> 409"},
      {"configured name taken", taken, "mine", "", 1, false, "-> 409"},
      // A saved name the service is briefly unable to confirm stays saved.
      {"saved name, service down",
       [](const std::string&) {
         return std::pair{503, std::string("maintenance")};
       },
       "", "kept", 1, true, "-> 503: maintenance"},
      {"empty token",
       [](const std::string&) {
         return std::pair{200, std::string()};
       },
       "", "", 1, false, "returned no tunnel token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg.DataDir);
    cfg.Tunnel.Subdomain = c.configured;
    if (!c.saved.empty()) saveName(c.saved);
    LogCapture caseLog;
    ScriptedAPI api(c.answer);
    Started r = start(&api);
    EXPECT_FALSE(r.tunnel);
    EXPECT_EQ(api.names().size(), c.wantCalls);
    auto failed = caseLog.Matching("[pelora] auto-register subdomain failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(c.wantReason), std::string::npos) << failed[0];
    EXPECT_EQ(caseLog
                  .Matching("[pelora] continuing without tunnel. Set --kavio-token or "
                            "--kavio-agent-token manually.")
                  .size(),
              1u);
    EXPECT_TRUE(caseLog.Matching("subdomain ready").empty());
    EXPECT_EQ(fs::exists(substore::Path(cfg.DataDir)), c.wantStateKept);
    EXPECT_TRUE(r.relayURLs.empty());
  }
}

TEST_F(TunnelStartFlow, SavedNameReusedOrReplaced) {
  // Reused: registered again under the same name.
  saveName("keepme");
  {
    ScriptedAPI api(registered);
    Started r = start(&api);
    ASSERT_TRUE(r.tunnel);
    EXPECT_EQ(api.names(), std::vector<std::string>{"keepme"});
    EXPECT_EQ(log.Matching("[pelora] reusing saved subdomain: keepme (registered ").size(), 1u);
  }
  // Forgotten by the service (404): the file goes, a fresh name comes.
  saveName("forgotten");
  ScriptedAPI api([](const std::string& n) {
    return n == "forgotten" ? std::pair{404, std::string(R"({"error":"no such subdomain"})")}
                            : registered(n);
  });
  Started r = start(&api);
  ASSERT_TRUE(r.tunnel);
  auto names = api.names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(log.Matching("[pelora] saved subdomain \"forgotten\" no longer usable (kavio API "
                         "/kavio-api/subdomain/register -> 404: no such subdomain); generating a "
                         "fresh one")
                .size(),
            1u);
  EXPECT_EQ((*substore::Load(cfg.DataDir))->Name, names[1]);
}

TEST_F(TunnelStartFlow, CorruptStateAndFreeMode) {
  fs::create_directories(cfg.DataDir);
  std::ofstream(substore::Path(cfg.DataDir)) << "{{{";
  ScriptedAPI api(registered);
  Started r = start(&api);
  ASSERT_TRUE(r.tunnel);
  EXPECT_EQ(log.Matching("[pelora] warning: could not load saved subdomain: parse subdomain state ")
                .size(),
            1u);
  EXPECT_EQ(log.Matching("[pelora] no subdomain set, generated: pelora-").size(), 1u);
  r.tunnel.reset();

  // Neither key: the free-mode notice, and the client runs without a token.
  Started f = start(nullptr, "");
  ASSERT_TRUE(f.tunnel);
  EXPECT_EQ(log.Matching("[pelora] no kavio key configured — starting free proxy-address mode "
                         "(random https://free.test/<code> URL, valid ~24h; set a key in the tray "
                         "settings for a permanent subdomain)")
                .size(),
            1u);
  EXPECT_TRUE(log.WaitFor("[kavio] kavio> args: -p 8091"));
}

TEST_F(TunnelStartFlow, SilentClient) {
  cfg.Tunnel.Binary = dir.path + "/silent";
  std::ofstream(cfg.Tunnel.Binary) << "#!/bin/sh\nexec sleep 30\n";
  ::chmod(cfg.Tunnel.Binary.c_str(), 0755);
  ::setenv("KAVIO_API_BASE", "http://127.0.0.1:1", 1);
  TunnelStartDeps deps;
  deps.setRelayURL = [](std::string) { ADD_FAILURE() << "no address expected"; };
  deps.clientWait = 500ms;
  EXPECT_FALSE(StartTunnel(8091, "", cfg, deps, {}));
  EXPECT_EQ(log.Matching("tunnel: tunnel: timed out after 500ms waiting for public url "
                         "(continuing without public URL; use --tunnel off or install kavio)")
                .size(),
            1u);
}

// ---- The real programs together ----

std::string bin(const std::string& name) {
  const char* d = std::getenv("PELORA_BIN_DIR");
  return std::string(d ? d : "build/bin") + "/" + name;
}

// The pids of a process's children.
std::vector<int> childrenOf(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    int c;
    while (f >> c) out.push_back(c);
  }
  return out;
}

std::string cmdline(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

bool gone(int pid) {
  for (int i = 0; i < 250; i++) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // Exited (or a zombie waiting for its reaper).
    if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class RealTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = std::make_unique<Child>(
        std::vector<std::string>{bin("kavio-relay"), "-listen", "127.0.0.1:0", "-data-dir",
                                 dir.path + "/relay", "-free-host", "free.test", "-domain-base",
                                 "t.test", "-public-scheme", "http", "-threads", "1"});
    auto line = relay->WaitLine("listening on http://");
    ASSERT_TRUE(line) << relay->Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, std::regex("127\\.0\\.0\\.1:(\\d+)")));
    relayAddr = "127.0.0.1:" + m[1].str();
    Child add({bin("kavio-relay"), "-data-dir", dir.path + "/relay", "agent", "add", "box"});
    auto t = add.WaitLine("kva_");
    ASSERT_TRUE(t) << add.Output();
    agent = *t;
  }
  std::unique_ptr<Child> server(const std::string& agentToken) {
    int port = testsupport::FreePort();
    localPort = port;
    return std::make_unique<Child>(
        std::vector<std::string>{bin("pelora-server"), "-demo", "-token", "acc3ss", "-listen",
                                 "127.0.0.1:" + std::to_string(port), "-data-dir",
                                 dir.path + "/data", "-kavio-agent-token", agentToken},
        std::vector<std::string>{"KAVIO_SERVER=" + relayAddr, "KAVIO_API_BASE=http://" + relayAddr,
                                 "KAVIO_DOMAIN_BASE=t.test", "KAVIO_FREE_HOST=free.test",
                                 "HOME=" + dir.path, "KAVIO_TOKEN"});
  }
  TempDir dir;
  std::unique_ptr<Child> relay;
  std::string relayAddr, agent;
  int localPort = 0;
};

TEST_F(RealTunnel, AgentTokenRegistersRestartsAndTheClientDiesWithTheServer) {
  std::string name;
  {
    auto srv = server(agent);
    auto ready = srv->WaitLine("[pelora] subdomain ready: ", 30s);
    ASSERT_TRUE(ready) << srv->Output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*ready, m, std::regex("ready: (pelora-[a-z0-9-]+)\\.t\\.test")));
    name = m[1];
    auto url = srv->WaitLine("[kavio] tunnel: public url = ", 30s);
    ASSERT_TRUE(url) << srv->Output();
    EXPECT_NE(url->find("http://" + name + ".t.test"), std::string::npos) << *url;
    ASSERT_TRUE(srv->WaitLine("open in browser: http://" + name + ".t.test"));
    ASSERT_TRUE(srv->WaitLine("open this URL in any browser to control the desktop remotely"));

    // A visitor reaches the server through the relay by the subdomain.
    auto page = testsupport::HttpDo(std::stoi(relayAddr.substr(10)), "GET", "/?token=acc3ss", "",
                                    {{"Host", name + ".t.test"}});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    // The child is our kavio-client, with its own home and no token on
    // its command line.
    auto kids = childrenOf(srv->pid());
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_NE(cmdline(kids[0]).find("kavio-client -p " + std::to_string(localPort)),
              std::string::npos)
        << cmdline(kids[0]);
    EXPECT_EQ(cmdline(kids[0]).find("kvt_"), std::string::npos) << cmdline(kids[0]);
    EXPECT_TRUE(fs::is_directory(dir.path + "/data/kavio-home/.kavio"));

    // An orderly stop ends the child first.
    srv->Signal(SIGTERM);
    EXPECT_TRUE(srv->Wait(10s));
    EXPECT_TRUE(gone(kids[0]));
  }
  // A restart registers the saved name again: the same address.
  auto srv = server(agent);
  ASSERT_TRUE(srv->WaitLine("[pelora] reusing saved subdomain: " + name, 30s)) << srv->Output();
  ASSERT_TRUE(srv->WaitLine("[kavio] tunnel: public url = http://" + name + ".t.test", 30s))
      << srv->Output();
  auto kids = childrenOf(srv->pid());
  ASSERT_EQ(kids.size(), 1u);
  // However the server ends, its client ends with it.
  srv->Signal(SIGKILL);
  EXPECT_TRUE(srv->Wait(10s));
  EXPECT_TRUE(gone(kids[0]));
}

TEST_F(RealTunnel, AnotherAgentsNameGives409) {
  // The name belongs to another agent: the configured name fails at once.
  Child other({bin("kavio-relay"), "-data-dir", dir.path + "/relay", "agent", "add", "other"});
  auto otherToken = other.WaitLine("kva_");
  ASSERT_TRUE(otherToken);
  auto reg =
      testsupport::HttpDo(std::stoi(relayAddr.substr(10)), "POST", "/kavio-api/subdomain/register",
                          R"({"name":"shared"})", {{"Authorization", "Bearer " + *otherToken}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto srv = std::make_unique<Child>(
      std::vector<std::string>{bin("pelora-server"), "-demo", "-listen",
                               "127.0.0.1:" + std::to_string(testsupport::FreePort()), "-data-dir",
                               dir.path + "/data", "-kavio-agent-token", agent, "-kavio-subdomain",
                               "shared"},
      std::vector<std::string>{"KAVIO_SERVER=" + relayAddr, "KAVIO_API_BASE=http://" + relayAddr,
                               "KAVIO_DOMAIN_BASE=t.test", "HOME=" + dir.path});
  auto failed = srv->WaitLine("[pelora] auto-register subdomain failed: ", 30s);
  ASSERT_TRUE(failed) << srv->Output();
  EXPECT_NE(failed->find("kavio API /kavio-api/subdomain/register -> 409: subdomain \"shared\" is "
                         "already taken"),
            std::string::npos)
      << *failed;
  EXPECT_TRUE(srv->WaitLine("[pelora] continuing without tunnel."));
  EXPECT_TRUE(childrenOf(srv->pid()).empty());
}

}  // namespace
}  // namespace pelora::startup
