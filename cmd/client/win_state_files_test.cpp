// Under Wine: every file of the user's state that the Windows programs keep
// in the profile, with a profile folder whose name lies outside any ANSI code
// page ("用户é"). Each store must read back what it wrote, and the file must
// be in that folder as the system names it (checked here with wide paths
// built by the test itself, not by the code under test). A store that named
// its file through the code page would write to, or read from, another
// folder ("??é") or fail outright.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "cmd/client/daemon.h"
#include "cmd/client/tray_config.h"
#include "internal/base/home_dir.h"
#include "internal/base/utf8_path.h"
#include "internal/client/local_files.h"
#include "internal/client/state.h"
#include "internal/config/config.h"
#include "internal/settings/settings.h"
#include "internal/substore/substore.h"
#include "internal/tray/icon.h"

namespace pelora::clientcmd {
namespace {

namespace fs = std::filesystem;

// One environment variable set for the test (through the C runtime, so its
// narrow copy sees the change too, as the old readers did) and put back.
class ScopedVar {
 public:
  ScopedVar(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* old = ::_wgetenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVar() { set(old_.value_or(L"")); }

 private:
  void set(const std::wstring& value) { ::_wputenv((name_ + L"=" + value).c_str()); }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A fresh profile folder under the temporary folder, with USERPROFILE and
// APPDATA pointing into it; removed afterwards.
class NonAsciiProfile : public ::testing::Test {
 protected:
  static fs::path makeRoot() {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
    fs::path root = fs::path(std::wstring(tmp, n)) /
                    (L"\u7528\u6237\u00e9-" + std::to_wstring(::GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / L"AppData" / L"Roaming");
    return root;
  }
  ~NonAsciiProfile() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string fileText(const fs::path& rel) {
    std::ifstream f(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  const fs::path root_ = makeRoot();
  ScopedVar profile_{L"USERPROFILE", root_.wstring()};
  ScopedVar appData_{L"APPDATA", (root_ / L"AppData" / L"Roaming").wstring()};
};

TEST_F(NonAsciiProfile, HomeDirIsTheProfileInUtf8) {
  EXPECT_EQ(base::HomeDir(), base::Utf8FromPath(root_));
  EXPECT_EQ(base::PathFromUtf8(base::HomeSubdir(".pelora")), root_ / L".pelora");
  EXPECT_EQ(base::PathFromUtf8(base::EnvUtf8("APPDATA")), root_ / L"AppData" / L"Roaming");
}

// Each store writes a value through its own functions and reads it back
// through them: {written, read back}.
struct Store {
  const char* name;
  fs::path file;  // relative to the profile folder
  std::function<std::pair<std::string, std::string>()> roundTrip;
};

TEST_F(NonAsciiProfile, EveryStoreReadsBackWhatItWroteInTheProfile) {
  const std::string pelora = base::HomeSubdir(".pelora");
  const Store stores[] = {
      {"kavio auth token", L".kavio\\auth_token",
       [] {
         client::SaveAuthToken("srv-1", "client-12345678", "tok-abcdefgh");
         return std::pair{std::string("tok-abcdefgh"), client::LoadAuthToken("srv-1")};
       }},
      {"kavio client id", L".kavio\\client_id",
       [] {
         std::string first = client::LoadOrCreateClientID();
         return std::pair{first, client::LoadOrCreateClientID()};
       }},
      {"kavio daemon pid", L".kavio\\kavio-client.pid",
       [] {
         WritePIDFile();
         auto got = client::ReadSmallFile(PIDFilePath());
         return std::pair{std::to_string(client::SelfPID()), got.value_or("")};
       }},
      {"kavio tray config", L"AppData\\Roaming\\kavio\\config.json",
       [] {
         TrayConfig c = DefaultTrayConfig("relay.test:443");
         c.Key = "kv-\u7528\u6237";
         c.Port = 8080;
         if (auto st = SaveConfig(c); !st) return std::pair{c.Key, st.error().message()};
         TrayConfig back;
         auto st = LoadConfig(&back, "relay.test:443");
         return std::pair{c.Key, st ? back.Key : st.error().message()};
       }},
      {"pelora settings", L".pelora\\settings.json",
       [] {
         settings::Settings s;
         s.AuthToken = "0123456789abcdef";
         s.Subdomain = "desk-1";
         if (auto st = settings::Save(&s); !st) return std::pair{s.Subdomain, st.error().message()};
         auto back = settings::Load();
         return std::pair{s.Subdomain, back ? back->Subdomain : back.error().message()};
       }},
      {"pelora access token", L".pelora\\auth_token",
       [&pelora] {
         auto first = config::loadOrGenAuthToken(pelora);
         auto again = config::loadOrGenAuthToken(pelora);
         if (!first || first->has_err || !first->generated || !again || again->generated) {
           return std::pair{std::string("a token generated once, then reused"), std::string()};
         }
         return std::pair{first->token, again->token};
       }},
      {"pelora subdomain", L".pelora\\subdomain.json",
       [&pelora] {
         substore::Info info;
         info.Name = "desk-\u00e9";
         if (auto st = substore::Save(pelora, &info); !st) {
           return std::pair{info.Name, st.error().message()};
         }
         auto back = substore::Load("");
         std::string got = !back ? back.error().message() : *back ? (*back)->Name : "none";
         return std::pair{info.Name, got};
       }},
      {"tray icon", L".pelora\\tray_icon.ico",
       [] {
         std::string written = tray::findIconFile("", base::HomeDir(), nullptr);
         return std::pair{written, tray::findIconFile("", base::HomeDir(), nullptr)};
       }},
  };
  for (const auto& s : stores) {
    SCOPED_TRACE(s.name);
    auto [written, read] = s.roundTrip();
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(read, written);
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(root_ / s.file, ec)) << base::Utf8FromPath(root_ / s.file);
  }
  EXPECT_NE(fileText(L".kavio\\auth_token").find("tok-abcdefgh"), std::string::npos);
  EXPECT_NE(fileText(L".pelora\\settings.json").find("desk-1"), std::string::npos);
  RemovePIDFile();
  EXPECT_FALSE(fs::exists(root_ / L".kavio" / L"kavio-client.pid"));
}

// The instance lock lives in the state folder while held (another holder is
// refused) and is gone once released.
TEST_F(NonAsciiProfile, InstanceLockInTheProfile) {
  auto path = client::InstanceLockPath("key:abc");
  ASSERT_TRUE(path) << path.error().message();
  const fs::path onDisk = base::PathFromUtf8(*path);
  EXPECT_EQ(onDisk.parent_path(), root_ / L".kavio");
  {
    auto lock = client::LockFile(*path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(fs::is_regular_file(onDisk));
    auto second = client::LockFile(*path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(client::ErrInstanceLocked));
  }
  EXPECT_FALSE(fs::exists(onDisk));
}

}  // namespace
}  // namespace pelora::clientcmd
