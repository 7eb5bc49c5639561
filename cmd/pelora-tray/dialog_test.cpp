// The settings dialog as data: its controls in both languages, the address
// line, the language list, the record it makes and what applying it plans.
#include "cmd/pelora-tray/dialog.h"

#include <gtest/gtest.h>

#include "cmd/pelora-tray/texts.h"

namespace pelora::trayapp {
namespace {

const settings::Settings kOld{"kvt_key", "pc", "tok123", true, "zh"};

TEST(Dialog, ControlsInOrderWithTheirTextsAndFlags) {
  SetUILanguage("en");
  auto c = SettingsDialogControls(kOld, "https://pc.relay.example", "tok123");
  std::vector<int> ids;
  for (const auto& x : c) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<int>{1015, 1016, 1001, 1002, 1006, 1007, 1019, 1017, 1014, 1013, 1005,
                                   1010, 1018, 1012, 1011, 1008, 1009}));
  auto find = [&](int id) {
    for (const auto& x : c)
      if (x.id == id) return x;
    ADD_FAILURE() << "no control " << id;
    return DialogControl{};
  };
  struct {
    int id;
    std::string cls, text;
    unsigned flags;
    int x, y, w, h;
  } rows[] = {
      {kIdKey, "EDIT", "kvt_key", kTabStop | kAutoScroll | kClientEdge, 156, 114, 366, 26},
      {kIdToken, "EDIT", "tok123", kTabStop | kAutoScroll | kClientEdge, 156, 152, 246, 26},
      {kIdAddress, "STATIC", "https://pc.relay.example?token=tok123", kClientEdge, 20, 408, 400,
       26},
      {kIdCopy, "BUTTON", "Copy Address", kTabStop, 426, 406, 118, 32},
      {kIdOK, "BUTTON", "OK", kTabStop | kDefaultButton, 338, 444, 98, 30},
      {kIdLanguage, "COMBOBOX", "", kTabStop | kDropDownList, 156, 244, 220, 200},
      {kIdAutoStart, "BUTTON", " Start Pelora on system boot", kTabStop | kCheckBox, 156, 282, 366,
       24},
      {kIdIcon, "STATIC", "", kIcon, 18, 18, 40, 40},
  };
  for (const auto& r : rows) {
    auto x = find(r.id);
    EXPECT_EQ(x.cls, r.cls) << r.id;
    EXPECT_EQ(x.text, r.text) << r.id;
    EXPECT_EQ(x.flags, r.flags) << r.id;
    EXPECT_EQ((std::vector<int>{x.x, x.y, x.width, x.height}),
              (std::vector<int>{r.x, r.y, r.w, r.h}))
        << r.id;
  }

  // No address: the "not available" line and a disabled copy button; texts
  // follow the language.
  SetUILanguage("zh");
  c = SettingsDialogControls(kOld, "", "tok123");
  EXPECT_EQ(find(kIdAddress).text, "地址：（暂无）");
  EXPECT_EQ(find(kIdCopy).flags, kTabStop | kDisabled);
  EXPECT_EQ(find(kIdCancel).text, "取消");
  EXPECT_EQ(DialogLanguages(), (std::vector<std::string>{"自动（跟随系统）", "English", "中文"}));
  SetUILanguage("en");
  EXPECT_EQ(DialogAddressLine("https://a.example", ""), "https://a.example");
}

TEST(Dialog, FormFillsTheListTheBoxAndTheHeader) {
  SetUILanguage("zh");
  auto f = SettingsDialogForm(kOld, "", "tok123", "C:\\icons\\tray_icon.ico");
  EXPECT_EQ(f.className, "PeloraSettingsDlg");
  EXPECT_EQ(f.title, "Pelora 设置");
  EXPECT_EQ((std::vector<int>{f.width, f.height, f.headerWidth, f.headerHeight}),
            (std::vector<int>{576, 540, 560, 76}));
  EXPECT_EQ(f.headerColour, 0x0A3E71u);
  ASSERT_EQ(f.headerTexts.size(), 2u);
  EXPECT_EQ(f.headerTexts[0].text, "Pelora 设置");
  EXPECT_EQ(f.headerTexts[1].colour, 0xE8F0F8u);
  EXPECT_EQ(f.iconFile, "C:\\icons\\tray_icon.ico");
  EXPECT_EQ(f.enterCommand, kIdOK);
  EXPECT_EQ(f.escapeCommand, kIdCancel);
  EXPECT_EQ(f.controls.size(), SettingsDialogControls(kOld, "", "tok123").size());
  for (const auto& c : f.controls) {
    if (c.id == kIdLanguage) {
      EXPECT_EQ(c.items, DialogLanguages());
      EXPECT_EQ(c.selected, 2);  // "zh" stored
    }
    if (c.id == kIdAutoStart) EXPECT_TRUE(c.checked);
  }
  settings::Settings off = kOld;
  off.AutoStart = false;
  off.Language = "";
  for (const auto& c : SettingsDialogForm(off, "", "", "").controls) {
    if (c.id == kIdLanguage) EXPECT_EQ(c.selected, 0);
    if (c.id == kIdAutoStart) EXPECT_FALSE(c.checked);
  }
  SetUILanguage("en");
}

TEST(Dialog, LanguageEntries) {
  struct {
    std::string lang;
    int entry;
    std::string back;
  } cases[] = {{"", 0, ""}, {"en", 1, "en"}, {"zh", 2, "zh"}, {"fr", 0, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(LanguageEntry(c.lang), c.entry) << c.lang;
    EXPECT_EQ(LanguageOfEntry(c.entry), c.back) << c.lang;
  }
  EXPECT_EQ(LanguageOfEntry(-1), "");  // no selection
}

TEST(Dialog, RecordKeepsTheSubdomainAndTheTextsAsTyped) {
  DialogResult r{"  kvt_new  ", "", false, "en", true};
  auto s = SettingsFromDialog(kOld, r);
  EXPECT_EQ(s, (settings::Settings{"  kvt_new  ", "pc", "", false, "en"}));
}

TEST(Dialog, ApplyPlan) {
  struct {
    const char* name;
    std::string oldKey, newKey, oldToken, newToken;
    bool running;
    ApplyPlan want;
  } cases[] = {
      {"language only", "k", "k", "t", "t", true, {false, false, false}},
      {"token changed, running", "k", "k", "t", "u", true, {false, false, true}},
      {"token changed, stopped", "k", "k", "t", "u", false, {false, false, false}},
      {"key set from none", "", "k", "t", "t", true, {true, true, true}},
      {"key removed", "k", "", "t", "t", false, {true, true, false}},
      {"key replaced", "k", "j", "t", "t", true, {true, false, true}},
  };
  for (const auto& c : cases) {
    settings::Settings next{c.newKey, "", c.newToken, false, ""};
    auto p = PlanApply(next, c.oldKey, c.oldToken, c.running);
    EXPECT_EQ(p.killStaleOldKey, c.want.killStaleOldKey) << c.name;
    EXPECT_EQ(p.killStaleNoKey, c.want.killStaleNoKey) << c.name;
    EXPECT_EQ(p.restartServer, c.want.restartServer) << c.name;
  }
}

}  // namespace
}  // namespace pelora::trayapp
