/*
 * Builds the double-quoted form of a text for messages. Quote walks the input one code point at a
 * time and chooses between a short escape, the original bytes and a numeric escape, with printable
 * deciding between the last two.
 */
#include "internal/base/format.h"

#include <fmt/format.h>

#include "internal/base/utf8.h"

namespace pelora::base {
namespace {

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
  // The mask ignores the plane, so the last two code points of each one are caught: 0xFFFE and
  // 0xFFFF, but also 0x1FFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeOneUTF8(s, i, &cp);
    if (n == 0) {
      // Only the one bad byte is escaped, and decoding starts again at the next, so valid text
      // after it is kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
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

}  // namespace pelora::base
