// The simulated Win32 desktop behind win32.h on non-Windows builds. Handles
// are numbers in one table per kind; every call takes one lock, so the
// simulation is as thread-safe as the system it stands in for.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/win32/sim.h"
#include "internal/win32/win32.h"

namespace pelora::win32 {
namespace {

struct Bitmap {
  int width = 0, height = 0;
  std::vector<uint32_t> pix;  // 0x00RRGGBB
  uintptr_t selected_in = 0;  // the DC it is selected into, 0 if none
};
struct Dc {
  bool screen = false;
  uintptr_t selected = 0;  // bitmap handle; 0 is the DC's own 1 x 1 stock bitmap
};
struct Block {
  std::vector<uint8_t> bytes;
  int locks = 0;
};

struct Desktop {
  std::mutex mu;
  uintptr_t next = 0x1000;
  int width = 1920, height = 1080;
  std::vector<uint32_t> screen = std::vector<uint32_t>(1920 * 1080);
  std::map<uintptr_t, Dc> dcs;
  std::map<uintptr_t, Bitmap> bitmaps;
  std::multiset<sim::Call> failures;
  int cursor_x = 0, cursor_y = 0;
  std::vector<Input> inputs;
  bool input_blocked = false;
  bool clipboard_held = false;
  std::optional<std::thread::id> clipboard_open_by;
  std::map<unsigned, uintptr_t> clipboard;  // format -> block
  std::map<uintptr_t, Block> blocks;
  // Registry: key path (folded to lower case) -> value name (folded) ->
  // (name as written, data); open keys -> their path and access.
  struct Value {
    std::u16string name, data;
  };
  std::map<std::u16string, std::map<std::u16string, Value>> registry;
  struct OpenKey {
    std::u16string path;
    uint32_t access = 0;
  };
  std::map<uintptr_t, OpenKey> keys;

  uintptr_t NewHandle() { return next += 8; }
  bool Fails(sim::Call c) {
    auto it = failures.find(c);
    if (it == failures.end()) return false;
    failures.erase(it);
    return true;
  }
  bool OpenByCaller() const { return clipboard_open_by == std::this_thread::get_id(); }
  void FreeClipboardData() {
    for (auto& [format, block] : clipboard) blocks.erase(block);
    clipboard.clear();
  }
};

Desktop& D() {
  static Desktop d;
  return d;
}

uintptr_t Id(const void* h) { return reinterpret_cast<uintptr_t>(h); }
template <class H>
H As(uintptr_t id) {
  return reinterpret_cast<H>(id);
}

}  // namespace

// ---- screen and GDI ----

int GetSystemMetrics(int index) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (index == kSmCxScreen) return d.width;
  if (index == kSmCyScreen) return d.height;
  return 0;
}

Hdc GetDC(Hwnd wnd) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (wnd != nullptr || d.Fails(sim::Call::kGetDC)) return nullptr;
  uintptr_t h = d.NewHandle();
  d.dcs[h] = Dc{.screen = true};
  return As<Hdc>(h);
}

int ReleaseDC(Hwnd wnd, Hdc dc) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.dcs.find(Id(dc));
  if (wnd != nullptr || it == d.dcs.end() || !it->second.screen) return 0;
  d.dcs.erase(it);
  return 1;
}

Hdc CreateCompatibleDC(Hdc dc) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (d.Fails(sim::Call::kCreateCompatibleDC)) return nullptr;
  if (dc != nullptr && !d.dcs.contains(Id(dc))) return nullptr;
  uintptr_t h = d.NewHandle();
  d.dcs[h] = Dc{};
  return As<Hdc>(h);
}

bool DeleteDC(Hdc dc) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.dcs.find(Id(dc));
  if (it == d.dcs.end() || it->second.screen) return false;
  // Deleting a DC deselects its bitmap; the bitmap itself lives on.
  if (auto b = d.bitmaps.find(it->second.selected); b != d.bitmaps.end()) b->second.selected_in = 0;
  d.dcs.erase(it);
  return true;
}

Hgdiobj CreateCompatibleBitmap(Hdc dc, int width, int height) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (d.Fails(sim::Call::kCreateCompatibleBitmap) || !d.dcs.contains(Id(dc)) || width <= 0 ||
      height <= 0) {
    return nullptr;
  }
  uintptr_t h = d.NewHandle();
  d.bitmaps[h] = Bitmap{.width = width,
                        .height = height,
                        .pix = std::vector<uint32_t>(size_t(width) * size_t(height))};
  return As<Hgdiobj>(h);
}

