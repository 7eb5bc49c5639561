#include "internal/autostart/autostart.h"

#include <memory>

#include "internal/win32/utf16.h"
#include "internal/win32/win32.h"

namespace pelora::autostart {
namespace {

struct KeyCloser {
  void operator()(win32::HkeyTag* k) const { win32::RegCloseKey(k); }
};
using Key = std::unique_ptr<win32::HkeyTag, KeyCloser>;

base::Error sysError(std::string_view what, long code) {
  return base::Errorf("{}: {}", what, win32::ErrorText(code));
}

}  // namespace

base::Status SetRunValue(std::u16string_view name, std::string_view data) {
  win32::Hkey raw = nullptr;
  long st = win32::RegCreateKeyEx(win32::CurrentUserKey(), kRunKey,
                                  win32::kKeyQueryValue | win32::kKeySetValue, &raw);
  if (st != win32::kErrorSuccess) return base::Fail(sysError("open startup registry key", st));
  Key key(raw);
  st = win32::RegSetValueEx(key.get(), name, win32::Utf16FromUtf8(data));
  if (st != win32::kErrorSuccess) return base::Fail(sysError("set startup value", st));
  return {};
}

std::optional<std::string> RunValue(std::u16string_view name) {
  win32::Hkey raw = nullptr;
  if (win32::RegOpenKeyEx(win32::CurrentUserKey(), kRunKey, win32::kKeyQueryValue, &raw) !=
      win32::kErrorSuccess) {
    return std::nullopt;
  }
  Key key(raw);
  std::u16string data;
  if (win32::RegQueryValueEx(key.get(), name, &data) != win32::kErrorSuccess) return std::nullopt;
  return win32::Utf8FromUtf16(data);
}

base::Status DeleteRunValue(std::u16string_view name, bool missingIsError) {
  win32::Hkey raw = nullptr;
  long st = win32::RegOpenKeyEx(win32::CurrentUserKey(), kRunKey, win32::kKeySetValue, &raw);
  // Without the key there is no value either.
  if (st == win32::kErrorFileNotFound && !missingIsError) return {};
  if (st != win32::kErrorSuccess) return base::Fail(sysError("open startup registry key", st));
  Key key(raw);
  st = win32::RegDeleteValue(key.get(), name);
  if (st == win32::kErrorFileNotFound && !missingIsError) return {};
  if (st != win32::kErrorSuccess) return base::Fail(sysError("delete startup value", st));
  return {};
}

base::Status enable(std::string_view exePath) { return SetRunValue(kValueName, exePath); }

base::Status disable() { return DeleteRunValue(kValueName, false); }

}  // namespace pelora::autostart
