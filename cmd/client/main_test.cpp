// kavio-client as a program: its options and usage text, and its tunnel
// session against the real kavio-relay on loopback. Each client runs with
// HOME (and TMPDIR) in a folder of its own, KAVIO_SERVER pointing at the
// relay, and a time scale for its waits where a test goes through back-off
// or standby.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/client/options.h"
#include "cmd/client/test_helpers.h"
#include "internal/base/text.h"
#include "internal/testsupport/testsupport.h"

namespace {
using namespace kaviotest;
namespace cmd = pelora::clientcmd;

// ---- command line ----

TEST(Options, PrecedenceRules) {
  const std::string def = "relay.test:6639";
  struct Case {
    std::vector<std::string> args;
    std::string token, server;
    int port;
    bool p2p;
  } cases[] = {
      {{"--key", "A", "-k", "B"}, "A", def, 0, false},
      {{"-k", "B"}, "B", def, 0, false},
      {{"-p", "0", "--port", "9000"}, "", def, 9000, false},
      {{"-p", "8080", "--port=9000"}, "", def, 8080, false},
      {{"--server", "other:1"}, "", "other:1", 0, false},
      {{"-s", "mine:1", "--server", "other:1"}, "", "mine:1", 0, false},
      {{"--p2p", "--no-p2p"}, "", def, 0, false},
      {{"-p2p"}, "", def, 0, true},
      {{"--p2p=false"}, "", def, 0, false},
      {{"-p", "1", "rest", "-k", "X"}, "", def, 1, false},  // parsing stops at "rest"
  };
  for (const auto& c : cases) {
    cmd::Options o;
    std::string err;
    ASSERT_EQ(cmd::Parse(c.args, def, &o, &err), cmd::Outcome::kOk) << err;
    auto r = cmd::Resolve(o, def);
    EXPECT_EQ(r.token, c.token) << c.args[0];
    EXPECT_EQ(r.server, c.server) << c.args[0];
    EXPECT_EQ(r.local_port, c.port) << c.args[0];
    EXPECT_EQ(r.p2p, c.p2p) << c.args[0];
  }
  cmd::Options o;
  std::string err;
  ASSERT_EQ(cmd::Parse({"--tcp-ports", " 22, 80", "--host=h", "--daemon"}, def, &o, &err),
            cmd::Outcome::kOk);
  EXPECT_EQ(o.tcp_ports, " 22, 80");
  EXPECT_EQ(o.host, "h");
  EXPECT_TRUE(o.daemon);
}

TEST(CommandLine, UsageTextAndOptionErrors) {
  TempDir home;
  std::string golden = readFile(std::getenv("KAVIO_USAGE_GOLDEN"));
  ASSERT_FALSE(golden.empty());
  // The usage names the default server and domain; fixed here for the golden file.
  std::vector<std::string> env = {"HOME=" + home.path, "KAVIO_SERVER=relay.test:6639",
                                  "KAVIO_DOMAIN_BASE=relay.test"};
  {
    Child help({bin("kavio-client"), "-h"}, env);
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_EQ(help.Output(), golden);
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-p", "eighty"}, "invalid value \"eighty\" for flag -p: parse error"},
      {{"-p", "99999999999"}, "invalid value \"99999999999\" for flag -p: value out of range"},
      {{"-k"}, "flag needs an argument: -k"},
      {{"--daemon=maybe"}, "invalid boolean value \"maybe\" for -daemon: parse error"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {bin("kavio-client")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, env);
    EXPECT_EQ(child.Wait(), 2) << c.error;
    EXPECT_EQ(child.Output(), c.error + "\n" + golden);
  }
  Child none({bin("kavio-client"), "-k", "kvt_x"}, env);
  EXPECT_EQ(none.Wait(), 1);
  EXPECT_TRUE(none.Output().ends_with(
      "Error: either -p (local port) or --tcp-ports must be specified.\n"
      "Use -p PORT for HTTP tunneling, or --tcp-ports 22 for SSH/RDP forwarding.\n"
      "Run 'kavio-client --help' for more information.\n"))
      << none.Output();
}

TEST(CommandLine, NoLocalServiceIsAnError) {
  TempDir home;
  int closed = pelora::testsupport::FreePort();
  auto c = startClient(home.path, "127.0.0.1:1", {"-p", std::to_string(closed)});
  EXPECT_EQ(c->Wait(), 1);
  std::string out = c->Output();
  EXPECT_NE(out.find("  [Warning] No service is listening on localhost:" + std::to_string(closed)),
            std::string::npos);
  EXPECT_NE(out.find("Error: local service not available on localhost:" + std::to_string(closed)),
            std::string::npos);
}

// ---- the tunnel against the relay ----

struct TunnelTest : ::testing::Test {
  TempDir data, home;
  LocalPort local;
  std::string p() { return std::to_string(local.port); }
};

TEST_F(TunnelTest, FreeTunnelKeepsItsAddressAcrossRestarts) {
  Relay relay(data.path);
  std::string url;
  {
    auto c = startClient(home.path, relay.server(), {"-p", p()});
    auto line = c->WaitLine("[OK] Proxy URL: ");
    ASSERT_TRUE(line) << c->Output();
    url = line->substr(line->find("http://"));
    EXPECT_TRUE(std::regex_match(url, std::regex("http://relay\\.test:6639/[0-9a-f]+"))) << url;
    ASSERT_TRUE(c->WaitLine("[OK] Auth token persisted to: "));
    std::string out = c->Output();
    EXPECT_NE(out.find("\n  Tunnel Client v4.12.6 (Relay + HTTP-Port + TCP + Subdomain)\n"
                       "  Server:     " +
                       relay.server() +
                       "\n"
                       "  Mode:       Free (client ID: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  Local:      localhost:" + p() +
                       "\n"
                       "  P2P direct: Relay mode (default, stable URL, no redirect)\n\n"
                       "  [Connecting]...\n  [OK] Tunnel established\n  [OK] Tunnel code: "),
              std::string::npos)
        << out;
    // Neither the token nor the client id appears in full.
    std::string tokenFile = readFile(home.path + "/.kavio/auth_token");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(tokenFile, m, std::regex("\"token\": \"([^\"]+)\"")));
    std::string token = m[1];
    std::string id(pelora::base::TrimSpace(readFile(home.path + "/.kavio/client_id")));
    EXPECT_EQ(out.find(token), std::string::npos);
    EXPECT_EQ(out.find(id.substr(0, 9)), std::string::npos);
    EXPECT_NE(out.find("  [OK] Auth token: " + token.substr(0, 8) + "...\n"), std::string::npos);
    EXPECT_NE(out.find("  Mode:       Free (client ID: " + id.substr(0, 8) + "...)\n"),
              std::string::npos);

    c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(), 0);
    out = c->Output();
    EXPECT_NE(out.find("\n  Received signal, shutting down...\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\n  Stopped\n")) << out;
  }
  // No lock file outlives its run.
  for (const auto& e : fs::directory_iterator(home.path + "/.kavio")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tunnel-")) << e.path();
  }
  auto again = startClient(home.path, relay.server(), {"-p", p()});
  ASSERT_TRUE(again->WaitLine("[OK] Proxy URL: ")) << again->Output();
  EXPECT_EQ(countLines(*again, "  [Info] Reusing persisted auth_token for stable tunnel URL"), 1);
  EXPECT_EQ(countLines(*again, "  [OK] Proxy URL: " + url), 1) << again->Output();
}

