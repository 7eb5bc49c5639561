// Drives a running tray icon from outside, as the shell and the keyboard
// would, for the end-to-end tests of the Windows programs:
//   pelora_tray_driver menu CLASS DOWNS  opens the icon's menu (a right
//       click) in the window of class CLASS and chooses the item DOWNS key
//       presses down (separators are skipped, as for a user);
//   pelora_tray_driver clipboard         prints the clipboard's text (UTF-8);
//   pelora_tray_driver wait ...          stays until it is ended (a stand-in
//       process whose command line a test chooses); so does any call whose
//       first argument is an option (a stand-in for a tunnel child).
// Exits 0 when done, 1 when there is no such window or no text.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void key(HWND w, WPARAM vk) {
  PostMessageW(w, WM_KEYDOWN, vk, 1);
  PostMessageW(w, WM_KEYUP, vk, 0xC0000001);
}

int menu(const char* cls, int downs) {
  std::wstring name(cls, cls + std::strlen(cls));
  HWND w = FindWindowW(name.c_str(), nullptr);
  if (!w) {
    std::fprintf(stderr, "no window of class %s\n", cls);
    return 1;
  }
  PostMessageW(w, WM_USER + 1, 0, MAKELPARAM(WM_RBUTTONUP, 100));
  Sleep(400);  // the menu opens on the icon's thread
  for (int i = 0; i < downs; ++i) key(w, VK_DOWN);
  key(w, VK_RETURN);
  std::printf("chosen\n");
  return 0;
}

int clipboard() {
  if (!OpenClipboard(nullptr)) return 1;
  int rc = 1;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      int n = WideCharToMultiByte(CP_UTF8, 0, p, -1, nullptr, 0, nullptr, nullptr);
      std::string out(size_t(n > 0 ? n : 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, p, -1, out.data(), n, nullptr, nullptr);
      std::printf("%s\n", out.c_str());
      GlobalUnlock(h);
      rc = 0;
    }
  }
  CloseClipboard();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "menu" && argc == 4) return menu(argv[2], std::atoi(argv[3]));
  if (cmd == "clipboard" && argc == 2) return clipboard();
  if (cmd == "wait" || (!cmd.empty() && cmd[0] == '-')) {
    std::printf("waiting\n");
    std::fflush(stdout);
    Sleep(INFINITE);
  }
  std::fprintf(stderr, "usage: pelora_tray_driver menu CLASS DOWNS | clipboard\n");
  return 2;
}
