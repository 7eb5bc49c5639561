#pragma once
// The tray controller's settings: one small JSON file in the user's profile
// (.pelora/settings.json), read at start and written by the settings dialog.
// Called from the tray's UI thread; nothing here keeps state between calls,
// so calls from several threads are safe as long as they do not save at the
// same time.
#include <string>

#include "internal/base/error.h"

namespace pelora::settings {

struct Settings {
  std::string AgentToken;  // tunnel or agent token of the tunnel service; written when set
  std::string Subdomain;   // requested subdomain; written when set
  std::string AuthToken;   // viewers' and the API's access token; always written
  bool AutoStart = false;  // whether the log-on entry should exist; always written
  std::string Language;    // "en", "zh" or "" (the system's); written when set
  bool operator==(const Settings&) const = default;
};

// <home>/.pelora/settings.json, or .pelora/settings.json in the current
// folder when the home folder is unknown.
std::string DefaultPath();

// The saved settings; a missing file is the empty record. A file that cannot
// be read or parsed is an error and is left as it is.
base::Result<Settings> Load();
// Writes the settings atomically (a private temporary file renamed over the
// old one): readers see the old file or the new one, never a part.
base::Status Save(const Settings* s);

// A new access token: 16 random bytes as 32 lower-case hex digits; an error
// when the random source fails (never a fixed value).
base::Result<std::string> GenerateToken();

// The file's text for a record (two-blank indent, keys in order), and the
// record of a file's text; Load and Save are these plus the file.
std::string Encode(const Settings& s);
base::Result<Settings> Decode(std::string_view text);

}  // namespace pelora::settings
