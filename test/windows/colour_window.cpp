// A window of one colour on the Windows desktop, for the end-to-end tests of
// the Windows programs: `pelora_colour_window X Y W H RRGGBB` opens it at
// that place, prints "painted" once the system has drawn it, and keeps it
// open until the process is ended.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: pelora_colour_window X Y W H RRGGBB\n");
    return 2;
  }
  int x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]),
      h = std::atoi(argv[4]);
  unsigned long rgb = std::strtoul(argv[5], nullptr, 16);
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hbrBackground = CreateSolidBrush(RGB((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255));
  wc.lpszClassName = L"PeloraColourWindow";
  if (!RegisterClassW(&wc)) return 1;
  HWND win = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, x,
                             y, w, h, nullptr, nullptr, wc.hInstance, nullptr);
  if (!win) return 1;
  ShowWindow(win, SW_SHOWNORMAL);
  UpdateWindow(win);
  MSG m;
  bool told = false;
  for (;;) {
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    RECT r;
    if (!told && !GetUpdateRect(win, &r, FALSE)) {
      GdiFlush();
      std::printf("painted\n");
      std::fflush(stdout);
      told = true;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, told ? INFINITE : 50, QS_ALLINPUT);
  }
}
