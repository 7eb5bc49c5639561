// The GDI capturer on a real Windows desktop (or wine): a window of a known
// colour, painted by the system, shows up in the capture where it was put.
#include <gtest/gtest.h>

#include <array>

#include "internal/capture/capture.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>  // last: its macros

namespace pelora::capture {
namespace {

std::array<uint8_t, 4> At(const Image& img, int x, int y) {
  const uint8_t* p = img.pix.data() + (size_t(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Runs the window's messages until it has been painted (at most 5 s).
void PumpUntilPainted(HWND w) {
  DWORD end = GetTickCount() + 5000;
  MSG m;
  for (;;) {
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    RECT r;
    if (!GetUpdateRect(w, &r, FALSE) || GetTickCount() >= end) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, end - GetTickCount(), QS_ALLINPUT);
  }
  GdiFlush();
}

TEST(GdiCaptureLive, CapturesAPaintedWindow) {
  auto c = NewNative();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Name(), "windows-gdi");
  Size s = (*c)->GetSize();
  ASSERT_GT(s.width, 100);
  ASSERT_GT(s.height, 100);

  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
  wc.lpszClassName = L"PeloraCaptureTest";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND w = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, 20,
                           30, 64, 48, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(w, nullptr);
  ShowWindow(w, SW_SHOWNORMAL);
  UpdateWindow(w);
  PumpUntilPainted(w);

  auto img = (*c)->Capture();
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_EQ((*img)->width, s.width);
  ASSERT_EQ((*img)->height, s.height);
  EXPECT_EQ(At(**img, 20 + 32, 30 + 24), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  for (size_t p = 3; p < (*img)->pix.size(); p += 4) ASSERT_EQ((*img)->pix[p], 255);
  DestroyWindow(w);
}

}  // namespace
}  // namespace pelora::capture
