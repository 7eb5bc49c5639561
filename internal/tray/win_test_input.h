#pragma once
// For the Wine tests of the trays' windows (Windows only): waiting for a
// condition, reading a window's text, and input posted as the keyboard
// would post it (never sent: a window must take it from its own loop).
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/win32/utf16.h"

namespace pelora::tray::wintest {

inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string Utf8(const wchar_t* w) {
  return win32::Utf8FromUtf16(reinterpret_cast<const char16_t*>(w));
}

inline std::string WindowText(HWND h) {
  wchar_t buf[512] = {};
  ::SendMessageW(h, WM_GETTEXT, 511, reinterpret_cast<LPARAM>(buf));
  return Utf8(buf);
}

inline void Key(HWND h, WPARAM vk) {
  ::PostMessageW(h, WM_KEYDOWN, vk, 1);
  ::PostMessageW(h, WM_KEYUP, vk, 0xC0000001);
}

// Replaces an edit field's text as typing would: select all, erase, type.
inline void Type(HWND edit, const std::string& text) {
  ::PostMessageW(edit, EM_SETSEL, 0, -1);
  ::PostMessageW(edit, WM_CHAR, VK_BACK, 1);
  for (char16_t c : win32::Utf16FromUtf8(text)) ::PostMessageW(edit, WM_CHAR, c, 1);
}

}  // namespace pelora::tray::wintest
