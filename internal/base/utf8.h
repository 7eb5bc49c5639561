#pragma once
// UTF-8 as the product checks and builds it: no surrogates, no overlong forms,
// nothing past U+10FFFF. Any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelora::base {

// Valid UTF-8 (no surrogates, no overlongs)?
bool ValidUTF8(std::string_view s);

// Decodes UTF-8 into code points; invalid bytes become U+FFFD, one per byte.
std::u32string DecodeUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t cp);

// Decodes the one code point at s[i] into *cp; returns its length in bytes,
// or 0 when the bytes there are not valid UTF-8.
size_t DecodeOneUTF8(std::string_view s, size_t i, char32_t* cp);

}  // namespace pelora::base
