#pragma once
// Hex, standard Base64 (with padding) and URL percent-encoding. Base64 of whole frames is on the
// hot path of the long-poll transport, so both directions are table driven.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::base {

std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

std::string Base64Encode(std::span<const uint8_t> data);
std::string Base64Encode(std::string_view data);
// Appends to out (no reallocation when out has the capacity).
void Base64Append(std::string& out, std::span<const uint8_t> data);
inline size_t Base64Len(size_t n) { return (n + 2) / 3 * 4; }
// Strict: padding required, no blanks, no other alphabet.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);
// Decodes text and appends the bytes to out; false (out unchanged) when the
// text is not valid standard Base64. For large payloads: no per-byte work
// beyond the table lookups.
bool Base64DecodeAppend(std::string& out, std::string_view text);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex): one value
// of a URL query.
std::string PercentEncode(std::string_view s);

// %XX (either case) decoded; plus_is_space for query values, where "+" is a
// blank. A malformed escape ("%", "%4", "%zz") stays as it is.
std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace pelora::base
