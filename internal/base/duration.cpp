/*
 * Turns duration text into nanoseconds and back. ParseDuration adds up number-and-unit parts in a
 * double and converts to an integer once, at the end; FormatDuration picks units by size and
 * leaves the trimmed decimals to fracText. Neither keeps state between calls.
 */
#include "internal/base/duration.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace pelora::base {
namespace {

// Formats v (an unsigned count of 10^-prec units) with its fraction trimmed.
std::string fracText(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; i++) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    // Padding to prec digits keeps the leading zeros of the fraction: 5000000 at prec 9 becomes
    // "005000000", then "005".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare 0 may go without a unit; the sign is already removed, so "-0" lands here too.
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  double total = 0;  // nanoseconds
  while (!s.empty()) {
    size_t i = 0;
    double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += (s[i++] - '0') * scale;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "5.s" pass, ".s" does not.
    if (!digits) return false;
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') u++;
    std::string_view unit = s.substr(i, u - i);
    double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3;
    } else if (unit == "ms") {
      mult = 1e6;
    } else if (unit == "s") {
      mult = 1e9;
    } else if (unit == "m") {
      mult = 60e9;
    } else if (unit == "h") {
      mult = 3600e9;
    } else {
      return false;  // a missing or unknown unit
    }
    // "1m30s" adds 60e9 in the first round and 30e9 in the second, giving 90e9.
    total += (whole + frac) * mult;
    s.remove_prefix(u);
  }
  // Has to come before llround: 9.2e18 lies just under the int64_t maximum of about 9.223e18, so
  // the conversion and the negation below both fit.
  if (!std::isfinite(total) || total >= 9.2e18) return false;
  auto ns = static_cast<int64_t>(std::llround(total));
  *out = std::chrono::nanoseconds(negative ? -ns : ns);
  return true;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
  // signed counterpart.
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

}  // namespace pelora::base
