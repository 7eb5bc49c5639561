#include "internal/tray/menu_logic.h"

#include <map>

#include "internal/win32/utf16.h"

namespace pelora::tray {

std::vector<int> AssignCommandIDs(const std::vector<MenuItem>& items) {
  static const std::map<std::string, int> fixed = {
      {"start", 2101},    {"stop", 2102},         {"autostart_on", 2103}, {"autostart_off", 2104},
      {"settings", 2105}, {"copy_address", 2106}, {"exit", 2107},
  };
  std::vector<int> ids;
  int nextOther = 2200, nextSeparator = 2090;
  for (const auto& it : items) {
    if (it.Separator) {
      ids.push_back(nextSeparator++);
    } else if (auto f = fixed.find(it.ID); f != fixed.end()) {
      ids.push_back(f->second);
    } else {
      ids.push_back(nextOther++);
    }
  }
  return ids;
}

bool TriggerGate::Open(Clock::time_point now) {
  if (last_ && now - *last_ < kWindow) return false;
  last_ = now;
  return true;
}

std::u16string TooltipUnits(const std::string& utf8) {
  std::u16string u = win32::Utf16FromUtf8(utf8);
  if (u.size() > 127) {
    u.resize(127);
    if (u.back() >= 0xD800 && u.back() <= 0xDBFF) u.pop_back();  // half a pair
  }
  return u;
}

bool RebuildGate::Request() {
  if (!open_) return true;
  pending_ = true;
  return false;
}

bool RebuildGate::MenuClosed() {
  open_ = false;
  bool run = pending_;
  pending_ = false;
  return run;
}

}  // namespace pelora::tray
