// x11Injector: viewer input as XTest events.
//
// Keys. A DOM code names a physical key position; XKB names the same
// positions ("KeyA" is the key <AC01>, whatever it prints), so a code goes to
// the keycode that the server's keyboard calls by that name. Codes without a
// position fall back to the key text, looked up on the current layout.
//
// Characters. Type looks each character up on the current layout and group,
// with or without Shift. A character the layout lacks is put on a spare
// keycode (one with no symbols), and pressed only once receivers have had
// kMinReuse to fetch the changed map (one wait for all the missing characters
// of a chunk, as far as spares go); it stays there for as long as receivers
// may need the map: spare keycodes are reused least recently used first and no
// sooner than kMinReuse after their last use, and given back to the empty
// state after kHold idle (checked at each call) and at Close.
//
// Buttons and keys pressed through an injector are its own, as with the
// SendInput injector; Close releases what it still holds.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/utf8.h"
#include "internal/input/input.h"
#include "internal/input/x11.h"
#include "internal/x11/display.h"

#include "internal/x11/xlib.h"  // last: Xlib's macros

namespace pelora::input {
namespace {

using x11::Clock;
using x11::Connection;
using namespace std::chrono_literals;

constexpr auto kMinReuse = 50ms;
constexpr auto kHold = 1s;
constexpr size_t kChunk = 256;  // characters typed per round trip

struct CodeName {
  std::string_view code;
  const char* name;  // XKB key name
};
constexpr CodeName kCodes[] = {
    {"Escape", "ESC"},
    {"F1", "FK01"},
    {"F2", "FK02"},
    {"F3", "FK03"},
    {"F4", "FK04"},
    {"F5", "FK05"},
    {"F6", "FK06"},
    {"F7", "FK07"},
    {"F8", "FK08"},
    {"F9", "FK09"},
    {"F10", "FK10"},
    {"F11", "FK11"},
    {"F12", "FK12"},
    {"F13", "FK13"},
    {"F14", "FK14"},
    {"F15", "FK15"},
    {"F16", "FK16"},
    {"F17", "FK17"},
    {"F18", "FK18"},
    {"F19", "FK19"},
    {"F20", "FK20"},
    {"F21", "FK21"},
    {"F22", "FK22"},
    {"F23", "FK23"},
    {"F24", "FK24"},
    {"Backquote", "TLDE"},
    {"Digit1", "AE01"},
    {"Digit2", "AE02"},
    {"Digit3", "AE03"},
    {"Digit4", "AE04"},
    {"Digit5", "AE05"},
    {"Digit6", "AE06"},
    {"Digit7", "AE07"},
    {"Digit8", "AE08"},
    {"Digit9", "AE09"},
    {"Digit0", "AE10"},
    {"Minus", "AE11"},
    {"Equal", "AE12"},
    {"IntlYen", "AE13"},
    {"Backspace", "BKSP"},
    {"Tab", "TAB"},
    {"KeyQ", "AD01"},
    {"KeyW", "AD02"},
    {"KeyE", "AD03"},
    {"KeyR", "AD04"},
    {"KeyT", "AD05"},
    {"KeyY", "AD06"},
    {"KeyU", "AD07"},
    {"KeyI", "AD08"},
    {"KeyO", "AD09"},
    {"KeyP", "AD10"},
    {"BracketLeft", "AD11"},
    {"BracketRight", "AD12"},
    {"CapsLock", "CAPS"},
    {"KeyA", "AC01"},
    {"KeyS", "AC02"},
    {"KeyD", "AC03"},
    {"KeyF", "AC04"},
    {"KeyG", "AC05"},
    {"KeyH", "AC06"},
    {"KeyJ", "AC07"},
    {"KeyK", "AC08"},
    {"KeyL", "AC09"},
    {"Semicolon", "AC10"},
    {"Quote", "AC11"},
    {"Backslash", "BKSL"},
    {"Enter", "RTRN"},
    {"ShiftLeft", "LFSH"},
    {"IntlBackslash", "LSGT"},
    {"KeyZ", "AB01"},
    {"KeyX", "AB02"},
    {"KeyC", "AB03"},
    {"KeyV", "AB04"},
    {"KeyB", "AB05"},
    {"KeyN", "AB06"},
    {"KeyM", "AB07"},
    {"Comma", "AB08"},
    {"Period", "AB09"},
    {"Slash", "AB10"},
    {"IntlRo", "AB11"},
    {"ShiftRight", "RTSH"},
    {"ControlLeft", "LCTL"},
    {"MetaLeft", "LWIN"},
    {"AltLeft", "LALT"},
    {"Space", "SPCE"},
    {"AltRight", "RALT"},
    {"MetaRight", "RWIN"},
    {"ContextMenu", "COMP"},
    {"ControlRight", "RCTL"},
    {"PrintScreen", "PRSC"},
    {"ScrollLock", "SCLK"},
    {"Pause", "PAUS"},
    {"Insert", "INS"},
    {"Home", "HOME"},
    {"PageUp", "PGUP"},
    {"Delete", "DELE"},
    {"End", "END"},
    {"PageDown", "PGDN"},
    {"ArrowUp", "UP"},
    {"ArrowLeft", "LEFT"},
    {"ArrowDown", "DOWN"},
    {"ArrowRight", "RGHT"},
    {"NumLock", "NMLK"},
    {"NumpadDivide", "KPDV"},
    {"NumpadMultiply", "KPMU"},
    {"NumpadSubtract", "KPSU"},
    {"Numpad7", "KP7"},
    {"Numpad8", "KP8"},
    {"Numpad9", "KP9"},
    {"NumpadAdd", "KPAD"},
    {"Numpad4", "KP4"},
    {"Numpad5", "KP5"},
    {"Numpad6", "KP6"},
    {"Numpad1", "KP1"},
    {"Numpad2", "KP2"},
    {"Numpad3", "KP3"},
    {"NumpadEnter", "KPEN"},
    {"Numpad0", "KP0"},
    {"NumpadDecimal", "KPDL"},
    {"NumpadEqual", "KPEQ"},
    {"AudioVolumeMute", "MUTE"},
    {"AudioVolumeDown", "VOL-"},
    {"AudioVolumeUp", "VOL+"},
};

// DOM key values that name a key rather than print a character.
struct KeyName {
  std::string_view key;
  KeySym sym;
};
constexpr KeyName kKeys[] = {
    {"Enter", XK_Return},
    {"Tab", XK_Tab},
    {"Backspace", XK_BackSpace},
    {"Escape", XK_Escape},
    {"Delete", XK_Delete},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"ArrowLeft", XK_Left},
    {"ArrowUp", XK_Up},
    {"ArrowRight", XK_Right},
    {"ArrowDown", XK_Down},
    {"Shift", XK_Shift_L},
    {"Control", XK_Control_L},
    {"Alt", XK_Alt_L},
    {"AltGraph", XK_ISO_Level3_Shift},
    {"Meta", XK_Super_L},
    {"CapsLock", XK_Caps_Lock},
    {"NumLock", XK_Num_Lock},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"PrintScreen", XK_Print},
    {"ContextMenu", XK_Menu},
    {"F1", XK_F1},
    {"F2", XK_F2},
    {"F3", XK_F3},
    {"F4", XK_F4},
    {"F5", XK_F5},
    {"F6", XK_F6},
    {"F7", XK_F7},
    {"F8", XK_F8},
    {"F9", XK_F9},
    {"F10", XK_F10},
    {"F11", XK_F11},
    {"F12", XK_F12},
};