bool DeleteObject(Hgdiobj obj) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.bitmaps.find(Id(obj));
  if (it == d.bitmaps.end() || it->second.selected_in != 0) return false;
  d.bitmaps.erase(it);
  return true;
}

Hgdiobj SelectObject(Hdc dc, Hgdiobj obj) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto dit = d.dcs.find(Id(dc));
  if (d.Fails(sim::Call::kSelectObject) || dit == d.dcs.end() || dit->second.screen) {
    return nullptr;
  }
  // The stock bitmap (handle value 1 here) may always be selected back.
  uintptr_t id = Id(obj) == 1 ? 0 : Id(obj);
  if (id != 0) {
    auto bit = d.bitmaps.find(id);
    if (bit == d.bitmaps.end() ||
        (bit->second.selected_in != 0 && bit->second.selected_in != dit->first)) {
      return nullptr;
    }
    bit->second.selected_in = dit->first;
  }
  uintptr_t prev = dit->second.selected;
  if (auto b = d.bitmaps.find(prev); b != d.bitmaps.end()) b->second.selected_in = 0;
  dit->second.selected = id;
  return As<Hgdiobj>(prev == 0 ? 1 : prev);
}

bool BitBlt(Hdc dst, int x, int y, int width, int height, Hdc src, int src_x, int src_y,
            uint32_t rop) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto di = d.dcs.find(Id(dst));
  auto si = d.dcs.find(Id(src));
  if (d.Fails(sim::Call::kBitBlt) || di == d.dcs.end() || si == d.dcs.end() || rop != kSrcCopy ||
      !si->second.screen || di->second.screen) {
    return false;
  }
  auto bit = d.bitmaps.find(di->second.selected);
  if (bit == d.bitmaps.end()) return true;  // into the 1 x 1 stock bitmap: nothing to keep
  Bitmap& b = bit->second;
  for (int row = 0; row < height; ++row) {
    int sy = src_y + row, dy = y + row;
    if (sy < 0 || sy >= d.height || dy < 0 || dy >= b.height) continue;
    for (int col = 0; col < width; ++col) {
      int sx = src_x + col, dx = x + col;
      if (sx < 0 || sx >= d.width || dx < 0 || dx >= b.width) continue;
      b.pix[size_t(dy) * b.width + dx] = d.screen[size_t(sy) * d.width + sx];
    }
  }
  return true;
}

int GetDIBits(Hdc dc, Hgdiobj bitmap, unsigned start, unsigned lines, void* bits, BitmapInfo* info,
              unsigned usage) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto bit = d.bitmaps.find(Id(bitmap));
  if (d.Fails(sim::Call::kGetDIBits) || !d.dcs.contains(Id(dc)) || bit == d.bitmaps.end() ||
      info == nullptr || bits == nullptr || usage != kDibRgbColors ||
      info->header.size != sizeof(BitmapInfoHeader) || info->header.bit_count != 32 ||
      info->header.compression != kBiRgb || info->header.planes != 1) {
    return 0;
  }
  const Bitmap& b = bit->second;
  const BitmapInfoHeader& h = info->header;
  if (h.width != b.width || (h.height != b.height && h.height != -b.height)) return 0;
  bool top_down = h.height < 0;
  auto* out = static_cast<uint8_t*>(bits);
  int copied = 0;
  for (unsigned i = 0; i < lines && start + i < unsigned(b.height); ++i) {
    // Scan line i of the DIB: the top row first when top-down, else the bottom row.
    unsigned dib_line = start + i;
    int row = top_down ? int(dib_line) : b.height - 1 - int(dib_line);
    for (int x = 0; x < b.width; ++x) {
      uint32_t c = b.pix[size_t(row) * b.width + x];
      uint8_t* p = out + (size_t(i) * b.width + x) * 4;
      p[0] = c & 0xFF;          // blue
      p[1] = (c >> 8) & 0xFF;   // green
      p[2] = (c >> 16) & 0xFF;  // red
      p[3] = 0;
    }
    ++copied;
  }
  return copied;
}

// ---- input ----

bool SetCursorPos(int x, int y) {
  auto& d = D();
  std::lock_guard l(d.mu);
  d.cursor_x = std::clamp(x, 0, std::max(d.width - 1, 0));
  d.cursor_y = std::clamp(y, 0, std::max(d.height - 1, 0));
  return true;
}

unsigned SendInput(unsigned count, const Input* inputs, int size) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (size != int(sizeof(Input)) || inputs == nullptr || d.input_blocked) return 0;
  d.inputs.insert(d.inputs.end(), inputs, inputs + count);
  return count;
}

// ---- clipboard and global memory ----

