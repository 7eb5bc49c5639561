#pragma once
// Values rendered the way the product's message texts show them: quoted texts
// (backslash escapes, printable UTF-8 kept) and booleans ("true"/"false").
// Durations are rendered by FormatDuration in duration.h. Any thread.
#include <string>
#include <string_view>

namespace pelora::base {

// Double-quoted with escapes: \a \b \f \n \r \t \v \\ \", other control bytes
// and invalid UTF-8 as \xNN, non-printable code points as \uNNNN / \UNNNNNNNN.
std::string Quote(std::string_view s);

inline const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace pelora::base
