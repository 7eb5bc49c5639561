#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace pelora::config {
namespace {
namespace fs = std::filesystem;

std::map<std::string, std::string>* g_env;
const char* fakeEnv(const char* k) {
  auto it = g_env->find(k);
  return it == g_env->end() ? nullptr : it->second.c_str();
}
Config withEnv(std::map<std::string, std::string> env) {
  g_env = &env;
  return FromEnv(fakeEnv);
}

TEST(Config, Defaults) {
  Config c = withEnv({});
  EXPECT_EQ(c.ListenAddr, "127.0.0.1:8091");
  EXPECT_EQ(c.DefaultQuality, "medium");
  EXPECT_EQ(c.MaxFPS, 15);
  EXPECT_TRUE(c.Clipboard);
  EXPECT_EQ(c.Mode, "auto");
  EXPECT_TRUE(c.Tunnel.Enabled);
  EXPECT_FALSE(c.Demo);
  EXPECT_TRUE(c.Validate());
}

TEST(Config, EnvironmentRules) {
  struct {
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {{{"PELORA_FPS", "abc"}}, [](const Config& c) { EXPECT_EQ(c.MaxFPS, 15); }},
      {{{"PELORA_FPS", "30"}}, [](const Config& c) { EXPECT_EQ(c.MaxFPS, 30); }},
      {{{"PELORA_CLIPBOARD", "off"}}, [](const Config& c) { EXPECT_FALSE(c.Clipboard); }},
      {{{"PELORA_CLIPBOARD", ""}}, [](const Config& c) { EXPECT_TRUE(c.Clipboard); }},
      {{{"PELORA_DEMO", " YES "}}, [](const Config& c) { EXPECT_TRUE(c.Demo); }},
      {{{"PELORA_TUNNEL", "nah"}}, [](const Config& c) { EXPECT_FALSE(c.Tunnel.Enabled); }},
      {{{"PELORA_LISTEN", ""}}, [](const Config& c) { EXPECT_EQ(c.ListenAddr, "127.0.0.1:8091"); }},
      {{{"PELORA_LISTEN", ":9000"}, {"PELORA_KAVIO_PORT", "7000"}, {"PELORA_TOKEN", "tk"}},
       [](const Config& c) {
         EXPECT_EQ(c.ListenAddr, ":9000");
         EXPECT_EQ(c.Tunnel.LocalPort, 7000);
         EXPECT_EQ(c.AuthToken, "tk");
       }},
  };
  for (auto& tc : cases) tc.check(withEnv(tc.env));
}

TEST(Config, ParseBoolTable) {
  for (const char* t : {"1", "t", "y", "on", "yes", "true", " TRUE ", "Yes"})
    EXPECT_TRUE(parseBool(t)) << t;
  for (const char* f : {"0", "off", "no", "false", "", "2", "enable"})
    EXPECT_FALSE(parseBool(f)) << f;
}

TEST(Config, ValidateAndStartQuality) {
  Config c;
  c.DefaultQuality = "HIGH";
  EXPECT_TRUE(c.Validate());
  EXPECT_EQ(c.StartQuality(), 3);
  c.DefaultQuality = "Low";
  EXPECT_EQ(c.StartQuality(), 1);
  c.DefaultQuality = "x";
  c.Mode = "direct";
  ASSERT_FALSE(c.Validate());
  EXPECT_EQ(c.Validate().error().message(), "invalid quality \"x\" (want low|medium|high)");
  c.DefaultQuality = "medium";
  EXPECT_EQ(c.Validate().error().message(), "invalid mode \"direct\" (want auto|p2p|relay)");
  c.Mode = "P2P";
  EXPECT_TRUE(c.Validate());
}

TEST(Config, PortFromAddr) {
  EXPECT_EQ(portFromAddr("127.0.0.1:8092"), 8092);
  EXPECT_EQ(portFromAddr("[::1]:9000"), 9000);
  EXPECT_EQ(portFromAddr("localhost"), 8091);
  EXPECT_EQ(portFromAddr("host:abc"), 0);
}

class TokenFile : public ::testing::Test {
 protected:
  fs::path dir =
      fs::temp_directory_path() / ("pelora-token-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(TokenFile, GeneratesPersistsAndReuses) {
  fs::path data = dir / "a" / "b";
  mode_t old_mask = umask(022);
  auto first = loadOrGenAuthToken(data.string());
  umask(old_mask);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->generated);
  EXPECT_FALSE(first->has_err);
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(TokenPath(data.string()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ifstream in(TokenPath(data.string()));
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, first->token + "\n");

  auto second = loadOrGenAuthToken(data.string());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->generated);
  EXPECT_EQ(second->token, first->token);
}

TEST_F(TokenFile, TrimmedContentIsKeptAndBlankIsReplaced) {
  fs::create_directories(dir);
  std::ofstream(TokenPath(dir.string())) << "  abc \n";
  auto r = loadOrGenAuthToken(dir.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "abc");
  EXPECT_FALSE(r->generated);
  std::ifstream in(TokenPath(dir.string()));
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "  abc \n");  // not rewritten

  std::ofstream(TokenPath(dir.string())) << " \n\t";
  auto blank = loadOrGenAuthToken(dir.string());
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->generated);
  EXPECT_EQ(blank->token.size(), 32u);
}

TEST_F(TokenFile, UnwritableFolderStillGivesAToken) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  // A data folder below a regular file can never be created.
  auto r = loadOrGenAuthToken((dir / "file" / "sub").string());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->generated);
  EXPECT_TRUE(r->has_err);
  EXPECT_EQ(r->token.size(), 32u);
}

}  // namespace
}  // namespace pelora::config