// Mask bit and X button, in the order buttons are examined.
constexpr std::pair<uint16_t, unsigned> kButtons[] = {
    {protocol::kButtonLeft, 1}, {protocol::kButtonMiddle, 2},  {protocol::kButtonRight, 3},
    {protocol::kButtonBack, 8}, {protocol::kButtonForward, 9},
};

// The keysym that types a character; NoSymbol for characters with no key.
KeySym keysymFor(char32_t c) {
  switch (c) {
    case '\n':
    case '\r':
      return XK_Return;
    case '\t':
      return XK_Tab;
    case '\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return NoSymbol;
  if (c < 0x100) return KeySym(c);  // Latin-1 keysyms are the code points
  return 0x01000000 | KeySym(c);
}

// One form for keysyms that mean the same character.
KeySym normal(KeySym ks) {
  if ((ks & 0xFF000000) == 0x01000000) {
    KeySym c = ks & 0xFFFFFF;
    if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c < 0x100)) return c;
  }
  return ks;
}

struct XkbFree {
  void operator()(XkbDescPtr d) const { XkbFreeKeyboard(d, 0, True); }
};
using Keymap = std::unique_ptr<XkbDescRec, XkbFree>;

class x11Injector final : public Injector {
 public:
  explicit x11Injector(X11Options opt) : opt_(std::move(opt)) {}
  // Owners that never call Close still give back what the injector holds.
  ~x11Injector() override { (void)Close(); }

  std::string Name() const override { return "x11"; }

  base::Status Open() {
    std::lock_guard l(mu_);
    return ensure();
  }

