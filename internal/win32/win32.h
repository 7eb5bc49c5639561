#pragma once
// The Win32 surface that the desktop backends call: screen device contexts
// and bitmaps (capture), SetCursorPos and SendInput (input), the clipboard
// and movable global memory (clipboard); and the per-user registry values
// that the tray's log-on start writes.
//
// On Windows every function forwards to the system call of the same name
// (win32_windows.cpp). Elsewhere a simulation stands in (win32_sim.cpp, with
// test controls in sim.h): one process-wide desktop with a screen buffer, a
// cursor, a log of inserted input and a clipboard, so that the logic around
// the calls runs in unit tests. Both follow the same rules as the system:
// handles returned here belong to the caller until released with the
// matching call, and a memory block handed to SetClipboardData belongs to the
// clipboard once that call succeeds.
//
// Thread safety is that of the system: every function may be called from any
// thread; the clipboard is open for at most one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelora::win32 {

// Opaque handles; null is the invalid handle.
using Hdc = struct HdcTag*;        // device context
using Hgdiobj = struct HgdiTag*;   // GDI object (bitmaps here)
using Hwnd = struct HwndTag*;      // window
using Hglobal = struct HglobTag*;  // global memory block
using Hkey = struct HkeyTag*;      // registry key

// ---- screen and GDI ----
inline constexpr int kSmCxScreen = 0, kSmCyScreen = 1;
inline constexpr uint32_t kSrcCopy = 0x00CC0020;
inline constexpr unsigned kDibRgbColors = 0;
inline constexpr uint32_t kBiRgb = 0;

struct BitmapInfoHeader {
  uint32_t size = 40;
  int32_t width = 0;
  int32_t height = 0;  // negative: rows top to bottom
  uint16_t planes = 1;
  uint16_t bit_count = 32;
  uint32_t compression = kBiRgb;
  uint32_t size_image = 0;
  int32_t x_ppm = 0, y_ppm = 0;
  uint32_t clr_used = 0, clr_important = 0;
};
struct BitmapInfo {
  BitmapInfoHeader header;
  uint32_t colors[4] = {};
};

int GetSystemMetrics(int index);
Hdc GetDC(Hwnd wnd);
int ReleaseDC(Hwnd wnd, Hdc dc);
Hdc CreateCompatibleDC(Hdc dc);
bool DeleteDC(Hdc dc);
Hgdiobj CreateCompatibleBitmap(Hdc dc, int width, int height);
bool DeleteObject(Hgdiobj obj);
// Returns the object previously selected, or null on failure.
Hgdiobj SelectObject(Hdc dc, Hgdiobj obj);
bool BitBlt(Hdc dst, int x, int y, int width, int height, Hdc src, int src_x, int src_y,
            uint32_t rop);
// Pixels of 32-bit DIBs come as blue, green, red, unused. Returns the number of
// lines copied, 0 on failure.
int GetDIBits(Hdc dc, Hgdiobj bitmap, unsigned start, unsigned lines, void* bits, BitmapInfo* info,
              unsigned usage);

// ---- input ----
inline constexpr uint32_t kInputMouse = 0, kInputKeyboard = 1;

inline constexpr uint32_t kMouseLeftDown = 0x0002, kMouseLeftUp = 0x0004, kMouseRightDown = 0x0008,
                          kMouseRightUp = 0x0010, kMouseMiddleDown = 0x0020,
                          kMouseMiddleUp = 0x0040, kMouseXDown = 0x0080, kMouseXUp = 0x0100,
                          kMouseWheel = 0x0800;
inline constexpr uint32_t kXButton1 = 1, kXButton2 = 2;
inline constexpr int kWheelDelta = 120;

inline constexpr uint32_t kKeyEventKeyUp = 0x0002, kKeyEventUnicode = 0x0004;

struct MouseInput {
  int32_t dx = 0, dy = 0;
  uint32_t mouse_data = 0;  // wheel: signed amount in two's complement
  uint32_t flags = 0;
  uint32_t time = 0;
  uintptr_t extra_info = 0;
};
struct KeybdInput {
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uintptr_t extra_info = 0;
};
// One input record; `type` says which of the two parts is meant.
struct Input {
  uint32_t type = kInputMouse;
  MouseInput mi;
  KeybdInput ki;
};

bool SetCursorPos(int x, int y);
// Inserts the records in order; returns how many were inserted. size must be
// sizeof(Input).
unsigned SendInput(unsigned count, const Input* inputs, int size);

// ---- clipboard and global memory ----
inline constexpr unsigned kCfBitmap = 2, kCfUnicodeText = 13;
inline constexpr unsigned kGmemMoveable = 0x0002;

bool OpenClipboard(Hwnd owner);
bool CloseClipboard();
bool EmptyClipboard();
Hglobal GetClipboardData(unsigned format);
// On success the clipboard owns the block; on failure (null) the caller still does.
Hglobal SetClipboardData(unsigned format, Hglobal mem);

Hglobal GlobalAlloc(unsigned flags, size_t bytes);
void* GlobalLock(Hglobal mem);
bool GlobalUnlock(Hglobal mem);
size_t GlobalSize(Hglobal mem);
// Returns null on success, the block on failure.
Hglobal GlobalFree(Hglobal mem);

// ---- registry (string values of the current user's hive) ----
// Status codes as the system returns them.
inline constexpr long kErrorSuccess = 0, kErrorFileNotFound = 2, kErrorAccessDenied = 5;
inline constexpr uint32_t kKeyQueryValue = 0x0001, kKeySetValue = 0x0002;

// HKEY_CURRENT_USER, the only root used here.
Hkey CurrentUserKey();
// Opens the key below `root`, creating it and its parents when missing.
long RegCreateKeyEx(Hkey root, std::u16string_view subkey, uint32_t access, Hkey* out);
// Opens an existing key; kErrorFileNotFound when it does not exist.
long RegOpenKeyEx(Hkey root, std::u16string_view subkey, uint32_t access, Hkey* out);
// Sets a string value (REG_SZ) under an open key; needs kKeySetValue.
long RegSetValueEx(Hkey key, std::u16string_view name, std::u16string_view data);
// Reads a string value (REG_SZ) under an open key (needs kKeyQueryValue);
// kErrorFileNotFound when it does not exist, and an error for a value of
// another type.
long RegQueryValueEx(Hkey key, std::u16string_view name, std::u16string* data);
// Deletes a value; kErrorFileNotFound when it does not exist.
long RegDeleteValue(Hkey key, std::u16string_view name);
long RegCloseKey(Hkey key);
// The system's text for a status code (as in a message box), without a
// trailing line end.
std::string ErrorText(long code);

}  // namespace pelora::win32
