#include "internal/substore/substore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace pelora::substore {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/substore-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string read(const std::string& name) {
    std::ifstream f(path + "/" + name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string path;
};

TEST(Substore, SaveLoadClear) {
  TempDir d;
  std::string dir = d.path + "/nested/data";
  auto none = Load(dir);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Info info{"box", "sd_1", "t.test", "box.t.test", "kvt_secret", "", 0};
  ASSERT_TRUE(Save(dir, &info));
  EXPECT_EQ(info.SchemaVersion, 1);
  EXPECT_EQ(info.RegisteredAt.size(), 20u) << info.RegisteredAt;  // 2026-12-16T19:00:00Z
  EXPECT_EQ(info.RegisteredAt.back(), 'Z');
  std::string text = d.read("nested/data/subdomain.json");
  EXPECT_EQ(text,
            "{\n  \"name\": \"box\",\n  \"id\": \"sd_1\",\n  \"domain_base\": \"t.test\",\n"
            "  \"domain_url\": \"box.t.test\",\n  \"token\": \"\",\n  \"registered_at\": \"" +
                info.RegisteredAt + "\",\n  \"schema_version\": 1\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(Path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Nothing but the file itself: no temporary file stays behind.
  std::vector<fs::path> entries(fs::directory_iterator(dir), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{Path(dir)});

  auto back = Load(dir);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Name, "box");
  EXPECT_EQ((*back)->DomainURL, "box.t.test");
  EXPECT_EQ((*back)->RegisteredAt, info.RegisteredAt);

  // A record that has its time keeps it.
  Info dated{"box2", "", "", "", "", "2025-03-01T08:09:10Z", 0};
  ASSERT_TRUE(Save(dir, &dated));
  EXPECT_EQ((*Load(dir))->RegisteredAt, "2025-03-01T08:09:10Z");

  ASSERT_TRUE(Clear(dir));
  EXPECT_FALSE(*Load(dir));
  EXPECT_TRUE(Clear(dir));  // nothing to remove is no error
}

TEST(Substore, DefaultFolderIsInTheHomeFolder) {
  const char* saved = std::getenv("HOME");
  std::string old = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Path(""), "/home/someone/.pelora/subdomain.json");
  EXPECT_EQ(Path("/srv/data"), "/srv/data/subdomain.json");
  ::unsetenv("HOME");
  EXPECT_EQ(Path(""), ".pelora/subdomain.json");
  if (saved) ::setenv("HOME", old.c_str(), 1);
}

TEST(Substore, Refusals) {
  TempDir d;
  Info empty;
  EXPECT_EQ(Save(d.path, &empty).error().message(), "refusing to save empty subdomain info");
  EXPECT_EQ(Save(d.path, nullptr).error().message(), "refusing to save empty subdomain info");
  Info ok{"box", "", "", "", "", "", 0};
  EXPECT_TRUE(Save("", &ok).error().message().starts_with("create data dir "));

  struct Case {
    std::string content, wantPrefix;
  } cases[] = {
      {"{not json", "parse subdomain state "},
      {R"({"name": 7})", "parse subdomain state "},
      {R"({"name": "", "id": "x"})", "subdomain state "},
  };
  for (const auto& c : cases) {
    std::ofstream(Path(d.path), std::ios::trunc) << c.content;
    auto r = Load(d.path);
    ASSERT_FALSE(r) << c.content;
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix + Path(d.path)))
        << r.error().message();
  }
  EXPECT_TRUE(Load(d.path).error().message().ends_with(" has empty name"));
}

}  // namespace
}  // namespace pelora::substore
