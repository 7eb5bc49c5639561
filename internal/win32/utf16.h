#pragma once
// UTF-8 <-> UTF-16 for texts that cross the Win32 surface (the clipboard's
// Unicode text, characters typed through SendInput). Pure functions, safe
// from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelora::win32 {

// UTF-16 units of a UTF-8 text; each byte that is not part of valid UTF-8
// becomes U+FFFD. Characters above U+FFFF become a surrogate pair.
std::u16string Utf16FromUtf8(std::string_view s);

// UTF-8 of UTF-16 units. A high surrogate followed by a low one is one
// character; every other surrogate is dropped.
std::string Utf8FromUtf16(std::u16string_view units);

}  // namespace pelora::win32
