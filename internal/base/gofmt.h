#pragma once
// Rendering of values the way the product's message texts expect them:
// durations ("1m30s", "2.5s", "150ms"), quoted texts (backslash escapes,
// printable UTF-8 kept) and booleans ("true"/"false").
#include <chrono>
#include <string>
#include <string_view>

namespace pelora::base {

// "0s", "1.5µs", "150ms", "2.5s", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Double-quoted with escapes: \a \b \f \n \r \t \v \\ \", other control bytes
// and invalid UTF-8 as \xNN, non-printable code points as \uNNNN / \UNNNNNNNN.
std::string Quote(std::string_view s);

inline const char* BoolText(bool b) { return b ? "true" : "false"; }

// Trims ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Decimal integer in the full int64 range, optional sign, no blanks.
bool ParseInt(std::string_view s, long long* out);

// Compares two texts in time independent of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Valid UTF-8 (no surrogates, no overlongs)?
bool ValidUTF8(std::string_view s);

// Decodes UTF-8 into code points; invalid bytes become U+FFFD, one per byte.
std::u32string DecodeUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t cp);

}  // namespace pelora::base
