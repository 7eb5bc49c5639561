#pragma once
// File-system paths to and from UTF-8 text, the same on every system (a
// plain std::string conversion would use the Windows code page there).
#include <filesystem>
#include <string>

namespace pelora::base {

inline std::filesystem::path PathFromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace pelora::base
