#pragma once
// The rules of the tray's icon and menu that do not need a window, used by
// the Windows implementation and tested anywhere: command IDs for the menu's
// items, the one-menu-per-click rule, the tooltip's length, and rebuilds
// held back while the menu is open. Each object belongs to the window thread.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/tray/tray.h"

namespace pelora::tray {

// Command IDs for the items in order: the application's known items have
// fixed IDs (2101 "start" ... 2107 "exit"), any other item gets 2200, 2201,
// ... and separators 2090, 2091, ..., each counted in list order.
std::vector<int> AssignCommandIDs(const std::vector<MenuItem>& items);

// One click can reach the icon as two notifications (a right click as
// WM_RBUTTONUP and WM_CONTEXTMENU): a trigger within 600 ms of the last one
// that opened the menu is a duplicate.
class TriggerGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::milliseconds(600);
  // True when the menu should open now (and remembers the time).
  bool Open(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

// The tooltip as the icon record holds it: UTF-16, at most 127 units (the
// record's 128 with its terminator), never ending in half a surrogate pair.
std::u16string TooltipUnits(const std::string& utf8);

// Rebuilds asked for while the menu is open wait until it closes.
class RebuildGate {
 public:
  // A rebuild is asked for: true when it may run now.
  bool Request();
  void MenuOpened() { open_ = true; }
  // The menu closed: true when a held rebuild must run now.
  bool MenuClosed();
  bool open() const { return open_; }

 private:
  bool open_ = false, pending_ = false;
};

}  // namespace pelora::tray
