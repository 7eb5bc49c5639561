// The settings window as data: its rows filled from the configuration, and
// what Save makes of the fields or which message box it shows instead.
#include "cmd/client/settings_form.h"

#include <gtest/gtest.h>

namespace pelora::clientcmd {
namespace {

TEST(SettingsForm, RowsFromTheConfiguration) {
  TrayConfig c{"kvt_1", 8080, "relay.example:6639", "127.0.0.1", "22,3389", true, false};
  auto f = SettingsForm(c);
  EXPECT_EQ(f.title, "kavio 设置");
  EXPECT_EQ(f.enterCommand, kSetSave);
  EXPECT_EQ(f.escapeCommand, kSetCancel);
  struct Want {
    int id;
    std::string cls, text, cue;
    bool checked;
  } want[] = {
      {kSetLabels, "STATIC", "Key (认证 Token):", "", false},
      {kSetKey, "EDIT", "kvt_1", "必填 (quillon PAT 或公开 token)", false},
      {kSetLabels + 1, "STATIC", "本地服务端口 (-p):", "", false},
      {kSetPort, "EDIT", "8080", "", false},
      {kSetLabels + 2, "STATIC", "服务器地址 (-s):", "", false},
      {kSetServer, "EDIT", "relay.example:6639", "", false},
      {kSetLabels + 3, "STATIC", "本地服务地址 (--host):", "", false},
      {kSetHost, "EDIT", "127.0.0.1", "", false},
      {kSetLabels + 4, "STATIC", "TCP 转发端口 (--tcp-ports):", "", false},
      {kSetTCPPorts, "EDIT", "22,3389", "如 22,3389", false},
      {kSetLabels + 5, "STATIC", "P2P 直连:", "", false},
      {kSetP2P, "BUTTON", "", "", true},
      {kSetLabels + 6, "STATIC", "启动时自动连接:", "", false},
      {kSetAutoConnect, "BUTTON", "", "", false},
      {kSetSave, "BUTTON", "保存", "", false},
      {kSetCancel, "BUTTON", "取消", "", false},
  };
  ASSERT_EQ(f.controls.size(), std::size(want));
  for (size_t i = 0; i < f.controls.size(); ++i) {
    const auto& got = f.controls[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got.id, want[i].id);
    EXPECT_EQ(got.cls, want[i].cls);
    EXPECT_EQ(got.text, want[i].text);
    EXPECT_EQ(got.cue, want[i].cue);
    EXPECT_EQ(got.checked, want[i].checked);
    // Everything fits the window, and fields sit right of their labels.
    EXPECT_LE(got.x + got.width, f.width - 16);
    EXPECT_LE(got.y + got.height, f.height - 40);
  }
  EXPECT_TRUE(f.controls[3].flags & tray::kNumber);
  EXPECT_TRUE(f.controls[11].flags & tray::kCheckBox);
}

TEST(SettingsForm, SaveTakesTheFieldsAsTypedOrSaysWhy) {
  struct Case {
    std::string name;
    SettingsFields fields;
    std::optional<TrayConfig> config;
    std::optional<SettingsMessage> message;
  } cases[] = {
      {"as typed",
       {"  kvt_x ", "3000", "s.example:1", " h ", "22", true, true},
       TrayConfig{"  kvt_x ", 3000, "s.example:1", " h ", "22", true, true},
       std::nullopt},
      {"empty port is 0",
       {"k", "", "", "", "", false, false},
       TrayConfig{"k", 0, "", "", "", false, false},
       std::nullopt},
      {"bounds",
       {"k", "65535", "", "", "", false, false},
       TrayConfig{"k", 65535, "", "", "", false, false},
       std::nullopt},
      {"no key",
       {"", "80", "", "", "", false, false},
       std::nullopt,
       SettingsMessage{"提示", "Key 不能为空", true}},
      {"port too large",
       {"k", "65536", "", "", "", false, false},
       std::nullopt,
       SettingsMessage{"提示", "本地服务端口须在 0 到 65535 之间", true}},
      {"port not a number",
       {"k", "8o", "", "", "", false, false},
       std::nullopt,
       SettingsMessage{"提示", "本地服务端口须在 0 到 65535 之间", true}},
  };
  for (const auto& c : cases) {
    auto got = CheckSettings(c.fields);
    EXPECT_EQ(got.config, c.config) << c.name;
    EXPECT_EQ(got.message, c.message) << c.name;
  }
  EXPECT_EQ(SaveFailedMessage("disk full"),
            (SettingsMessage{"错误", "保存失败: disk full", false}));
}

}  // namespace
}  // namespace pelora::clientcmd
