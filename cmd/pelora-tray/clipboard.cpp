#include "cmd/pelora-tray/clipboard.h"

#include <cstring>

#include "internal/win32/utf16.h"
#include "internal/win32/win32.h"

namespace pelora::trayapp {

void copyToClipboardWindows(std::string_view text) {
  std::u16string units = win32::Utf16FromUtf8(text);
  units.push_back(u'\0');
  if (units.size() >= 65536) return;
  const size_t bytes = units.size() * 2;
  win32::Hglobal mem = win32::GlobalAlloc(win32::kGmemMoveable, bytes);
  if (!mem) return;
  void* p = win32::GlobalLock(mem);
  if (!p) {
    win32::GlobalFree(mem);
    return;
  }
  std::memcpy(p, units.data(), bytes);
  win32::GlobalUnlock(mem);
  if (!win32::OpenClipboard(nullptr)) {
    win32::GlobalFree(mem);
    return;
  }
  win32::EmptyClipboard();
  // The clipboard owns the block once this succeeds; else it is still ours.
  if (!win32::SetClipboardData(win32::kCfUnicodeText, mem)) win32::GlobalFree(mem);
  win32::CloseClipboard();
}

}  // namespace pelora::trayapp
