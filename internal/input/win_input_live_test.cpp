// The SendInput injector on a real Windows desktop (or wine): the pointer
// lands where asked, and keys and characters reach the focused window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/input/input.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>  // last: its macros

namespace pelora::input {
namespace {

std::vector<UINT> g_keys;  // WM_KEYDOWN virtual keys
std::u16string g_chars;    // WM_CHAR units

LRESULT CALLBACK Record(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_KEYDOWN) g_keys.push_back(UINT(wp));
  if (msg == WM_CHAR) g_chars.push_back(char16_t(wp));
  return DefWindowProcW(w, msg, wp, lp);
}

// Runs the thread's messages until done() holds (at most 5 s).
template <class F>
void PumpUntil(F done) {
  DWORD end = GetTickCount() + 5000;
  MSG m;
  for (;;) {
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (done() || GetTickCount() >= end) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, end - GetTickCount(), QS_ALLINPUT);
  }
}

TEST(SendInputLive, MovesThePointerAndTypes) {
  auto inj = NewNative();
  ASSERT_TRUE(inj) << inj.error().message();
  EXPECT_EQ((*inj)->Name(), "windows-sendinput");
  ASSERT_TRUE((*inj)->Mouse({.x = 100, .y = 120}));
  // The move may land a moment after SendInput returns (wine hands it to
  // its server and the X display): wait for it, within the pump's bound.
  POINT p{};
  PumpUntil([&] { return GetCursorPos(&p) && p.x == 100 && p.y == 120; });
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 120);

  WNDCLASSW wc{};
  wc.lpfnWndProc = Record;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"PeloraInputTest";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"input", WS_POPUP | WS_VISIBLE, 0, 0,
                           200, 200, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(w, nullptr);
  SetForegroundWindow(w);
  SetFocus(w);
  PumpUntil([&] { return GetFocus() == w; });

  ASSERT_TRUE((*inj)->Key({.key = "a", .code = "KeyA", .down = true}));
  ASSERT_TRUE((*inj)->Key({.key = "a", .code = "KeyA", .down = false}));
  ASSERT_TRUE((*inj)->Type("é😀"));
  PumpUntil([] { return g_chars.size() >= 4; });
  EXPECT_EQ(g_keys.empty() ? 0u : g_keys.front(), 65u);
  EXPECT_EQ(g_chars, u"aé\xD83D\xDE00");
  DestroyWindow(w);
}

}  // namespace
}  // namespace pelora::input
