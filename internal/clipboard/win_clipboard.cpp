// winClipboard: the system clipboard's Unicode text. It keeps no state; every
// call opens and closes the clipboard itself, so concurrent calls from other
// threads or programs at worst find it busy (a read then gives "", a write
// has no effect), as callers expect.
#include <algorithm>
#include <cstring>

#include "internal/clipboard/clipboard.h"
#include "internal/win32/utf16.h"
#include "internal/win32/win32.h"

namespace pelora::clipboard {
namespace {

namespace w = win32;

// Closes the clipboard on every path once it has been opened.
struct ClipboardSession {
  bool ok = w::OpenClipboard(nullptr);
  ~ClipboardSession() {
    if (ok) w::CloseClipboard();
  }
};

// A global block that is freed unless the clipboard has taken it.
struct GlobalBlock {
  w::Hglobal mem;
  ~GlobalBlock() {
    if (mem != nullptr) w::GlobalFree(mem);
  }
};

class winClipboard final : public Manager {
 public:
  std::string Name() const override { return "windows-clipboard"; }

  base::Result<std::string> Read(Selection) override {
    ClipboardSession open;
    if (!open.ok) return std::string();
    w::Hglobal h = w::GetClipboardData(w::kCfUnicodeText);
    if (h == nullptr) return std::string();
    const void* p = w::GlobalLock(h);
    if (p == nullptr) return std::string();
    // Up to the first 0 unit, and never past the block: another program may
    // have left the terminator out.
    std::u16string units(w::GlobalSize(h) / 2, u'\0');
    std::memcpy(units.data(), p, units.size() * 2);
    w::GlobalUnlock(h);
    units.resize(std::min(units.find(u'\0'), units.size()));
    return w::Utf8FromUtf16(units);
  }

  base::Status Write(std::string_view text, Selection) override {
    std::u16string units = w::Utf16FromUtf8(text);
    if (units.find(u'\0') != std::u16string::npos) return {};  // cannot be terminated: no change
    units.push_back(u'\0');
    GlobalBlock block{w::GlobalAlloc(w::kGmemMoveable, units.size() * 2)};
    if (block.mem == nullptr) return {};
    void* p = w::GlobalLock(block.mem);
    if (p == nullptr) return {};
    std::memcpy(p, units.data(), units.size() * 2);
    w::GlobalUnlock(block.mem);

    ClipboardSession open;
    if (!open.ok) return {};
    w::EmptyClipboard();
    if (w::SetClipboardData(w::kCfUnicodeText, block.mem) != nullptr) block.mem = nullptr;
    return {};
  }

  base::Status Close() override { return {}; }
};

}  // namespace

std::unique_ptr<Manager> NewWindows() { return std::make_unique<winClipboard>(); }

}  // namespace pelora::clipboard
