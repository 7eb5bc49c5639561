#pragma once
// Small pieces the tray package's Windows windows share (Windows only):
// texts across the wide-character API, and a window procedure that hands
// each message to the object the window was created with.
#include <windows.h>

#include <string>

#include "internal/win32/utf16.h"

namespace pelora::tray {

inline std::wstring Wide(const std::string& utf8) {
  std::u16string u = win32::Utf16FromUtf8(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::string Narrow(const std::wstring& w) {
  return win32::Utf8FromUtf16(std::u16string(w.begin(), w.end()));
}

// The procedure of a window whose CreateWindowExW got a T* as its creation
// parameter: messages go to T::handle once it is known (from WM_NCCREATE),
// to the default procedure before that and after the pointer is cleared.
template <class T>
LRESULT CALLBACK ObjectWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<T*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(w, msg, wp, lp);
  return self->handle(w, msg, wp, lp);
}

}  // namespace pelora::tray
