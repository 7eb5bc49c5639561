#pragma once
// Controls of the simulated Win32 desktop (non-Windows builds only), for the
// unit tests of the code that calls win32.h. The simulation is one
// process-wide desktop, like the real one: tests call Reset() first and do
// not run in parallel with each other.
//
// What the simulation enforces, as the system does: a bitmap still selected
// into a device context cannot be deleted; the clipboard must be open (by the
// calling thread) for EmptyClipboard, GetClipboardData and SetClipboardData;
// SetClipboardData takes ownership of the block only when it succeeds.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/win32/win32.h"

namespace pelora::win32::sim {

// A fresh desktop: a 1920 x 1080 black screen, cursor at (0, 0), empty input
// log and clipboard, no live objects, no pending failures.
void Reset();

// Screen contents as 0x00RRGGBB colours. A size of 0 makes the metrics report
// an unknown size.
void SetScreen(int width, int height, uint32_t rgb = 0);
void SetPixel(int x, int y, uint32_t rgb);

// The named call fails the next time it is made (once per FailNext).
enum class Call {
  kGetDC,
  kCreateCompatibleDC,
  kCreateCompatibleBitmap,
  kSelectObject,
  kBitBlt,
  kGetDIBits,
  kGlobalAlloc,
  kGlobalLock,
  kSetClipboardData,
  kRegCreateKeyEx,
  kRegOpenKeyEx,
  kRegSetValueEx,
  kRegDeleteValue,
};
void FailNext(Call c);

// Device contexts not yet released or deleted plus bitmaps not yet deleted.
int LiveGdiObjects();

std::pair<int, int> CursorPos();
std::vector<Input> InputLog();
// While blocked, SendInput inserts nothing and returns 0 (as when the target
// runs at a higher integrity level).
void BlockInput(bool blocked);

// Another program keeps the clipboard open: OpenClipboard fails.
void HoldClipboard(bool held);
// Replaces the clipboard's content with one block of the given format.
void PutClipboard(unsigned format, const std::vector<uint8_t>& bytes);
// The units of the clipboard's Unicode text block (its whole size), if any.
std::optional<std::u16string> ClipboardUnicode();
// Global memory blocks not yet freed, the clipboard's own included.
int LiveGlobalBlocks();

// Registry: the string values under a key of the current user's hive (path
// as given to RegCreateKeyEx, compared without regard to letter case, like
// the system), and the keys opened and not yet closed. Reset() empties it.
// A failure set with FailNext returns kErrorAccessDenied.
std::vector<std::pair<std::u16string, std::u16string>> RegistryValues(std::u16string_view key);
int OpenRegistryKeys();

}  // namespace pelora::win32::sim