  base::Status Mouse(const protocol::MouseEvent& e) override {
    std::lock_guard l(mu_);
    if (auto s = ensure(); !s) return s;
    // The protocol's coordinates are 16-bit; larger values would wrap.
    int x = int(std::clamp<int64_t>(e.x, -32768, 32767));
    int y = int(std::clamp<int64_t>(e.y, -32768, 32767));
    return run("mouse", [&] {
      ::Display* d = conn_->get();
      XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
      for (auto [bit, button] : kButtons) {
        bool want = e.mask & bit, held = mouseMask_ & bit;
        if (want != held) XTestFakeButtonEvent(d, button, want, CurrentTime);
      }
      mouseMask_ = e.mask;
      // Positive ticks are the browser's downward direction: button 5.
      unsigned wheel = e.wheel > 0 ? 5 : 4;
      for (int i = 0, n = std::abs(int(e.wheel)); i < n; ++i) {
        XTestFakeButtonEvent(d, wheel, True, CurrentTime);
        XTestFakeButtonEvent(d, wheel, False, CurrentTime);
      }
      return true;
    });
  }

  base::Status Key(const protocol::KeyEvent& e) override {
    std::lock_guard l(mu_);
    if (auto s = ensure(); !s) return s;
    if (auto s = refresh(); !s) return s;
    KeyCode kc = byCode(e.code);
    if (kc == 0) {
      if (auto s = run("key lookup", [&] { return (kc = byKeyText(e.key)), true; }); !s) return s;
    }
    if (kc == 0) {
      // A character the layout lacks: typed on the press, nothing on the release.
      if (e.down && base::DecodeUTF8(e.key).size() == 1) return type(e.key);
      return {};
    }
    return run("key", [&] {
      XTestFakeKeyEvent(conn_->get(), kc, e.down, CurrentTime);
      if (e.down) {
        pressed_.insert(kc);
      } else {
        pressed_.erase(kc);
      }
      return true;
    });
  }

  base::Status Type(std::string_view text) override {
    std::lock_guard l(mu_);
    if (auto s = ensure(); !s) return s;
    if (auto s = refresh(); !s) return s;
    return type(text);
  }

  base::Status Close() override {
    std::lock_guard l(mu_);
    if (closed_) return {};
    closed_ = true;
    base::Status s;
    if (conn_ && !conn_->Broken()) {
      s = run("release", [&] {
        ::Display* d = conn_->get();
        for (KeyCode kc : pressed_) XTestFakeKeyEvent(d, kc, False, CurrentTime);
        for (auto [bit, button] : kButtons) {
          if (mouseMask_ & bit) XTestFakeButtonEvent(d, button, False, CurrentTime);
        }
        restoreSpares(true);
        return true;
      });
    }
    drop();
    return s;
  }

