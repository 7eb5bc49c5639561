#pragma once
// The clipboard and the primary selection. Managers may be called from
// several threads at once; implementations lock what they keep.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelora::clipboard {

enum class Selection : uint8_t { kClipboard = 0, kPrimary = 1 };

// "primary" names the primary selection; every other text the clipboard.
inline Selection ParseSelection(std::string_view s) {
  return s == "primary" ? Selection::kPrimary : Selection::kClipboard;
}
inline const char* SelectionName(Selection s) {
  return s == Selection::kPrimary ? "primary" : "clipboard";
}

class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<std::string> Read(Selection sel) = 0;
  virtual base::Status Write(std::string_view text, Selection sel) = 0;
  virtual base::Status Close() = 0;
};

// The platform's own clipboard: X selections on Linux, the Windows clipboard.
base::Result<std::unique_ptr<Manager>> NewNative();

// The Windows clipboard ("windows-clipboard"), serving both selections from
// the one system clipboard. Built on every platform; off Windows it uses the
// simulated desktop of internal/win32.
std::unique_ptr<Manager> NewWindows();

}  // namespace pelora::clipboard