bool OpenClipboard(Hwnd owner) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (d.clipboard_held || (d.clipboard_open_by && !d.OpenByCaller())) return false;
  d.clipboard_open_by = std::this_thread::get_id();
  return true;
}

bool CloseClipboard() {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (!d.OpenByCaller()) return false;
  d.clipboard_open_by.reset();
  return true;
}

bool EmptyClipboard() {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (!d.OpenByCaller()) return false;
  d.FreeClipboardData();
  return true;
}

Hglobal GetClipboardData(unsigned format) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (!d.OpenByCaller()) return nullptr;
  auto it = d.clipboard.find(format);
  return it == d.clipboard.end() ? nullptr : As<Hglobal>(it->second);
}

Hglobal SetClipboardData(unsigned format, Hglobal mem) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (d.Fails(sim::Call::kSetClipboardData) || !d.OpenByCaller() || !d.blocks.contains(Id(mem))) {
    return nullptr;
  }
  if (auto old = d.clipboard.find(format); old != d.clipboard.end() && old->second != Id(mem)) {
    d.blocks.erase(old->second);
  }
  d.clipboard[format] = Id(mem);
  return mem;
}

Hglobal GlobalAlloc(unsigned flags, size_t bytes) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (d.Fails(sim::Call::kGlobalAlloc)) return nullptr;
  uintptr_t h = d.NewHandle();
  d.blocks[h].bytes.resize(bytes);
  return As<Hglobal>(h);
}

void* GlobalLock(Hglobal mem) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.blocks.find(Id(mem));
  if (d.Fails(sim::Call::kGlobalLock) || it == d.blocks.end()) return nullptr;
  ++it->second.locks;
  // A zero-size block still has an address, as on the system.
  if (it->second.bytes.empty()) it->second.bytes.reserve(1);
  return it->second.bytes.data();
}

bool GlobalUnlock(Hglobal mem) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.blocks.find(Id(mem));
  if (it == d.blocks.end() || it->second.locks == 0) return false;
  return --it->second.locks > 0;
}

size_t GlobalSize(Hglobal mem) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.blocks.find(Id(mem));
  return it == d.blocks.end() ? 0 : it->second.bytes.size();
}

Hglobal GlobalFree(Hglobal mem) {
  auto& d = D();
  std::lock_guard l(d.mu);
  for (auto& [format, block] : d.clipboard) {
    if (block == Id(mem)) return mem;  // owned by the clipboard
  }
  return d.blocks.erase(Id(mem)) ? nullptr : mem;
}

// ---- controls ----

// ---- registry ----

namespace {

constexpr uintptr_t kCurrentUser = 0x80000001;

std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  }
  return out;
}

// RegCreateKeyEx (create) and RegOpenKeyEx, with their injected failures.
long OpenKey(Hkey root, std::u16string_view subkey, uint32_t access, Hkey* out, bool create) {
  auto& d = D();
  std::lock_guard l(d.mu);
  *out = nullptr;
  if (d.Fails(create ? sim::Call::kRegCreateKeyEx : sim::Call::kRegOpenKeyEx))
    return kErrorAccessDenied;
  if (Id(root) != kCurrentUser) return kErrorAccessDenied;
  std::u16string path = Fold(subkey);
  if (!create && !d.registry.contains(path)) return kErrorFileNotFound;
  d.registry[path];
  uintptr_t h = d.NewHandle();
  d.keys[h] = {path, access};
  *out = As<Hkey>(h);
  return kErrorSuccess;
}

}  // namespace

Hkey CurrentUserKey() { return As<Hkey>(kCurrentUser); }

long RegCreateKeyEx(Hkey root, std::u16string_view subkey, uint32_t access, Hkey* out) {
  return OpenKey(root, subkey, access, out, true);
}

long RegOpenKeyEx(Hkey root, std::u16string_view subkey, uint32_t access, Hkey* out) {
  return OpenKey(root, subkey, access, out, false);
}

long RegSetValueEx(Hkey key, std::u16string_view name, std::u16string_view data) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.keys.find(Id(key));
  if (it == d.keys.end()) return 6;  // ERROR_INVALID_HANDLE
  if (!(it->second.access & kKeySetValue) || d.Fails(sim::Call::kRegSetValueEx)) {
    return kErrorAccessDenied;
  }
  d.registry[it->second.path][Fold(name)] = {std::u16string(name), std::u16string(data)};
  return kErrorSuccess;
}

