// The Windows side of home_dir.h: the wide environment, converted to UTF-8
// here (base sits below internal/win32 and may not use its converters).
#include <windows.h>

#include <cstring>

#include "internal/base/home_dir.h"

namespace pelora::base {
namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return "";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                          nullptr);
  }
  return out;
}

}  // namespace

std::string EnvUtf8(const char* name) {
  // Variable names are ASCII.
  const std::wstring wname(name, name + std::strlen(name));
  std::wstring value;
  // The first call gives the size with the terminator; a value that grew
  // in between asks again.
  for (DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0); size > 0;) {
    value.assign(size, L'\0');
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (n < size) {
      value.resize(n);
      return utf8(value);
    }
    size = n;
  }
  return "";
}

std::string HomeDir() { return EnvUtf8("USERPROFILE"); }

}  // namespace pelora::base
