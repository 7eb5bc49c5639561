#include "cmd/pelora-tray/dialog.h"

#include "cmd/pelora-tray/texts.h"

namespace pelora::trayapp {

std::string DialogAddressLine(const std::string& address, const std::string& token) {
  if (address.empty()) return translate("dlg.addrNone");
  return token.empty() ? address : address + "?token=" + token;
}

std::vector<DialogControl> SettingsDialogControls(const settings::Settings& s,
                                                  const std::string& address,
                                                  const std::string& token) {
  const unsigned edit = kTabStop | kAutoScroll | kClientEdge;
  // Every control is child and visible; the flags add the rest.
  auto ctl = [](int id, const char* cls, std::string text, unsigned flags, int x, int y, int w,
                int h) {
    DialogControl c;
    c.id = id;
    c.cls = cls;
    c.text = std::move(text);
    c.flags = flags;
    c.x = x, c.y = y, c.width = w, c.height = h;
    return c;
  };
  return {
      ctl(kIdIcon, "STATIC", "", kIcon, 18, 18, 40, 40),
      ctl(kIdGroupConn, "BUTTON", translate("dlg.groupConn"), kGroupBox, 16, 88, 528, 122),
      ctl(kIdKeyLabel, "STATIC", translate("dlg.key"), 0, 36, 118, 110, 20),
      ctl(kIdKey, "EDIT", s.AgentToken, edit, 156, 114, 366, 26),
      ctl(kIdTokenLabel, "STATIC", translate("dlg.token"), 0, 36, 156, 110, 20),
      ctl(kIdToken, "EDIT", s.AuthToken, edit, 156, 152, 246, 26),
      ctl(kIdRegenerate, "BUTTON", translate("dlg.btnRegen"), kTabStop, 410, 152, 112, 26),
      ctl(kIdGroupGeneral, "BUTTON", translate("dlg.groupGeneral"), kGroupBox, 16, 220, 528, 102),
      ctl(kIdLanguageLabel, "STATIC", translate("dlg.language"), 0, 36, 248, 110, 20),
      ctl(kIdLanguage, "COMBOBOX", "", kTabStop | kDropDownList, 156, 244, 220, 200),
      ctl(kIdAutoStart, "BUTTON", translate("dlg.autostart"), kTabStop | kCheckBox, 156, 282, 366,
          24),
      ctl(kIdHint, "STATIC", translate("dlg.hint"), 0, 20, 334, 528, 46),
      ctl(kIdAddressLabel, "STATIC", translate("dlg.addrLabel"), 0, 20, 388, 200, 18),
      ctl(kIdAddress, "STATIC", DialogAddressLine(address, token), kClientEdge, 20, 408, 400, 26),
      ctl(kIdCopy, "BUTTON", translate("dlg.btnCopy"),
          kTabStop | (address.empty() ? kDisabled : 0u), 426, 406, 118, 32),
      ctl(kIdOK, "BUTTON", translate("dlg.ok"), kTabStop | kDefaultButton, 338, 444, 98, 30),
      ctl(kIdCancel, "BUTTON", translate("dlg.cancel"), kTabStop, 446, 444, 98, 30),
  };
}

tray::Form SettingsDialogForm(const settings::Settings& s, const std::string& address,
                              const std::string& token, const std::string& iconFile) {
  tray::Form f;
  f.className = "PeloraSettingsDlg";
  f.title = translate("dlg.title");
  f.width = kDialogWidth;
  f.height = kDialogHeight;
  f.controls = SettingsDialogControls(s, address, token);
  for (auto& c : f.controls) {
    if (c.id == kIdLanguage) {
      c.items = DialogLanguages();
      c.selected = LanguageEntry(s.Language);
    } else if (c.id == kIdAutoStart) {
      c.checked = s.AutoStart;
    }
  }
  f.headerWidth = 560;
  f.headerHeight = 76;
  f.headerColour = 0x0A3E71;
  f.headerTexts = {
      {translate("dlg.title"), "Segoe UI Semibold", -22, 600, 0xFFFFFF, 70, 14},
      {translate("dlg.subtitle"), "Segoe UI", -12, 400, 0xE8F0F8, 70, 44},
  };
  f.staticColour = 0x333333;
  f.staticColours = {{kIdHint, 0x6A6A6A}, {kIdAddressLabel, 0x6A6A6A}};
  f.iconFile = iconFile;
  f.enterCommand = kIdOK;
  f.escapeCommand = kIdCancel;
  return f;
}

std::vector<std::string> DialogLanguages() {
  return {translate("lang.auto"), translate("lang.en"), translate("lang.zh")};
}

int LanguageEntry(const std::string& language) {
  return language == "en" ? 1 : language == "zh" ? 2 : 0;
}

std::string LanguageOfEntry(int entry) { return entry == 1 ? "en" : entry == 2 ? "zh" : ""; }

settings::Settings SettingsFromDialog(const settings::Settings& old, const DialogResult& r) {
  settings::Settings s = old;
  s.AgentToken = r.agentKey;  // exactly as typed, blanks and all
  s.AuthToken = r.authToken;
  s.AutoStart = r.autoStart;
  s.Language = r.language;
  return s;
}

ApplyPlan PlanApply(const settings::Settings& next, const std::string& oldKey,
                    const std::string& oldToken, bool wasRunning) {
  ApplyPlan p;
  const bool keyChanged = next.AgentToken != oldKey;
  if (keyChanged) {
    p.killStaleOldKey = true;
    p.killStaleNoKey = oldKey.empty() || next.AgentToken.empty();
  }
  p.restartServer = wasRunning && (keyChanged || next.AuthToken != oldToken);
  return p;
}

}  // namespace pelora::trayapp