TEST_F(TunnelTest, SameClientElsewhereReplacesTheFirst) {
  Relay relay(data.path);
  auto first = startClient(home.path, relay.server(), {"-p", p()});
  ASSERT_TRUE(first->WaitLine("[OK] Auth token persisted to: ")) << first->Output();
  // A second machine with the same identity: the same client id and token.
  TempDir other;
  fs::copy(home.path + "/.kavio", other.path + "/.kavio");
  auto second = startClient(other.path, relay.server(), {"-p", p()});
  ASSERT_TRUE(second->WaitLine("[OK] Proxy URL: ")) << second->Output();
  EXPECT_EQ(first->Wait(), 0) << first->Output();
  std::string out = first->Output();
  EXPECT_NE(out.find("  [Error] Connection replaced by newer connection of this client\n"
                     "  [Info] Replaced by a newer connection of this client - stopping.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\n  Stopped\n")) << out;
}

TEST_F(TunnelTest, AnotherClientWithTheSameKeyStandsByUntilTheTunnelIsFree) {
  Relay relay(data.path);
  std::string key = relay.RegisterSubdomain("web");
  auto first = startClient(home.path, relay.server(), {"-k", key, "-p", p()});
  auto mode = first->WaitLine("[OK] Subdomain mode: ");
  ASSERT_TRUE(mode) << first->Output();
  EXPECT_EQ(*mode, "  [OK] Subdomain mode: http://web.relay.test (subdomain routing only)");
  EXPECT_EQ(countLines(*first, "  Key:        " + key.substr(0, 8) + "..."), 1);
  EXPECT_EQ(first->Output().find(key), std::string::npos);

  TempDir other;
  auto second = startClient(other.path, relay.server(), {"-k", key, "-p", p()}, 0.01);
  ASSERT_TRUE(second->WaitLine("[Reconnect] Tunnel occupied, retrying in ")) << second->Output();
  EXPECT_EQ(countLines(*second,
                       "  [Occupied] Tunnel occupied by another connection - standing by (will "
                       "take over only after it stops)"),
            1);
  auto wait = second->WaitLine("retrying in ");
  EXPECT_TRUE(std::regex_search(*wait, std::regex("retrying in 3\\d(\\.\\d+)?s\\.\\.\\.$")))
      << *wait;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_TRUE(second->WaitLine("[OK] Subdomain mode: http://web.relay.test")) << second->Output();
}

