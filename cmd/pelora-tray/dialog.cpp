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
  return {
      {kIdIcon, "STATIC", "", kIcon, 18, 18, 40, 40},
      {kIdGroupConn, "BUTTON", translate("dlg.groupConn"), kGroupBox, 16, 88, 528, 122},
      {kIdKeyLabel, "STATIC", translate("dlg.key"), 0, 36, 118, 110, 20},
      {kIdKey, "EDIT", s.AgentToken, edit, 156, 114, 366, 26},
      {kIdTokenLabel, "STATIC", translate("dlg.token"), 0, 36, 156, 110, 20},
      {kIdToken, "EDIT", s.AuthToken, edit, 156, 152, 246, 26},
      {kIdRegenerate, "BUTTON", translate("dlg.btnRegen"), kTabStop, 410, 152, 112, 26},
      {kIdGroupGeneral, "BUTTON", translate("dlg.groupGeneral"), kGroupBox, 16, 220, 528, 102},
      {kIdLanguageLabel, "STATIC", translate("dlg.language"), 0, 36, 248, 110, 20},
      {kIdLanguage, "COMBOBOX", "", kTabStop | kDropDownList, 156, 244, 220, 200},
      {kIdAutoStart, "BUTTON", translate("dlg.autostart"), kTabStop | kCheckBox, 156, 282, 366,
       24},
      {kIdHint, "STATIC", translate("dlg.hint"), 0, 20, 334, 528, 46},
      {kIdAddressLabel, "STATIC", translate("dlg.addrLabel"), 0, 20, 388, 200, 18},
      {kIdAddress, "STATIC", DialogAddressLine(address, token), kClientEdge, 20, 408, 400, 26},
      {kIdCopy, "BUTTON", translate("dlg.btnCopy"), kTabStop | (address.empty() ? kDisabled : 0u),
       426, 406, 118, 32},
      {kIdOK, "BUTTON", translate("dlg.ok"), kTabStop | kDefaultButton, 338, 444, 98, 30},
      {kIdCancel, "BUTTON", translate("dlg.cancel"), kTabStop, 446, 444, 98, 30},
  };
}

std::vector<std::string> DialogLanguages() {
  return {translate("lang.auto"), translate("lang.en"), translate("lang.zh")};
}

int LanguageEntry(const std::string& language) {
  return language == "en" ? 1 : language == "zh" ? 2 : 0;
}

std::string LanguageOfEntry(int entry) {
  return entry == 1 ? "en" : entry == 2 ? "zh" : "";
}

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