long RegQueryValueEx(Hkey key, std::u16string_view name, std::u16string* data) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.keys.find(Id(key));
  if (it == d.keys.end()) return 6;
  if (!(it->second.access & kKeyQueryValue)) return kErrorAccessDenied;
  auto& values = d.registry[it->second.path];
  auto v = values.find(Fold(name));
  if (v == values.end()) return kErrorFileNotFound;
  *data = v->second.data;
  return kErrorSuccess;
}

long RegDeleteValue(Hkey key, std::u16string_view name) {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.keys.find(Id(key));
  if (it == d.keys.end()) return 6;
  if (!(it->second.access & kKeySetValue) || d.Fails(sim::Call::kRegDeleteValue)) {
    return kErrorAccessDenied;
  }
  return d.registry[it->second.path].erase(Fold(name)) ? kErrorSuccess : kErrorFileNotFound;
}

long RegCloseKey(Hkey key) {
  auto& d = D();
  std::lock_guard l(d.mu);
  return d.keys.erase(Id(key)) ? kErrorSuccess : 6;
}

std::string ErrorText(long code) {
  switch (code) {
    case kErrorSuccess:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case 6:
      return "The handle is invalid.";
    default:
      return "Error " + std::to_string(code) + ".";
  }
}

namespace sim {

void Reset() {
  auto& d = D();
  std::lock_guard l(d.mu);
  d.width = 1920;
  d.height = 1080;
  d.screen.assign(size_t(d.width) * d.height, 0);
  d.dcs.clear();
  d.bitmaps.clear();
  d.failures.clear();
  d.cursor_x = d.cursor_y = 0;
  d.inputs.clear();
  d.input_blocked = false;
  d.clipboard_held = false;
  d.clipboard_open_by.reset();
  d.clipboard.clear();
  d.blocks.clear();
  d.registry.clear();
  d.keys.clear();
}

void SetScreen(int width, int height, uint32_t rgb) {
  auto& d = D();
  std::lock_guard l(d.mu);
  d.width = std::max(width, 0);
  d.height = std::max(height, 0);
  d.screen.assign(size_t(d.width) * d.height, rgb & 0xFFFFFF);
}

void SetPixel(int x, int y, uint32_t rgb) {
  auto& d = D();
  std::lock_guard l(d.mu);
  if (x >= 0 && y >= 0 && x < d.width && y < d.height) {
    d.screen[size_t(y) * d.width + x] = rgb & 0xFFFFFF;
  }
}

void FailNext(Call c) {
  auto& d = D();
  std::lock_guard l(d.mu);
  d.failures.insert(c);
}

int LiveGdiObjects() {
  auto& d = D();
  std::lock_guard l(d.mu);
  return int(d.dcs.size() + d.bitmaps.size());
}

std::pair<int, int> CursorPos() {
  auto& d = D();
  std::lock_guard l(d.mu);
  return {d.cursor_x, d.cursor_y};
}

std::vector<Input> InputLog() {
  auto& d = D();
  std::lock_guard l(d.mu);
  return d.inputs;
}

void BlockInput(bool blocked) {
  auto& d = D();
  std::lock_guard l(d.mu);
  d.input_blocked = blocked;
}

void HoldClipboard(bool held) {
  auto& d = D();
  std::lock_guard l(d.mu);
  d.clipboard_held = held;
}

void PutClipboard(unsigned format, const std::vector<uint8_t>& bytes) {
  auto& d = D();
  std::lock_guard l(d.mu);
  d.FreeClipboardData();
  uintptr_t h = d.NewHandle();
  d.blocks[h].bytes = bytes;
  d.clipboard[format] = h;
}

std::optional<std::u16string> ClipboardUnicode() {
  auto& d = D();
  std::lock_guard l(d.mu);
  auto it = d.clipboard.find(kCfUnicodeText);
  if (it == d.clipboard.end()) return std::nullopt;
  const auto& bytes = d.blocks[it->second].bytes;
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  return units;
}

std::vector<std::pair<std::u16string, std::u16string>> RegistryValues(std::u16string_view key) {
  auto& d = D();
  std::lock_guard l(d.mu);
  std::vector<std::pair<std::u16string, std::u16string>> out;
  auto it = d.registry.find(Fold(key));
  if (it == d.registry.end()) return out;
  for (const auto& [folded, v] : it->second) out.emplace_back(v.name, v.data);
  return out;
}

int OpenRegistryKeys() {
  auto& d = D();
  std::lock_guard l(d.mu);
  return int(d.keys.size());
}

int LiveGlobalBlocks() {
  auto& d = D();
  std::lock_guard l(d.mu);
  return int(d.blocks.size());
}

}  // namespace sim
}  // namespace pelora::win32
