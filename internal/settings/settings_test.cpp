#include "internal/settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace pelora::settings {
namespace {
namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test has a home folder of its own.
struct SettingsTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/pelora-settings-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    file = home / ".pelora" / "settings.json";
  }
  void TearDown() override { fs::remove_all(home); }
  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  fs::path home, file;
};

TEST_F(SettingsTest, PathUnderHomeOrTheCurrentFolder) {
  EXPECT_EQ(DefaultPath(), file.string());
  ::unsetenv("HOME");
  EXPECT_EQ(DefaultPath(), ".pelora/settings.json");
}

TEST_F(SettingsTest, SavedTextAndRoundTrip) {
  struct Case {
    Settings s;
    std::string text;
  } cases[] = {
      {{}, "{\n  \"auth_token\": \"\",\n  \"auto_start\": false\n}\n"},
      {{"kva_abc", "my-pc", "0123abcd", true, "zh"},
       "{\n  \"agent_token\": \"kva_abc\",\n  \"subdomain\": \"my-pc\",\n  \"auth_token\": "
       "\"0123abcd\",\n  \"auto_start\": true,\n  \"language\": \"zh\"\n}\n"},
      {{"", "", "t", false, "en"},
       "{\n  \"auth_token\": \"t\",\n  \"auto_start\": false,\n  \"language\": \"en\"\n}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Save(&c.s));
    EXPECT_EQ(readFile(file), c.text);
    auto back = Load();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.s);
  }
  // Private file in a folder of the usual mode; no temporary file left.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  std::vector<fs::path> entries(fs::directory_iterator(file.parent_path()),
                                fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{file});
}

TEST_F(SettingsTest, LoadingIsLenientAboutWhatItDoesNotKnow) {
  auto empty = Load();  // no file at all
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Settings{});
  struct Case {
    std::string text;
    Settings want;
  } cases[] = {
      {R"({"language":"fr","auth_token":"x"})", {"", "", "x", false, "fr"}},
      {R"({"Auth_Token":"y","AUTO_START":true,"extra":[1,{"a":2}]})", {"", "", "y", true, ""}},
      {R"({"agent_token":null,"subdomain":"s"})", {"", "s", "", false, ""}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto s = Load();
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

TEST_F(SettingsTest, BrokenFilesAreReportedAndLeftAlone) {
  for (std::string text :
       {"{", "[1,2]", R"({"auto_start":"yes"})", R"({"auth_token":5})", "{} x"}) {
    write(text);
    auto s = Load();
    ASSERT_FALSE(s) << text;
    EXPECT_TRUE(s.error().message().starts_with("parse settings " + file.string() + ": "))
        << s.error().message();
    EXPECT_EQ(readFile(file), text);
  }
  fs::remove(file);
  fs::create_directory(file);
  auto dir = Load();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("read settings " + file.string() + ": "));
}

TEST_F(SettingsTest, SaveFailures) {
  auto none = Save(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "refusing to save nil settings");

  // The settings folder's place is taken by a file.
  std::ofstream(home / ".pelora") << "not a folder";
  Settings s;
  auto blocked = Save(&s);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create settings dir " +
                                                    (home / ".pelora").string() + ": "))
      << blocked.error().message();
  fs::remove(home / ".pelora");

  // The final name is a folder: written, but not renamed over it.
  fs::create_directories(file);
  auto renamed = Save(&s);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().message().starts_with("write settings " + file.string() +
                                                    ": rename " + file.string() + ".tmp-"))
      << renamed.error().message();
}

TEST(GenerateToken, HexOfSixteenRandomBytes) {
  auto a = GenerateToken();
  auto b = GenerateToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace pelora::settings
