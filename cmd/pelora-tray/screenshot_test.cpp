// The screenshot command's parts: the addresses asked, the exchange with a
// real (scripted) HTTP server, the folder and the file.
#include "cmd/pelora-tray/screenshot.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/pelora-tray/test_http.h"

namespace pelora::trayapp {
namespace {
namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef";

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/pelora-shot-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  std::string path;
};

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Screenshot, Targets) {
  struct {
    std::string local, pub;
    std::vector<std::string> want;
  } cases[] = {
      {"http://127.0.0.1:8091", "", {"http://127.0.0.1:8091"}},
      {"http://127.0.0.1:8091/",
       "https://pc.relay.example//",
       {"http://127.0.0.1:8091", "https://pc.relay.example"}},
      {"", "https://pc.relay.example", {"https://pc.relay.example"}},
      {"", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenshotTargets(c.local, c.pub), c.want) << c.local;
}

// Targets in order until one gives a picture; every failure logged and the
// token masked in every line and error.
TEST(Screenshot, FetchTriesTheTargetsInOrder) {
  testhttp::Server ok({{"/api/screenshot", 200, "\x89PNG picture"}});
  testhttp::Server empty({{"/api/screenshot", 200, ""}});
  testhttp::Server refuses({{"/api/screenshot", 401, "{\"error\":\"unauthorized\"}"}});
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());

  std::vector<std::string> logs;
  auto log = [&](const std::string& l) { logs.push_back(l); };

  // The local address refuses the connection; the public one answers.
  auto png = FetchScreenshot({closed, ok.base()}, kToken, log);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(*png, "\x89PNG picture");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(
      logs[0].starts_with("[tray] screenshot: " + closed + "/api/screenshot?token=0123****: "))
      << logs[0];
  auto heads = ok.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /api/screenshot?token=" + kToken + " HTTP/1.1\r\n"))
      << heads[0];
  EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos) << heads[0];

  // An empty picture counts as a failure: the next target is asked.
  logs.clear();
  png = FetchScreenshot({empty.base(), ok.base()}, kToken, log);
  ASSERT_TRUE(png);
  EXPECT_TRUE(logs.empty());

  // Refused everywhere: the last error, one line per target.
  logs.clear();
  png = FetchScreenshot(ScreenshotTargets(refuses.base() + "/", refuses.base()), kToken, log);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(),
            "HTTP 401 from " + refuses.base() + "/api/screenshot?token=0123****");
  EXPECT_EQ(logs.size(), 2u);
  for (const auto& l : logs) EXPECT_EQ(l.find(kToken), std::string::npos) << l;

  // No token: no query. Nothing to ask: says so.
  ASSERT_TRUE(FetchScreenshot({ok.base()}, "", log));
  EXPECT_TRUE(ok.heads().back().starts_with("GET /api/screenshot HTTP/1.1\r\n"))
      << ok.heads().back();
  png = FetchScreenshot({}, kToken, log);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "no screenshot endpoint available (server not running?)");
}

TEST(Screenshot, FolderFallsBackButNeverFails) {
  TempDir home;
  EXPECT_EQ(ScreenshotDir(home.path), home.path + "/Pictures/Pelora");
  EXPECT_TRUE(fs::is_directory(home.path + "/Pictures/Pelora"));

  TempDir blocked;  // "Pictures" is a file: the second choice
  std::ofstream(blocked.path + "/Pictures") << "x";
  EXPECT_EQ(ScreenshotDir(blocked.path), blocked.path + "/Pelora");

  TempDir full;  // both blocked: the home folder itself
  std::ofstream(full.path + "/Pictures") << "x";
  std::ofstream(full.path + "/Pelora") << "x";
  EXPECT_EQ(ScreenshotDir(full.path), full.path);

  EXPECT_EQ(ScreenshotDir(""), fs::temp_directory_path().string());
}

// Two pictures in one second both survive; the bytes go in as received.
TEST(Screenshot, SaveNamesByTimeAndNeverOverwrites) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TempDir dir;
  const std::time_t when = 1740816550;  // 2025-03-01 08:09:10 UTC
  std::string bytes("\x89PNG\0\r\n", 7);
  auto first = SaveScreenshotPNG(bytes, dir.path, when);
  auto second = SaveScreenshotPNG("second", dir.path, when);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir.path + "/pelora-20250301-080910.png");
  EXPECT_EQ(*second, dir.path + "/pelora-20250301-080910-2.png");
  EXPECT_EQ(readFile(*first), bytes);
  EXPECT_EQ(readFile(*second), "second");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(::umask(022)));

  if (::geteuid() != 0) {  // root writes anywhere
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
    auto refused = SaveScreenshotPNG(bytes, dir.path, when + 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("pelora-20250301-080911.png"), std::string::npos);
  }
  auto missing = SaveScreenshotPNG(bytes, dir.path + "/gone", when);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace pelora::trayapp
