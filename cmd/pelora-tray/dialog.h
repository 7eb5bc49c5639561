#pragma once
// The settings dialog as data, and what confirming it does, apart from any
// window system: the controls (IDs, classes, texts, flags, positions), the
// address line, the language list, the result, and the plan that applying
// new settings follows. The Win32 window draws this table; the tests check
// it natively. Pure functions, safe from any thread.
#include <string>
#include <vector>

#include "internal/settings/settings.h"
#include "internal/tray/form.h"

namespace pelora::trayapp {

// Control IDs of the dialog.
enum DialogID : int {
  kIdKeyLabel = 1001,
  kIdKey = 1002,
  kIdAutoStart = 1005,
  kIdTokenLabel = 1006,
  kIdToken = 1007,
  kIdOK = 1008,
  kIdCancel = 1009,
  kIdHint = 1010,
  kIdCopy = 1011,
  kIdAddress = 1012,
  kIdLanguage = 1013,
  kIdLanguageLabel = 1014,
  kIdIcon = 1015,
  kIdGroupConn = 1016,
  kIdGroupGeneral = 1017,
  kIdAddressLabel = 1018,
  kIdRegenerate = 1019,
};

// The dialog's controls are a form's (internal/tray/form.h).
using DialogControl = tray::FormControl;
using enum tray::FormFlag;

inline constexpr int kDialogWidth = 576, kDialogHeight = 540;

// The controls in creation order, for the settings the dialog opens with and
// the address and token it shows.
std::vector<DialogControl> SettingsDialogControls(const settings::Settings& s,
                                                  const std::string& address,
                                                  const std::string& token);

// The whole dialog as a form: the controls above with the language list
// and the log-on box filled in, the painted header, the colours of the
// static texts, the icon file (may be "") and Enter / Escape as OK / Cancel.
tray::Form SettingsDialogForm(const settings::Settings& s, const std::string& address,
                              const std::string& token, const std::string& iconFile);

// The address line: the address with "?token=" and the token (the token part
// only when there is one), or the "no address" text.
std::string DialogAddressLine(const std::string& address, const std::string& token);

// The language list's entries (automatic, English, Chinese), the entry for a
// stored language, and the language an entry stands for.
std::vector<std::string> DialogLanguages();
int LanguageEntry(const std::string& language);
std::string LanguageOfEntry(int entry);

// What the dialog gives back.
struct DialogResult {
  std::string agentKey;
  std::string authToken;
  bool autoStart = false;
  std::string language;
  bool ok = false;
};

// The record a confirmed dialog makes: the result's fields over the old
// record, whose subdomain (not shown) is kept. An empty token is left empty
// here; the caller generates one.
settings::Settings SettingsFromDialog(const settings::Settings& old, const DialogResult& r);

// What applying new settings does, in this order.
struct ApplyPlan {
  bool killStaleOldKey = false;  // end the clients (and servers) of the old key
  bool killStaleNoKey = false;   // and those of no key (free mode)
  bool restartServer = false;    // stop, then start the server again
};
ApplyPlan PlanApply(const settings::Settings& next, const std::string& oldKey,
                    const std::string& oldToken, bool wasRunning);

}  // namespace pelora::trayapp