TEST_F(TunnelTest, RefusedCredentialsAreFatal) {
  Relay relay(data.path);
  auto bad = startClient(home.path, relay.server(), {"-k", "kvt_not_a_token", "-p", p()});
  EXPECT_EQ(bad->Wait(), 1);
  std::string out = bad->Output();
  EXPECT_NE(out.find("  [Fatal] authentication failed (HTTP 401): invalid tunnel token — not "
                     "retrying. Check your -k token.\n"
                     "  [Error] authentication failed (HTTP 401): invalid tunnel token\n"
                     "  [Fatal] Authentication failed — stopping. Fix the token and restart.\n"
                     "Error: authentication failed (HTTP 401): invalid tunnel token\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Cleared persisted"), std::string::npos);  // no token of ours was refused
}

TEST_F(TunnelTest, RefusedPersistedTokenIsCleared) {
  {
    Relay relay(data.path);
    auto c = startClient(home.path, relay.server(), {"-p", p()});
    ASSERT_TRUE(c->WaitLine("[OK] Auth token persisted to: ")) << c->Output();
  }
  // The same address, but a relay that never issued the token.
  TempDir freshData;
  Relay fresh(freshData.path);
  std::string tokenFile = home.path + "/.kavio/auth_token";
  std::string saved = readFile(tokenFile);
  std::string portOld = saved.substr(saved.find("127.0.0.1:") + 10);
  portOld = portOld.substr(0, portOld.find('"'));
  // The token is recorded for the old relay's address: point this one there.
  fs::remove(tokenFile);
  std::ofstream(tokenFile) << std::regex_replace(saved, std::regex("127\\.0\\.0\\.1:" + portOld),
                                                 fresh.server());
  auto c = startClient(home.path, fresh.server(), {"-p", p()});
  EXPECT_EQ(c->Wait(), 1);
  std::string out = c->Output();
  EXPECT_NE(out.find("  [Info] Reusing persisted auth_token for stable tunnel URL\n"),
            std::string::npos);
  EXPECT_NE(out.find("  [Info] Cleared persisted auth_token -- will use client_id on next start.\n"
                     "  [Fatal] Authentication failed — stopping. Fix the token and restart.\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(tokenFile));
}

TEST_F(TunnelTest, SecondInstanceOnThisMachineStandsByUntilTheFirstDies) {
  Relay relay(data.path);
  auto first = startClient(home.path, relay.server(), {"-p", p()});
  auto line = first->WaitLine("[OK] Proxy URL: ");
  ASSERT_TRUE(line) << first->Output();
  ASSERT_TRUE(first->WaitLine("[OK] Auth token persisted to: "));
  auto second = startClient(home.path, relay.server(), {"-p", p()}, 0.01);
  ASSERT_TRUE(
      second->WaitLine("  [Standby] It keeps the tunnel; this instance waits 30s and "
                       "retries (no conflict, no kicking)."))
      << second->Output();
  EXPECT_EQ(countLines(*second,
                       "  [Standby] Another kavio instance for this tunnel is already "
                       "running on this machine."),
            countLines(*second, "  [Standby] It keeps the tunnel"));
  EXPECT_EQ(countLines(*second, "[Connecting]"), 0);
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(second->WaitLine(*line)) << second->Output();  // the same address, taken over
}

TEST_F(TunnelTest, BackoffDoublesToThirtySecondsAndRestartsAfterAHandshake) {
  int port = pelora::testsupport::FreePort();
  auto c = startClient(home.path, "127.0.0.1:" + std::to_string(port), {"-p", p()}, 0.001);
  std::regex re("^  \\[Reconnect\\] (\\d+)(\\.\\d+)?s later\\.\\.\\.$");
  auto waits = [&] {
    std::vector<double> out;
    for (const auto& l : c->Lines()) {
      std::smatch m;
      if (std::regex_match(l, m, re)) out.push_back(std::stod(m[1].str() + m[2].str()));
    }
    return out;
  };
  ASSERT_TRUE(c->WaitLine("Connection failed: "));
  const double base[] = {1, 2, 4, 8, 16, 30, 30};
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (waits().size() < 7 && std::chrono::steady_clock::now() < deadline) {
    c->WaitLine("\x01", 100ms);  // no such line: a bounded wait for more output
  }
  auto w = waits();
  ASSERT_GE(w.size(), 7u) << c->Output();
  for (size_t i = 0; i < 7; i++) {
    EXPECT_GE(w[i], base[i]) << i;
    EXPECT_LT(w[i], base[i] + 3) << i;  // plus 0 to 2.999 s
  }
  Relay relay(data.path, port);
  ASSERT_TRUE(c->WaitLine("[OK] Proxy URL: ", 20s)) << c->Output();
  size_t before = waits().size();
  relay.child->Signal(SIGTERM);  // closes every tunnel with 1001
  ASSERT_TRUE(relay.child->Wait(15s));
  deadline = std::chrono::steady_clock::now() + 20s;
  while (waits().size() <= before && std::chrono::steady_clock::now() < deadline) {
    c->WaitLine("\x01", 100ms);
  }
  w = waits();
  ASSERT_GT(w.size(), before);
  EXPECT_LT(w[before], 4) << "the sequence starts again at 1 s";
}

TEST_F(TunnelTest, SilentRelayIsGivenUpAndReconnected) {
  Relay relay(data.path);
  auto c = startClient(home.path, relay.server(), {"-p", p()}, 0.01);
  ASSERT_TRUE(c->WaitLine("[OK] Proxy URL: ")) << c->Output();
  relay.child->Signal(SIGSTOP);
  // 120 s of silence (1.2 s scaled) ends the connection without an error line.
  auto closing = c->WaitLine("  [WS] Closing websocket connection (held ");
  ASSERT_TRUE(closing) << c->Output();
  EXPECT_TRUE(std::regex_search(*closing, std::regex("held \\d+s\\)$"))) << *closing;
  ASSERT_TRUE(c->WaitLine("[Reconnect] "));
  // The stopped relay accepts the connection but never answers the handshake.
  EXPECT_TRUE(c->WaitLine("  [Error] Connection failed: i/o timeout")) << c->Output();
  relay.child->Signal(SIGCONT);
  auto lines = c->Lines();
  for (const auto& l : lines) EXPECT_EQ(l.find("WebSocket read error"), std::string::npos) << l;
}

TEST_F(TunnelTest, StopDuringTheHandshakeEndsAtOnce) {
  // A service that accepts the TCP connection and never answers.
  int port = 0;
  int fd = pelora::testsupport::ListenLoopback(&port);
  auto c = startClient(home.path, "127.0.0.1:" + std::to_string(port), {"-p", p()});
  ASSERT_TRUE(c->WaitLine("[Connecting]..."));
  c->Signal(SIGTERM);
  // Well within the 10 s handshake limit (and the 2 s shutdown limit).
  EXPECT_EQ(c->Wait(5s), 0) << c->Output();
  EXPECT_TRUE(c->Output().ends_with("\n  Received signal, shutting down...\n\n  Stopped\n"))
      << c->Output();
  ::close(fd);
}

// A relay that does not answer the close frame makes shutdown wait for it
// (at most about a second); a second signal ends the process at once.
TEST_F(TunnelTest, SecondSignalEndsShutdownAtOnce) {
  Relay relay(data.path);
  for (bool twice : {false, true}) {
    TempDir own;
    auto c = startClient(own.path, relay.server(), {"-p", p()});
    ASSERT_TRUE(c->WaitLine("[OK] Proxy URL: ")) << c->Output();
    relay.child->Signal(SIGSTOP);
    c->Signal(SIGTERM);
    ASSERT_TRUE(c->WaitLine("Received signal, shutting down..."));
    if (twice) c->Signal(SIGTERM);
    EXPECT_EQ(c->Wait(), twice ? 1 : 0) << c->Output();
    EXPECT_EQ(c->Output().ends_with("\n  Stopped\n"), !twice) << c->Output();
    relay.child->Signal(SIGCONT);
  }
}

bool processGone(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);  // not our child: nothing to wait on but the pid
  }
  return false;
}

