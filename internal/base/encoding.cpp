/*
 * Converts bytes to and from hex, Base64 and percent-encoded text. The Base64 tables are built at
 * compile time from the one alphabet string: the pair table serves Base64Append, the reverse table
 * serves both decoders, and four shifted copies of it serve the main loop of Base64DecodeAppend.
 * Failure shows as an empty optional or false, except in PercentDecode, which copies what it can't
 * decode.
 */
#include "internal/base/encoding.h"
#include "internal/base/grow.h"

#include <array>
#include <bit>
#include <cstring>

namespace pelora::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, or -1 outside the alphabet. '=' also maps to -1, so the
// decoders have to deal with padding before they look a character up.
constexpr std::array<int8_t, 256> makeB64Rev() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Rev = makeB64Rev();

// Fast paths for large payloads: two output characters per lookup when
// encoding, and four pre-shifted lookups OR-ed together when decoding, with
// bit 24 set for any character outside the alphabet.
constexpr std::array<uint16_t, 4096> makeB64Pairs() {
  std::array<uint16_t, 4096> t{};
  for (int i = 0; i < 4096; i++) {
    // Stored so that the first character comes first in memory.
    uint16_t first = static_cast<unsigned char>(kB64[i >> 6]);
    // Index 1 splits into 0 and 1, so the entry holds "AB". The byte order chosen below lets
    // Base64Append copy an entry with memcpy and get 'A' first on either kind of machine.
    uint16_t second = static_cast<unsigned char>(kB64[i & 63]);
    t[i] = std::endian::native == std::endian::little ? static_cast<uint16_t>(first | second << 8)
                                                      : static_cast<uint16_t>(first << 8 | second);
  }
  return t;
}
constexpr auto kB64Pairs = makeB64Pairs();

constexpr std::array<uint32_t, 256> makeDecodeTable(int shift) {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    int v = kB64Rev[c];
    // The four 6-bit values fill bits 0 to 23, so bit 24 is free as an error mark that survives
    // the OR.
    t[c] = v < 0 ? 0x01000000u : static_cast<uint32_t>(v) << shift;
  }
  return t;
}
constexpr auto kDec0 = makeDecodeTable(18);
constexpr auto kDec1 = makeDecodeTable(12);
constexpr auto kDec2 = makeDecodeTable(6);
constexpr auto kDec3 = makeDecodeTable(0);

// Returns -1 for anything but a hex digit; callers test the sign before they combine two digits.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = hexVal(text[2 * i]), lo = hexVal(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

void Base64Append(std::string& out, std::span<const uint8_t> d) {
  size_t start = out.size();
  // Every byte is written below: no need to clear them first.
  GrowUninitialized(out, start + Base64Len(d.size()));
  // Taken only after growing, since that may move the buffer.
  char* p = out.data() + start;
  size_t i = 0, n = d.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2];
    uint16_t hi = kB64Pairs[v >> 12], lo = kB64Pairs[v & 0xfff];
    std::memcpy(p, &hi, 2);
    std::memcpy(p + 2, &lo, 2);
    p += 4;
  }
  if (n - i == 1) {
    // The missing bytes count as zero bits: the single byte 0x4D gives the values 19 and 16, so
    // the output is "TQ==".
    uint32_t v = uint32_t(d[i]) << 16;
    p[0] = kB64[v >> 18];
    p[1] = kB64[(v >> 12) & 63];
    p[2] = '=';
    p[3] = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8;
    p[0] = kB64[v >> 18];
    p[1] = kB64[(v >> 12) & 63];
    p[2] = kB64[(v >> 6) & 63];
    p[3] = '=';
  }
}

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  Base64Append(out, data);
  return out;
}

std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view t) {
  if (t.size() % 4) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = t[i + k];
      // Padding is accepted only in the last two places of the final group. Any other '=' reaches
      // the table and fails there as -1.
      if (c == '=' && i + 4 == t.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = kB64Rev[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t x = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<uint8_t>(x >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(x >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(x));
  }
  return out;
}

bool Base64DecodeAppend(std::string& out, std::string_view t) {
  if (t.size() % 4) return false;
  if (t.empty()) return true;
  // Looking at the second-last character is in range because the text is not empty and its length
  // is a multiple of 4. "TQ==" has pad 2, so n is 1 and quads is 0.
  size_t pad = t.back() == '=' ? (t[t.size() - 2] == '=' ? 2 : 1) : 0;
  size_t start = out.size();
  size_t n = t.size() / 4 * 3 - pad;
  // t must not view out's own buffer, which may move here.
  GrowUninitialized(out, start + n);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  const auto* s = reinterpret_cast<const unsigned char*>(t.data());
  size_t quads = t.size() / 4 - (pad ? 1 : 0);
  uint32_t badBits = 0;
  for (size_t i = 0; i < quads; i++, s += 4, p += 3) {
    // "TWFu" has the values 19, 22, 5 and 46, which OR to 0x4D616E, the bytes of "Man".
    uint32_t x = kDec0[s[0]] | kDec1[s[1]] | kDec2[s[2]] | kDec3[s[3]];
    badBits |= x;  // bit 24: a character outside the alphabet
    p[0] = static_cast<unsigned char>(x >> 16);
    p[1] = static_cast<unsigned char>(x >> 8);
    p[2] = static_cast<unsigned char>(x);
  }
  // Brings the mark into the same form as the -1 of kB64Rev, so one sign test at the end covers
  // the full groups and the padded one.
  int bad = (badBits & 0x01000000u) ? -1 : 0;
  if (pad) {
    int a = kB64Rev[s[0]], b = kB64Rev[s[1]];
    int c = pad == 2 ? 0 : kB64Rev[s[2]];
    bad |= a | b | c;
    uint32_t x = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    p[0] = static_cast<unsigned char>(x >> 16);
    if (pad == 1) p[1] = static_cast<unsigned char>(x >> 8);
  }
  if (bad < 0) {
    // Drops the bytes already written, so a failed call leaves the earlier content of out as it
    // was.
    out.resize(start);
    return false;
  }
  return true;
}

std::string PercentEncode(std::string_view s) {
  // Upper-case digits; inside this function they hide the lower-case table that HexEncode uses.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    int hi = -1, lo = -1;
    // Both digits must lie inside the text. When they don't, or aren't hex, only the '%' is copied
    // and the next character is looked at afresh, so "%%41" becomes "%A". An escaped "%2B" stays a
    // plus even with plus_is_space, since decoded bytes skip that test.
    if (s[i] == '%' && i + 2 < s.size()) hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

}  // namespace pelora::base
