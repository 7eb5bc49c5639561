#include "internal/win32/utf16.h"

#include "internal/base/utf8.h"

namespace pelora::win32 {

std::u16string Utf16FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char32_t c : base::DecodeUTF8(s)) {
    if (c > 0xFFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf8FromUtf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        base::AppendUTF8(out, (u - 0xD800) * 0x400 + (units[i + 1] - 0xDC00) + 0x10000);
        ++i;
      }
      continue;  // a high surrogate without its low one
    }
    if (u >= 0xDC00 && u <= 0xDFFF) continue;  // a low surrogate alone
    base::AppendUTF8(out, u);
  }
  return out;
}

}  // namespace pelora::win32