 private:
  base::Status ensure() {
    if (closed_) return base::Fail("x11: injector closed");
    if (conn_ && !conn_->Broken()) return {};
    drop();
    auto c = Connection::Open(opt_.display, opt_.limit);
    if (!c) return std::unexpected(c.error());
    ::Display* d = (*c)->get();
    bool xtest = false, xkb = false;
    auto s = (*c)->Run(
        "extensions",
        [&] {
          int event, error, major = 2, minor = 2, opcode;
          xtest = XTestQueryExtension(d, &event, &error, &major, &minor);
          major = XkbMajorVersion;
          minor = XkbMinorVersion;
          xkb = XkbQueryExtension(d, &opcode, &xkb_event_, &error, &major, &minor);
          return true;
        },
        false);
    if (!s) return s;
    if (!xtest) return base::Fail("x11: the display has no XTEST extension");
    if (!xkb) return base::Fail("x11: the display has no XKEYBOARD extension");
    conn_ = std::move(*c);
    s = run("keymap", [&] {
      unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      XkbSelectEvents(conn_->get(), XkbUseCoreKbd, mask, mask);
      return true;
    });
    if (!s) return fail(s.error());
    dirty_ = true;
    if (auto r = refresh(); !r) return r;
    for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
      if (XkbKeyNumSyms(keymap_.get(), kc) == 0) spares_.push_back({KeyCode(kc)});
    }
    return {};
  }

  // Forgets the connection and everything that belonged to that server.
  void drop() {
    keymap_.reset();
    conn_.reset();
    names_.clear();
    spares_.clear();
    pressed_.clear();
    mouseMask_ = 0;
  }

  base::Status run(std::string_view what, const std::function<bool()>& f) {
    auto s = conn_->Run(what, f);
    if (!s) return fail(s.error());
    return s;
  }

  std::unexpected<base::Error> fail(base::Error e) {
    if (conn_ && conn_->Broken()) drop();
    return std::unexpected(std::move(e));
  }

  // Takes in keyboard notifications and reloads the keymap when it changed;
  // gives idle spare keycodes back.
  base::Status refresh() {
    auto s = run("keymap", [&] {
      ::Display* d = conn_->get();
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == xkb_event_ || ev.type == MappingNotify) dirty_ = true;
      }
      restoreSpares(false);
      if (!dirty_) return true;
      Keymap km(XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd));
      if (!km || XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, km.get()) != Success) {
        return false;
      }
      keymap_ = std::move(km);
      names_.clear();
      XkbNamesPtr n = keymap_->names;
      for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
        std::string name(n->keys[kc].name, strnlen(n->keys[kc].name, XkbKeyNameLength));
        if (!name.empty()) names_.emplace(name, KeyCode(kc));
      }
      for (int i = 0; i < n->num_key_aliases; ++i) {
        const XkbKeyAliasRec& a = n->key_aliases[i];
        std::string real(a.real, strnlen(a.real, XkbKeyNameLength));
        std::string alias(a.alias, strnlen(a.alias, XkbKeyNameLength));
        if (auto it = names_.find(real); it != names_.end()) names_.emplace(alias, it->second);
      }
      dirty_ = false;
      return true;
    });
    return s;
  }

  KeyCode byCode(std::string_view code) const {
    for (const auto& c : kCodes) {
      if (c.code == code) {
        auto it = names_.find(c.name);
        return it == names_.end() ? 0 : it->second;
      }
    }
    return 0;
  }

  // The key that gives the key text on the current layout (any case), or 0.
  KeyCode byKeyText(std::string_view key) {
    KeySym ks = NoSymbol;
    for (const auto& k : kKeys) {
      if (k.key == key) ks = k.sym;
    }
    if (ks == NoSymbol) {
      std::u32string chars = base::DecodeUTF8(key);
      if (chars.size() != 1 || chars[0] == 0xFFFD) return 0;
      ks = keysymFor(chars[0]);
      if (ks == NoSymbol) return 0;
      KeySym lower, upper;
      XConvertCase(ks, &lower, &upper);
      ks = lower;
    }
    XkbStateRec st{};
    XkbGetState(conn_->get(), XkbUseCoreKbd, &st);
    auto m = layoutMap(0, st.group);
    auto it = m.find(normal(ks));
    return it == m.end() ? 0 : it->second.first;
  }

  // Keysym -> (keycode, needs Shift) for the given modifiers and group; keys
  // that give it without Shift are preferred.
  std::map<KeySym, std::pair<KeyCode, bool>> layoutMap(unsigned mods, int group) const {
    std::map<KeySym, std::pair<KeyCode, bool>> m;
    for (bool shift : {false, true}) {
      unsigned state = XkbBuildCoreState(mods | (shift ? ShiftMask : 0), group);
      for (int kc = keymap_->min_key_code; kc <= keymap_->max_key_code; ++kc) {
        unsigned consumed;
        KeySym ks = NoSymbol;
        if (XkbTranslateKeyCode(keymap_.get(), KeyCode(kc), state, &consumed, &ks) &&
            ks != NoSymbol) {
          m.emplace(normal(ks), std::make_pair(KeyCode(kc), shift));
        }
      }
    }
    return m;
  }

  base::Status type(std::string_view text) {
    std::u32string chars = base::DecodeUTF8(text);
    XkbStateRec st{};
    if (auto s = run("keyboard state",
                     [&] { return XkbGetState(conn_->get(), XkbUseCoreKbd, &st) == Success; });
        !s) {
      return s;
    }
    // Shift is added where a character needs it, so look up without it.
    unsigned mods = st.lookup_mods & ~ShiftMask;
    auto layout = layoutMap(mods, st.group);
    KeyCode shift = byCode("ShiftLeft");
    int missing = 0;
    for (size_t at = 0; at < chars.size(); at += kChunk) {
      auto s = run("type", [&] {
        ::Display* d = conn_->get();
        const size_t end = std::min(chars.size(), at + kChunk);
        if (lendAhead(chars, at, end, layout)) settle();
        for (size_t i = at; i < end; ++i) {
          if (chars[i] == '\r' && i + 1 < chars.size() && chars[i + 1] == '\n') continue;
          KeySym ks = keysymFor(chars[i]);
          if (ks == NoSymbol) continue;
          KeyCode kc = 0;
          bool shifted = false;
          if (auto it = layout.find(normal(ks)); it != layout.end()) {
            std::tie(kc, shifted) = it->second;
            if (shifted && shift == 0) kc = 0;
          }
          if (kc == 0) {
            bool changed = false;
            kc = lend(ks, &changed);
            if (changed) settle();
          }
          if (kc == 0) {
            ++missing;
            continue;
          }
          if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
          XTestFakeKeyEvent(d, kc, True, CurrentTime);
          XTestFakeKeyEvent(d, kc, False, CurrentTime);
          if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        }
        return true;
      });
      if (!s) return s;
    }
    if (missing > 0) {
      return base::Fail(
          fmt::format("x11: {} characters not typed: no spare keycode on this keyboard", missing));
    }
    return {};
  }

  struct Spare {
    KeyCode kc;
    KeySym sym = NoSymbol;
    Clock::time_point used{};
  };

  // Puts the characters of chars[at, end) that the layout lacks on spare
  // keycodes, as many as there are spares, so that receivers fetch the
  // changed map once for the lot; true when the map changed.
  bool lendAhead(const std::u32string& chars, size_t at, size_t end,
                 const std::map<KeySym, std::pair<KeyCode, bool>>& layout) {
    std::set<KeySym> missing;
    for (size_t i = at; i < end && missing.size() < spares_.size(); ++i) {
      KeySym ks = keysymFor(chars[i]);
      if (ks != NoSymbol && !layout.contains(normal(ks))) missing.insert(ks);
    }
    bool changed = false;
    for (KeySym ks : missing) {
      bool c = false;
      lend(ks, &c);
      changed = changed || c;
    }
    return changed;
  }

  // A receiver looks a key press up in its copy of the keyboard map, which it
  // fetches after the map-change notice: a key pressed right after the change
  // can reach it before that and come out as no symbol. Waits for the server
  // to take the change, then gives receivers kMinReuse to fetch it.
  void settle() {
    XSync(conn_->get(), False);
    std::this_thread::sleep_for(kMinReuse);
  }

  // A keycode that types ks for now: a spare already showing it, else the
  // spare free longest, remapped (*changed set). 0 when the keyboard has no
  // spare keycode.
  KeyCode lend(KeySym ks, bool* changed) {
    if (spares_.empty()) return 0;
    auto now = Clock::now();
    for (auto& s : spares_) {
      if (s.sym == ks) {
        s.used = now;
        return s.kc;
      }
    }
    auto oldest = std::min_element(spares_.begin(), spares_.end(),
                                   [](const Spare& a, const Spare& b) { return a.used < b.used; });
    if (oldest->sym != NoSymbol && now - oldest->used < kMinReuse) {
      // Receivers may not have fetched the map that this keycode's last
      // character needed; give them the time before changing it again.
      XSync(conn_->get(), False);
      std::this_thread::sleep_until(oldest->used + kMinReuse);
      now = Clock::now();
    }
    KeySym sym = ks;
    XChangeKeyboardMapping(conn_->get(), oldest->kc, 1, &sym, 1);
    oldest->sym = ks;
    oldest->used = now;
    dirty_ = true;
    *changed = true;
    return oldest->kc;
  }

  void restoreSpares(bool all) {
    auto now = Clock::now();
    if (all) {
      // As for reuse: receivers get their moment to fetch the last characters' map.
      Clock::time_point last{};
      for (const auto& s : spares_) {
        if (s.sym != NoSymbol) last = std::max(last, s.used);
      }
      if (now - last < kMinReuse) {
        XSync(conn_->get(), False);
        std::this_thread::sleep_until(last + kMinReuse);
      }
    }
    for (auto& s : spares_) {
      if (s.sym != NoSymbol && (all || now - s.used >= kHold)) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(conn_->get(), s.kc, 1, &none, 1);
        s.sym = NoSymbol;
        dirty_ = true;
      }
    }
  }

  const X11Options opt_;
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<Connection> conn_;
  Keymap keymap_;  // client copy of the server's keyboard, with key names
  std::map<std::string, KeyCode, std::less<>> names_;
  std::vector<Spare> spares_;
  std::set<KeyCode> pressed_;
  uint16_t mouseMask_ = 0;
  int xkb_event_ = 0;
  bool dirty_ = true;
};

}  // namespace

base::Result<std::unique_ptr<Injector>> NewX11(const X11Options& opt) {
  auto i = std::make_unique<x11Injector>(opt);
  if (auto s = i->Open(); !s) return std::unexpected(s.error());
  return i;
}

base::Result<std::unique_ptr<Injector>> NewNative() { return NewX11({}); }

}  // namespace pelora::input
