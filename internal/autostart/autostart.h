#pragma once
// Starting the tray when the user logs on: the string value "Pelora" under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run holds the
// tray executable's full path, as given (no quotes, no arguments). Through
// the Win32 layer, so off Windows the simulated registry stands in and the
// results are the same. Called from the tray's UI thread.
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelora::autostart {

inline constexpr std::u16string_view kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view kValueName = u"Pelora";

// Writes (or replaces) the value with exePath (UTF-8).
base::Status enable(std::string_view exePath);
// Removes the value; a value that is not there counts as removed.
base::Status disable();

// The same for any value name under the Run key (kavio-client's tray has
// its own): the data as given; the value's data when it can be read as a
// string; removal that reports a missing value when missingIsError.
base::Status SetRunValue(std::u16string_view name, std::string_view data);
std::optional<std::string> RunValue(std::u16string_view name);
base::Status DeleteRunValue(std::u16string_view name, bool missingIsError);

}  // namespace pelora::autostart
