// sendInputInjector: viewer input as SetCursorPos and SendInput calls, one
// record per call. The only state is the set of buttons this injector holds.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include <string>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/input/input.h"
#include "internal/win32/utf16.h"
#include "internal/win32/win32.h"

namespace pelora::input {
namespace {

namespace w = win32;

struct ButtonRow {
  uint16_t bit;
  uint32_t press, release, data;
};
// In the order buttons are examined.
constexpr ButtonRow kButtons[] = {
    {protocol::kButtonLeft, w::kMouseLeftDown, w::kMouseLeftUp, 0},
    {protocol::kButtonMiddle, w::kMouseMiddleDown, w::kMouseMiddleUp, 0},
    {protocol::kButtonRight, w::kMouseRightDown, w::kMouseRightUp, 0},
    {protocol::kButtonBack, w::kMouseXDown, w::kMouseXUp, w::kXButton1},
    {protocol::kButtonForward, w::kMouseXDown, w::kMouseXUp, w::kXButton2},
};

struct NamedKey {
  std::string_view code;
  uint16_t vk;
};
constexpr NamedKey kNamedKeys[] = {
    {"Enter", 13},        {"Tab", 9},
    {"Space", 32},        {"Backspace", 8},
    {"Escape", 27},       {"Insert", 45},
    {"Delete", 46},       {"Home", 36},
    {"End", 35},          {"PageUp", 33},
    {"PageDown", 34},     {"ArrowLeft", 37},
    {"ArrowUp", 38},      {"ArrowRight", 39},
    {"ArrowDown", 40},    {"ShiftLeft", 16},
    {"ShiftRight", 16},   {"ControlLeft", 17},
    {"ControlRight", 17}, {"AltLeft", 18},
    {"AltRight", 18},     {"MetaLeft", 91},
    {"MetaRight", 91},    {"CapsLock", 20},
    {"Semicolon", 0xBA},  {"Equal", 0xBB},
    {"Comma", 0xBC},      {"Minus", 0xBD},
    {"Period", 0xBE},     {"Slash", 0xBF},
    {"Backquote", 0xC0},  {"BracketLeft", 0xDB},
    {"Backslash", 0xDC},  {"BracketRight", 0xDD},
    {"Quote", 0xDE},
};

// The virtual key of a DOM code, with the key text as fallback; 0 for none.
uint16_t domToVK(std::string_view code, std::string_view key) {
  for (const auto& k : kNamedKeys) {
    if (k.code == code) return k.vk;
  }
  for (int n = 1; n <= 12; ++n) {
    if (code.size() >= 2 && code[0] == 'F' && code.substr(1) == std::to_string(n)) {
      return uint16_t(0x70 + n - 1);
    }
  }
  if (code.size() == 4 && code.starts_with("Key")) return uint8_t(code[3]);
  if (code.size() == 6 && code.starts_with("Digit")) return uint8_t(code[5]);
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'a' && c <= 'z') return uint16_t(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return uint16_t(c);
  }
  return 0;
}

class sendInputInjector final : public Injector {
 public:
  std::string Name() const override { return "windows-sendinput"; }

  base::Status Mouse(const protocol::MouseEvent& e) override {
    constexpr int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    std::lock_guard l(mu_);
    w::SetCursorPos(int(std::clamp(e.x, lo, hi)), int(std::clamp(e.y, lo, hi)));
    for (const auto& b : kButtons) {
      bool want = e.mask & b.bit, held = mouseMask_ & b.bit;
      if (want && !held) sendMouse(b.press, b.data);
      if (held && !want) sendMouse(b.release, b.data);
    }
    mouseMask_ = e.mask;
    // Positive ticks are the browser's downward direction; a negative amount scrolls down.
    if (e.wheel != 0) sendMouse(w::kMouseWheel, uint32_t(-int32_t(e.wheel) * w::kWheelDelta));
    return {};
  }

  base::Status Key(const protocol::KeyEvent& e) override {
    if (uint16_t vk = domToVK(e.code, e.key); vk != 0) {
      w::Input in;
      in.type = w::kInputKeyboard;
      in.ki.vk = vk;
      in.ki.flags = e.down ? 0 : w::kKeyEventKeyUp;
      if (w::SendInput(1, &in, sizeof in) == 0) return base::Fail("SendInput failed");
      return {};
    }
    if (e.down) {
      std::u32string chars = base::DecodeUTF8(e.key);
      if (chars.size() == 1 && chars[0] > 0x7F) return Type(e.key);
    }
    return {};
  }

  base::Status Type(std::string_view text) override {
    for (char16_t unit : w::Utf16FromUtf8(text)) {
      w::Input in;
      in.type = w::kInputKeyboard;
      in.ki.scan = unit;
      in.ki.flags = w::kKeyEventUnicode;
      w::SendInput(1, &in, sizeof in);
      in.ki.flags = w::kKeyEventUnicode | w::kKeyEventKeyUp;
      w::SendInput(1, &in, sizeof in);
    }
    return {};
  }

  base::Status Close() override { return {}; }

 private:
  static void sendMouse(uint32_t flags, uint32_t data) {
    w::Input in;
    in.type = w::kInputMouse;
    in.mi.flags = flags;
    in.mi.mouse_data = data;
    w::SendInput(1, &in, sizeof in);
  }

  std::mutex mu_;
  uint16_t mouseMask_ = 0;
};

}  // namespace

std::unique_ptr<Injector> NewSendInput() { return std::make_unique<sendInputInjector>(); }

}  // namespace pelora::input
