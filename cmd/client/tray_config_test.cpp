// The tray's saved configuration, the tunnel child's arguments and the
// log-on entry, natively (the registry is the Win32 layer's simulation).
#include "cmd/client/tray_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cmd/client/test_helpers.h"
#include "internal/autostart/autostart.h"

namespace pelora::clientcmd {
namespace {
using namespace kaviotest;

const std::string kDefault = "kavio.example:6639";

// Points the configuration folder at a private one for the test's life.
struct ConfigHome {
  ConfigHome() { ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1); }
  ~ConfigHome() { ::unsetenv("XDG_CONFIG_HOME"); }
  std::string file() const { return dir.path + "/kavio/config.json"; }
  TempDir dir;
};

TEST(TrayConfig, ToArgs) {
  struct {
    TrayConfig c;
    std::vector<std::string> want;
  } cases[] = {
      {DefaultTrayConfig(kDefault), {"--no-p2p"}},
      {{"kvt_1", 8080, kDefault, "localhost", "", false, false},
       {"-k", "kvt_1", "-p", "8080", "--no-p2p"}},
      {{"kvt_1", 0, "relay.test:7000", "10.0.0.5", "22,3389", true, true},
       {"-k", "kvt_1", "-s", "relay.test:7000", "--host", "10.0.0.5", "--tcp-ports", "22,3389",
        "--p2p"}},
      {{"", -1, "", "", "", false, false}, {"--no-p2p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToArgs(c.c, kDefault), c.want);
}

TEST(TrayConfig, SaveAndLoad) {
  ConfigHome home;
  TrayConfig c;
  ASSERT_TRUE(LoadConfig(&c, kDefault));  // no file: the defaults
  EXPECT_EQ(c, DefaultTrayConfig(kDefault));

  TrayConfig saved{"kvt_secret", 8091, "relay.test:7000", "127.0.0.1", "22", true, false};
  ASSERT_TRUE(SaveConfig(saved));
  EXPECT_EQ(readFile(home.file()),
            "{\n  \"key\": \"kvt_secret\",\n  \"port\": 8091,\n  \"server\": \"relay.test:7000\",\n"
            "  \"host\": \"127.0.0.1\",\n  \"tcp_ports\": \"22\",\n  \"p2p\": true,\n"
            "  \"auto_connect\": false\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the tunnel key";
  std::vector<fs::path> entries(fs::directory_iterator(home.dir.path + "/kavio"),
                                fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{home.file()}) << "no temporary file stays behind";
  ASSERT_TRUE(LoadConfig(&c, kDefault));
  EXPECT_EQ(c, saved);

  // Members left out or emptied: server and host get their defaults again.
  std::ofstream(home.file()) << R"({"key":"k2","server":"","host":"","p2p":true})";
  ASSERT_TRUE(LoadConfig(&c, kDefault));
  EXPECT_EQ(c, (TrayConfig{"k2", 0, kDefault, "localhost", "", true, false}));

  // A wrong type is an error; what was read before it stays.
  std::ofstream(home.file()) << R"({"key":"k3","port":"eighty"})";
  EXPECT_FALSE(LoadConfig(&c, kDefault));
  EXPECT_EQ(c.Key, "k3");
  std::ofstream(home.file()) << "{not json";
  EXPECT_FALSE(LoadConfig(&c, kDefault));
}

TEST(TrayConfig, PathNeedsAConfigurationFolder) {
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_FALSE(ConfigPath());
  ::unsetenv("XDG_CONFIG_HOME");
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  auto p = ConfigPath();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

TEST(TrayConfig, LogOnEntry) {
  const std::string exe = "C:\\Program Files\\kavio\\kavio-client.exe";
  EXPECT_EQ(AutoStartCommand(exe), "\"C:\\Program Files\\kavio\\kavio-client.exe\" tray");
  ASSERT_TRUE(SetAutoStart(true, exe));
  EXPECT_TRUE(AutoStartEnabled());
  EXPECT_EQ(autostart::RunValue(kAutoStartValue), AutoStartCommand(exe));
  ASSERT_TRUE(SetAutoStart(false, exe));
  EXPECT_FALSE(AutoStartEnabled());
  EXPECT_FALSE(SetAutoStart(false, exe)) << "removing a missing entry reports it";
}

TEST(TrayConfig, TrayModesNeedAWindowsDesktop) {
  for (const std::string mode : {"tray", "settings"}) {
    Child c({bin("kavio-client"), mode});
    auto status = c.Wait();
    ASSERT_TRUE(status) << mode;
    EXPECT_EQ(*status, 1) << mode;
    EXPECT_NE(c.Output().find("kavio-client " + mode + ": needs a Windows desktop"),
              std::string::npos)
        << c.Output();
  }
}

}  // namespace
}  // namespace pelora::clientcmd
