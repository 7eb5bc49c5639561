// pelora-tray as a program on a system without a notification area: it runs
// pelora-server (found beside it) with a fresh access token, prints the
// public address the server's tunnel got from a private kavio-relay, and on
// Ctrl+C stops the server and its tunnel client and ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/testsupport/testsupport.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelora::testsupport::Child;

std::string bin(const std::string& name) {
  const char* d = std::getenv("PELORA_BIN_DIR");
  return std::string(d ? d : "build/bin") + "/" + name;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(TrayProgram, ServerOnlyModeRunsTheServerPrintsItsAddressAndStopsOnCtrlC) {
  char tmpl[] = "/tmp/pelora-tray-test-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  Child relay({bin("kavio-relay"), "-listen", "127.0.0.1:0", "-data-dir", dir.string(),
               "-free-host", "relay.test:6639", "-domain-base", "relay.test", "-public-scheme",
               "http", "-threads", "1"});
  auto listening = relay.WaitLine("listening on http://");
  ASSERT_TRUE(listening) << relay.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*listening, m, std::regex("127\\.0\\.0\\.1:(\\d+)")));
  const std::string relayAddr = m[0];
  const int relayPort = std::stoi(m[1]);

  fs::path home = dir / "home";
  fs::create_directory(home);
  Child tray({bin("pelora-tray")},
             {"HOME=" + home.string(), "KAVIO_SERVER=" + relayAddr,
              "KAVIO_API_BASE=http://" + relayAddr, "KAVIO_DOMAIN_BASE=relay.test",
              "KAVIO_FREE_HOST=relay.test:6639", "DISPLAY", "LANG=C", "LC_ALL", "LC_MESSAGES"});
  EXPECT_TRUE(
      tray.WaitLine("Pelora no GUI/tray environment detected — running in server-only mode (press "
                    "Ctrl+C to stop)."))
      << tray.Output();
  auto url = tray.WaitLine("Pelora public URL: ", 30s);
  ASSERT_TRUE(url) << tray.Output() << readFile(home / ".pelora" / "tray.log");

  // The token printed is the one the tray saved, privately, on first run.
  const fs::path settings = home / ".pelora" / "settings.json";
  const std::string saved = readFile(settings);
  ASSERT_TRUE(std::regex_search(saved, m, std::regex("\"auth_token\": \"([0-9a-f]{32})\"")))
      << saved;
  const std::string token = m[1];
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string printed = *url;
  ASSERT_TRUE(std::regex_match(
      printed, m,
      std::regex("Pelora public URL: http://relay\\.test:6639/([0-9a-f]+)\\?token=" + token)))
      << printed;

  // The address leads to the server's page through the relay.
  auto page =
      pelora::testsupport::HttpDo(relayPort, "GET", "/" + std::string(m[1]) + "/?token=" + token,
                                  "", {{"Host", "relay.test:6639"}});
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);

  // The log has the server's lines, never the token in clear.
  std::string log = readFile(home / ".pelora" / "tray.log");
  EXPECT_TRUE(std::regex_search(
      log.substr(0, 60),
      std::regex("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d === Tray log started ===\n")))
      << log.substr(0, 80);
  EXPECT_EQ(log.find(token), std::string::npos);
  ASSERT_TRUE(std::regex_search(log, m, std::regex("\\[tray\\] server started, PID=(\\d+)")));
  const pid_t server = std::stoi(m[1]);

  tray.Signal(SIGINT);
  EXPECT_EQ(tray.Wait(10s), 0) << tray.Output();
  EXPECT_TRUE(tray.Output().ends_with("Pelora: shutting down (server-only mode).\n"))
      << tray.Output();
  EXPECT_NE(::kill(server, 0), 0) << "the server is gone";
  log = readFile(home / ".pelora" / "tray.log");
  EXPECT_NE(log.find("[tray] server stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("[kavio] kavio>   Stopped"), std::string::npos)
      << "the tunnel client ended in order";
  relay.Signal(SIGTERM);
  relay.Wait();
  fs::remove_all(dir);
}

}  // namespace
