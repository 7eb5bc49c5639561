// The tray's logic without a tray: texts, server arguments and masking, the
// server's output lines, the shareable address, the menu plan and the search
// for the server.
#include <set>

#include <gtest/gtest.h>

#include "cmd/pelora-tray/find_server.h"
#include "cmd/pelora-tray/server_control.h"
#include "cmd/pelora-tray/texts.h"

namespace pelora::trayapp {
namespace {

struct LanguageGuard {
  ~LanguageGuard() { SetUILanguage("en"); }
};

TEST(Texts, TableLanguagesAndTooltips) {
  LanguageGuard g;
  EXPECT_EQ(TextCount(), 48u);
  SetUILanguage("en");
  EXPECT_EQ(translate("menu.copy"), "Copy Address");
  EXPECT_EQ(Tooltip("tip.waitingURL"), "Pelora — Running (waiting for URL…)");
  EXPECT_EQ(translate("no.such.key"), "no.such.key");
  SetUILanguage("zh");
  EXPECT_EQ(UILanguage(), "zh");
  EXPECT_EQ(translate("menu.exit"), "退出");
  EXPECT_EQ(Tooltip("tip.copied"), "Pelora — 地址已复制！");
  EXPECT_NE(translate("dlg.hint").find("/<code>"), std::string::npos);
  SetUILanguage("fr");
  EXPECT_EQ(UILanguage(), "en");

  struct Case {
    std::string setting, system, want;
  } choose[] = {{"en", "zh", "en"},
                {"zh", "en", "zh"},
                {"fr", "zh", "zh"},
                {"", "en", "en"},
                {"ZH", "en", "en"}};
  for (const auto& c : choose) EXPECT_EQ(ChooseLanguage(c.setting, c.system), c.want) << c.setting;
  struct Id {
    unsigned id;
    std::string want;
  } ids[] = {{0x0804, "zh"}, {0x0404, "zh"}, {0x0C04, "zh"},
             {0x0409, "en"}, {0x0407, "en"}, {0, "en"}};
  for (const auto& c : ids) EXPECT_EQ(LanguageFromLangID(c.id), c.want) << std::hex << c.id;
}

TEST(ServerControl, ArgumentsForTheSettings) {
  struct Case {
    settings::Settings s;
    std::vector<std::string> want;
  } cases[] = {
      {{"", "", "tok", false, ""}, {"-token", "tok", "-verbose"}},
      {{"kvt_abc", "", "tok", false, ""}, {"-token", "tok", "-verbose", "-kavio-token", "kvt_abc"}},
      {{"kva_abc", "pc", "tok", false, ""},
       {"-token", "tok", "-verbose", "-kavio-agent-token", "kva_abc", "-kavio-subdomain", "pc"}},
      {{"", "pc", "", false, ""}, {"-token", "", "-verbose", "-kavio-subdomain", "pc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerArgs(c.s), c.want) << c.s.AgentToken;
}

TEST(ServerControl, SecretsNeverReachTheLogInClear) {
  const std::string token = "0123456789abcdef0123456789abcdef", key = "kva_secretsecret";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"no secret here", "no secret here"},
      {"open in browser: https://x/?token=" + token, "open in browser: https://x/?token=0123****"},
      {key + " and " + key + token, "kva_**** and kva_****0123****"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in, {token, key, ""}), c.want) << c.in;
  EXPECT_EQ(Mask("short"), "****");
  EXPECT_EQ(ArgsForLog(
                {"-token", token, "-verbose", "-kavio-agent-token", key, "-kavio-subdomain", "pc"}),
            "[-token 0123**** -verbose -kavio-agent-token kva_**** -kavio-subdomain pc]");
  EXPECT_EQ(ArgsForLog({"-token", "", "-kavio-token", "kvt_x"}), "[-token **** -kavio-token ****]");
}

TEST(ServerControl, AddressesInTheServersLines) {
  const std::string domain = "relay.example";
  struct Case {
    std::string line;
    std::optional<std::string> local, pub;
  } cases[] = {
      {"[pelora] local UI:   http://127.0.0.1:8091", "http://127.0.0.1:8091", std::nullopt},
      {"local UI:http://[::1]:8091/x", "http://[::1]:8091/x", std::nullopt},
      {"[pelora] public URL: https://pc.relay.example", std::nullopt, "https://pc.relay.example"},
      {"[pelora] open in browser: https://pc.relay.example?token=abc", std::nullopt,
       "https://pc.relay.example"},
      {"OPEN IN BROWSER: http://h/a?b=1&token=t", std::nullopt, "http://h/a"},
      {"[kavio]   [OK] Proxy URL: https://relay.example/abc123", std::nullopt,
       "https://relay.example/abc123"},
      {"[pelora] tunnel: public url = https://relay.example/abc", std::nullopt,
       "https://relay.example/abc"},
      // The free-mode notice's placeholder is not an address.
      {"[pelora] public URL: https://relay.example/<code> (free mode)", std::nullopt, std::nullopt},
      // Not a candidate: no keyword and not the service's domain.
      {"[pelora] listening on http://127.0.0.1:8091", std::nullopt, std::nullopt},
      {"[kavio] connecting to RELAY.EXAMPLE without an address", std::nullopt, std::nullopt},
      {"public url pending", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = ReadServerLine(c.line, domain);
    EXPECT_EQ(info.localUI, c.local) << c.line;
    EXPECT_EQ(info.publicURL, c.pub) << c.line;
  }
}

TEST(ServerControl, ShareableAddress) {
  struct Case {
    std::string url, token, want;
  } cases[] = {
      {"https://pc.relay.example", "t0k", "https://pc.relay.example?token=t0k"},
      {"https://relay.example/abc?x=1", "t0k", "https://relay.example/abc?x=1&token=t0k"},
      {"https://pc.relay.example", "", "https://pc.relay.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressWithToken(c.url, c.token), c.want) << c.url;
}

TEST(ServerControl, MenuForEachState) {
  LanguageGuard g;
  SetUILanguage("en");
  auto rows = [](const std::vector<tray::MenuItem>& items) {
    std::vector<std::tuple<std::string, bool, bool, bool>> out;
    for (const auto& i : items) out.emplace_back(i.ID, i.Disabled, i.Checked, i.Separator);
    return out;
  };
  using R = std::vector<std::tuple<std::string, bool, bool, bool>>;
  EXPECT_EQ(rows(MenuPlan(State::kStopped, false, false)), (R{{"start", false, false, false},
                                                              {"", false, false, true},
                                                              {"autostart_on", false, false, false},
                                                              {"", false, false, true},
                                                              {"settings", false, false, false},
                                                              {"copy_address", true, false, false},
                                                              {"screenshot", true, false, false},
                                                              {"", false, false, true},
                                                              {"exit", false, false, false}}));
  EXPECT_EQ(rows(MenuPlan(State::kRunning, true, true)), (R{{"stop", false, false, false},
                                                            {"", false, false, true},
                                                            {"autostart_off", false, true, false},
                                                            {"", false, false, true},
                                                            {"settings", false, false, false},
                                                            {"copy_address", false, false, false},
                                                            {"screenshot", false, false, false},
                                                            {"", false, false, true},
                                                            {"exit", false, false, false}}));
  auto starting = MenuPlan(State::kStarting, false, false);
  EXPECT_EQ(starting[0].ID, "stop");
  EXPECT_TRUE(starting[6].Disabled);  // no screenshot before the server runs
  SetUILanguage("zh");
  auto zh = MenuPlan(State::kStopped, true, false);
  EXPECT_EQ(zh[0].Label, "启动");
  EXPECT_EQ(zh[2].Label, "开机自动启动");
  EXPECT_EQ(zh[8].Label, "退出");
}

class FakeFiles : public Files {
 public:
  std::set<std::string> files;
  std::string self = "C:\\Apps\\Pelora", cwd = "D:\\work", onPath;
  bool IsFile(const std::string& p) const override { return files.contains(p); }
  std::string SelfDir() const override { return self; }
  std::string CurrentDir() const override { return cwd; }
  std::string SearchPath(const std::string& name) const override { return onPath; }
  char Separator() const override { return '\\'; }
};

TEST(FindServer, BesideTheTrayThenHereThenOnThePath) {
  const std::string exe = "pelora-server.exe";
  struct Case {
    std::set<std::string> files;
    std::string self, onPath, want;
  } cases[] = {
      {{"C:\\Apps\\Pelora\\pelora-server.exe", "D:\\work\\pelora-server.exe"},
       "C:\\Apps\\Pelora",
       "E:\\bin\\pelora-server.exe",
       "C:\\Apps\\Pelora\\pelora-server.exe"},
      {{"D:\\work\\pelora-server.exe"},
       "C:\\Apps\\Pelora",
       "E:\\bin\\pelora-server.exe",
       "D:\\work\\pelora-server.exe"},
      {{"D:\\work\\pelora-server.exe"}, "", "", "D:\\work\\pelora-server.exe"},
      {{}, "C:\\Apps\\Pelora", "E:\\bin\\pelora-server.exe", "E:\\bin\\pelora-server.exe"},
      {{}, "C:\\Apps\\Pelora", "", ""},
  };
  for (const auto& c : cases) {
    FakeFiles fs;
    fs.files = c.files;
    fs.self = c.self;
    fs.onPath = c.onPath;
    EXPECT_EQ(findServerBinary(fs, exe), c.want) << c.want;
  }
}

}  // namespace
}  // namespace pelora::trayapp
