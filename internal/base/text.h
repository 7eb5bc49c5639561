#pragma once
// Small ASCII text helpers for protocol and option texts (header names, host
// names, numbers in options). Locale-independent on purpose. Any thread.
#include <string>
#include <string_view>

namespace pelora::base {

// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Decimal integer in the full int64 range, optional sign, no blanks.
bool ParseInt(std::string_view s, long long* out);

}  // namespace pelora::base
