/*
 * Holds text helpers: duration and quote formatting, ASCII trimming and case folding, integer
 * parsing, a comparison whose time doesn't depend on content, and UTF-8 conversion. Quote,
 * ValidUTF8 and DecodeUTF8 share decodeOne and differ in how they treat its 0 result: escape the
 * byte, reject the text, or put in a replacement character. No function keeps state between calls.
 */
#include "internal/base/gofmt.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace pelora::base {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 if invalid.
size_t decodeOne(std::string_view s, size_t i, char32_t* cp) {
  // i must be below s.size(), since the first byte is read without a check. The cast keeps bytes
  // from 0x80 up from turning negative.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  // Smallest value that needs this length; it serves to refuse overlong forms below.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test keeps the loop within
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with v = 3 and ends as 3 << 6 | 0x29 =
    // 0xE9.
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // C0 80 would decode to 0, below its min of 0x80, and is refused. Surrogates and values past
  // 0x10FFFF are refused as well.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// A conservative notion of "printable": not a control character, not a
// surrogate, not a non-character, not an unassigned private-use plane, and not
// one of the invisible format characters that confuse terminals.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c == 0xAD) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xF0000) return false;
  return true;
}

// Formats v (an unsigned count of 10^-prec units) with its fraction trimmed.
std::string fracText(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; i++) pow *= 10;
  std::string s = std::to_string(v / pow);
  // For v = 1500 and prec = 3 the whole part is 1 and frac is 500, which is trimmed to "5" for
  // "1.5".
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The unsigned subtraction gives the right magnitude even for the smallest int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps the integer part non-zero.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fracText(u, 3) + "\xC2\xB5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Seconds and nanoseconds are joined again so that fracText prints them as one number. For
    // 90.5 s, s is 30 and the result is "1m30.5s".
    std::string sec = fracText(s * 1000000000ULL + nanos, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeOne(s, i, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Moves on by a single byte, so a damaged sequence can't swallow the valid characters behind
      // it.
      i++;
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        // Quotes, backslashes and the common control characters were handled above, so what is
        // printable here can be copied byte for byte.
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Returns a view into the caller's text, which must outlive it. Text made up only of blanks gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; bytes of multi-byte UTF-8 characters lie at 0x80 or above and
    // pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds ASCII letters only, so other characters must match byte for byte.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ParseInt(std::string_view s, long long* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  unsigned long long u = 0;
  // Parses the magnitude as unsigned, which leaves room for that of the smallest long long.
  // from_chars takes no sign for an unsigned type, so "+-5" fails, and the end check refuses
  // trailing characters as in "12x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus.
    if (u > 9223372036854775808ULL) return false;
    *out = static_cast<long long>(0 - u);
  } else {
    if (u > 9223372036854775807ULL) return false;
    *out = static_cast<long long>(u);
  }
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret (tokens have a fixed shape); the content is.
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); i++) {
    // Differences are collected without leaving the loop early, so the time doesn't show where the
    // first one is; volatile keeps each step from being optimised away.
    acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeOne(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  // Enough for the worst case, since each code point uses up at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeOne(s, i, &cp);
    if (n == 0) {
      // Each invalid byte yields its own U+FFFD, so two stray bytes give two.
      out.push_back(0xFFFD);
      i++;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// Expects a code point of at most 0x10FFFF. The lead byte carries the length and the top bits, and
// the rest follows in groups of six: 0xE9 becomes C3 A9.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace pelora::base