TEST_F(TunnelTest, DaemonStartsAndStops) {
  Relay relay(data.path);
  {
    auto noFile = startClient(home.path, relay.server(), {"--stop"});
    EXPECT_EQ(noFile->Wait(), 1);
    EXPECT_EQ(noFile->Output(), "Daemon not running (PID file not found)\n");
  }
  auto starter = startClient(home.path, relay.server(), {"-p", p(), "--daemon"});
  EXPECT_EQ(starter->Wait(), 0) << starter->Output();
  auto started = starter->WaitLine("  Daemon started (PID: ");
  ASSERT_TRUE(started) << starter->Output();
  EXPECT_EQ(countLines(*starter, "  Log file: " + home.path + "/kavio-client.log"), 1);
  int pid = std::stoi(started->substr(started->find(':') + 2));
  std::string pidFile = home.path + "/.kavio/kavio-client.pid";
  EXPECT_EQ(readFile(pidFile), std::to_string(pid));

  // The daemon's output goes to the log.
  std::string log = home.path + "/kavio-client.log";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (readFile(log).find("[OK] Proxy URL: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // a file has no event to wait on
  }
  ASSERT_NE(readFile(log).find("[OK] Proxy URL: "), std::string::npos) << readFile(log);

  auto stop = startClient(home.path, relay.server(), {"--stop"});
  EXPECT_EQ(stop->Wait(), 0);
  EXPECT_EQ(stop->Output(), "  Daemon stopped (PID: " + std::to_string(pid) + ")\n");
  EXPECT_TRUE(processGone(pid, 5s));
  EXPECT_NE(readFile(log).find("\n  Stopped\n"), std::string::npos) << readFile(log);
  EXPECT_FALSE(fs::exists(pidFile));

  // A PID file that names something other than kavio-client is not signalled.
  std::ofstream(pidFile) << ::getpid();
  auto refuse = startClient(home.path, relay.server(), {"--stop"});
  EXPECT_EQ(refuse->Wait(), 1);
  EXPECT_NE(refuse->Output().find("is not a running kavio-client"), std::string::npos);
}

}  // namespace
