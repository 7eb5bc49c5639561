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

base::Status enable(std::string_view exePath) {
  win32::Hkey raw = nullptr;
  long st = win32::RegCreateKeyEx(win32::CurrentUserKey(), kRunKey,
                                  win32::kKeyQueryValue | win32::kKeySetValue, &raw);
  if (st != win32::kErrorSuccess) return base::Fail(sysError("open startup registry key", st));
  Key key(raw);
  st = win32::RegSetValueEx(key.get(), kValueName, win32::Utf16FromUtf8(exePath));
  if (st != win32::kErrorSuccess) return base::Fail(sysError("set startup value", st));
  return {};
}

base::Status disable() {
  win32::Hkey raw = nullptr;
  long st = win32::RegOpenKeyEx(win32::CurrentUserKey(), kRunKey, win32::kKeySetValue, &raw);
  // Without the key there is no value either: the wish already holds.
  if (st == win32::kErrorFileNotFound) return {};
  if (st != win32::kErrorSuccess) return base::Fail(sysError("open startup registry key", st));
  Key key(raw);
  st = win32::RegDeleteValue(key.get(), kValueName);
  if (st != win32::kErrorSuccess && st != win32::kErrorFileNotFound) {
    return base::Fail(sysError("delete startup value", st));
  }
  return {};
}

}  // namespace pelora::autostart
