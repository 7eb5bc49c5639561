// WriteFileAtomic against the real file system of the platform it runs on
// (also under wine for the Windows form).
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include "internal/base/encoding.h"
#include "internal/base/private_file.h"
#include "internal/base/random.h"
#include "internal/base/utf8_path.h"

namespace pelora::base {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A fresh folder per case, removed afterwards; its name carries a character
// outside ASCII so that the UTF-8 path handling is exercised too.
struct Folder {
  fs::path path;
  Folder() {
    std::array<uint8_t, 6> r{};
    EXPECT_TRUE(RandomBytes(r));
    path = fs::temp_directory_path() / PathFromUtf8("private-file-\xc3\xa9-" + HexEncode(r));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string utf8(const char* name) const { return Utf8FromPath(path / name); }
  // What the folder holds, by name: a write adds its target and nothing
  // else (no temporary file stays behind).
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path))
      out.insert(Utf8FromPath(e.path().filename()));
    return out;
  }
};

#ifndef _WIN32
// Every write past `bytes` into a file fails with EFBIG while this lives.
struct FileSizeLimit {
  rlimit old{};
  void (*oldHandler)(int);
  explicit FileSizeLimit(rlim_t bytes) : oldHandler(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
  }
};
#endif

TEST(PrivateFile, WriteFileAtomic) {
  struct Case {
    const char* name;
    // Prepares the folder; false when the platform cannot (a symbolic link
    // without the right to make one).
    std::function<bool(const Folder&)> setup;
    const char* target;  // in the folder
    std::string data;
    FileMode mode;
    std::string wantError;   // prefix; "" when the write succeeds
    std::string wantTarget;  // the target's content afterwards
  } cases[] = {
      {"new file", [](const Folder&) { return true; }, "state.json", "{}\n", 0600, "", "{}\n"},
      {"empty data", [](const Folder&) { return true; }, "state.json", "", 0600, "", ""},
      {"replace",
       [](const Folder& f) {
         put(f.path / "state.json", "old, and longer than the new");
         return true;
       },
       "state.json", "new", 0600, "", "new"},
      {"target is a symbolic link: the link is replaced, its file kept",
       [](const Folder& f) {
         put(f.path / "victim", "keep");
         std::error_code ec;
         fs::create_symlink(f.path / "victim", f.path / "state.json", ec);
         return !ec;
       },
       "state.json", "new", 0600, "", "new"},
      {"leftover temporary files and a planted link do not block",
       [](const Folder& f) {
         put(f.path / "victim", "keep");
         put(f.path / "state.json", "old");
         put(f.path / "state.json.tmp-0123456789ab", "half");  // a crash's leftover
         // A link under a guessable temporary name, where the system lets
         // us make one (wine does not); a plain file there otherwise.
         std::error_code ec;
         fs::create_symlink(f.path / "victim", f.path / "state.json.tmp", ec);
         if (ec) put(f.path / "state.json.tmp", "half");
         return true;
       },
       "state.json", "new", 0600, "", "new"},
      {"folder missing", [](const Folder&) { return true; }, "gone/state.json", "x", 0600,
       "create ", ""},
      {"target is a folder: the rename fails, the folder stays",
       [](const Folder& f) {
         fs::create_directory(f.path / "state.json");
         put(f.path / "state.json" / "inside", "keep");
         return true;
       },
       "state.json", "x", 0600, "rename ", ""},
      {"mode for others to read", [](const Folder&) { return true; }, "pid", "42", 0644, "", "42"},
  };
#ifndef _WIN32
  mode_t oldMask = ::umask(022);
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    if (!c.setup(f)) {
      std::cout << "skipped on this system: " << c.name << "\n";
      continue;
    }
    const std::string target = f.utf8(c.target);
    auto want = f.names();
    auto st = WriteFileAtomic(target, c.data, c.mode);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(slurp(PathFromUtf8(target)), c.wantTarget);
      EXPECT_FALSE(fs::is_symlink(PathFromUtf8(target)));
#ifndef _WIN32
      struct stat s {};
      ASSERT_EQ(::stat(target.c_str(), &s), 0);
      EXPECT_EQ(s.st_mode & 0777, c.mode);
#endif
      want.insert(c.target);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.wantError)) << st.error().message();
    }
    EXPECT_EQ(f.names(), want);
    if (fs::exists(f.path / "victim")) {
      EXPECT_EQ(slurp(f.path / "victim"), "keep");
    }
    if (fs::is_directory(f.path / "state.json")) {
      EXPECT_EQ(slurp(f.path / "state.json" / "inside"), "keep");
    }
  }
#ifndef _WIN32
  ::umask(oldMask);
#endif
}

#ifndef _WIN32
// A write that fails half way (the file size limit) leaves the old file
// whole and no temporary file.
TEST(PrivateFile, FailedWriteKeepsTheOldFile) {
  Folder f;
  const std::string target = f.utf8("relay.key");
  put(target, "old");
  {
    FileSizeLimit limit(4);
    auto st = WriteFileAtomic(target, std::string(64, 'k'));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("write " + target + ".tmp-"))
        << st.error().message();
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(f.names(), std::set<std::string>{"relay.key"});
}
#endif

}  // namespace
}  // namespace pelora::base
