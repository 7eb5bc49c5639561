// Pointer and keyboard endpoints. "Either" endpoints act in the browser page
// when a DevTools client exists and on the desktop through the API injector
// otherwise, and name the path taken in "method". The name tables and the
// desktop click, drag and key steps here are shared with the input batch.
//
// Through the desktop injector two things are done beyond one event per
// call, because an agent expects them: a double click makes two real clicks,
// and a key combination presses its modifier keys as key events of their own
// (in list order, released in reverse), since the injector does not turn the
// event's modifier flags into held keys.
#include <algorithm>
#include <climits>
#include <cmath>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/server/api.h"

namespace pelora::server {

using namespace std::chrono_literals;

namespace {

base::Error prefixed(const char* what, const base::Error& e) { return base::Wrapf(e, "{}", what); }

constexpr auto kInputLimit = 10s;  // one DevTools input call of an endpoint
constexpr auto kTypeLimit = 15s;
constexpr auto kDragLimit = 30s;
constexpr auto kComboLimit = 20s;  // all events of a key combination

// ---- request records ----

struct mouseXYReq {
  double x = 0, y = 0;
  std::string button;
  int modifiers = 0;
  std::string btn() const { return normalizeButton(button); }
};

bool readMouseXY(apiCall& c, mouseXYReq* r) {
  if (c.body()
          .num("x", &r->x)
          .num("y", &r->y)
          .text("button", &r->button)
          .integer("modifiers", &r->modifiers)
          .good()) {
    return true;
  }
  c.badJSON();
  return false;
}

struct keyReq {
  std::string code, key, text;
  int modifiers = 0;
  std::vector<std::string> modifiers_list;
  int modMask() const { return modifiers | domToCDPModifier(modifiers_list); }
};

bool readKey(apiCall& c, keyReq* r) {
  if (c.body()
          .text("code", &r->code)
          .text("key", &r->key)
          .text("text", &r->text)
          .integer("modifiers", &r->modifiers)
          .texts("modifiers_list", &r->modifiers_list)
          .good()) {
    return true;
  }
  c.badJSON();
  return false;
}

// ---- shared either-steps: each writes its own error reply and then returns "" ----

std::string dispatchMouseEither(apiCall& c, std::string_view type, int modifiers, double x,
                                double y, std::string_view button, int clickCount) {
  if (auto* cdp = c.api.getCDP(c.stop)) {
    auto s =
        cdp->DispatchMouseFull(c.within(kInputLimit), type, button, clickCount, modifiers, x, y);
    if (!s) {
      c.fail(http::status::internal_server_error, s.error().message());
      return "";
    }
    return "cdp";
  }
  if (auto* inj = c.api.injector.get()) {
    uint16_t mask = type == "mousePressed" ? protocolButtonMask(button) : 0;
    auto s = inj->Mouse(mouseAt(screenCoord(x), screenCoord(y), mask));
    if (!s) {
      c.fail(http::status::internal_server_error, s.error().message());
      return "";
    }
    return "x11";
  }
  c.fail(http::status::service_unavailable, kNeither);
  return "";
}

std::string clickEither(apiCall& c, const std::string& button, int modifiers, double x, double y,
                        int clickCount) {
  if (auto* cdp = c.api.getCDP(c.stop)) {
    auto s = cdpClick(*cdp, c.within(kInputLimit), button, clickCount, modifiers, x, y, true);
    if (!s) {
      c.fail(http::status::internal_server_error, s.error().message());
      return "";
    }
    return "cdp";
  }
  if (auto* inj = c.api.injector.get()) {
    auto s = injectorClick(*inj, screenCoord(x), screenCoord(y), protocolButtonMask(button),
                           clickCount, 20ms, true);
    if (!s) {
      c.fail(http::status::internal_server_error, s.error().message());
      return "";
    }
    return "x11";
  }
  c.fail(http::status::service_unavailable, kNeither);
  return "";
}

std::string keyEither(apiCall& c, std::string_view type, const keyReq& r) {
  const int mods = r.modMask();
  if (auto* cdp = c.api.getCDP(c.stop)) {
    auto s = cdpKey(*cdp, c.within(kInputLimit), type, r.code, r.key, mods);
    if (!s) {
      c.fail(http::status::internal_server_error, s.error().message());
      return "";
    }
    return "cdp";
  }
  if (auto* inj = c.api.injector.get()) {
    auto s = injectorKey(*inj, type, r.code, r.key, mods);
    if (!s) {
      c.fail(http::status::internal_server_error, s.error().message());
      return "";
    }
    return "x11";
  }
  c.fail(http::status::service_unavailable, kNeither);
  return "";
}

std::string keyPressEither(apiCall& c, const keyReq& r) {
  const int mods = r.modMask();
  if (auto* cdp = c.api.getCDP(c.stop)) {
    auto s = cdp->DispatchKeyPress(c.within(kInputLimit), r.code, r.key, domKeyToVK(r.key), mods);
    if (!s) {
      c.fail(http::status::internal_server_error, s.error().message());
      return "";
    }
    return "cdp";
  }
  if (auto* inj = c.api.injector.get()) {
    auto s = injectorKey(*inj, "keyDown", r.code, r.key, mods);
    if (s) s = injectorKey(*inj, "keyUp", r.code, r.key, mods);
    if (!s) {
      c.fail(http::status::internal_server_error, s.error().message());
      return "";
    }
    return "x11";
  }
  c.fail(http::status::service_unavailable, kNeither);
  return "";
}

void mouseButtonEndpoint(apiCall& c, std::string_view type) {
  mouseXYReq r;
  if (!readMouseXY(c, &r)) return;
  const std::string b = r.btn();
  auto method = dispatchMouseEither(c, type, r.modifiers, r.x, r.y, b, 1);
  if (method.empty()) return;
  c.ok({{"x", r.x}, {"y", r.y}, {"button", b}, {"method", method}});
}

void clickEndpoint(apiCall& c, const char* forced, int clicks) {
  mouseXYReq r;
  if (!readMouseXY(c, &r)) return;
  const std::string b = forced ? forced : r.btn();
  auto method = clickEither(c, b, r.modifiers, r.x, r.y, clicks);
  if (method.empty()) return;
  json::object o{{"x", r.x}, {"y", r.y}, {"button", b}, {"method", method}};
  if (clicks == 2) o["clicks"] = 2;
  c.ok(std::move(o));
}

void keyEndpoint(apiCall& c, std::string_view type) {
  keyReq r;
  if (!readKey(c, &r)) return;
  auto method = type == "press" ? keyPressEither(c, r) : keyEither(c, type, r);
  if (method.empty()) return;
  c.ok({{"code", r.code}, {"key", r.key}, {"method", method}});
}

}  // namespace

// ---- name tables ----

std::string normalizeButton(std::string_view name) {
  std::string n = base::ToLower(name);
  if (n == "m" || n == "mid" || n == "middle") return "middle";
  if (n == "r" || n == "right") return "right";
  return "left";
}

uint16_t protocolButtonMask(std::string_view name) {
  std::string b = normalizeButton(name);
  if (b == "right") return 4;
  if (b == "middle") return 2;
  return 1;
}

int domToCDPModifier(const std::vector<std::string>& names) {
  int m = 0;
  for (const auto& name : names) {
    std::string n = base::ToLower(name);
    if (n == "alt" || n == "altleft" || n == "altright") {
      m |= 1;
    } else if (n == "ctrl" || n == "control" || n == "controlleft" || n == "controlright") {
      m |= 2;
    } else if (n == "meta" || n == "cmd" || n == "win" || n == "super" || n == "metaleft" ||
               n == "metaright") {
      m |= 4;
    } else if (n == "shift" || n == "shiftleft" || n == "shiftright") {
      m |= 8;
    }
  }
  return m;
}

domKey normalizeDOMKey(std::string_view name) {
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return {std::string("Key") + char(c - 'a' + 'A'), std::string(name)};
    if (c >= 'A' && c <= 'Z') return {std::string("Key") + c, std::string(1, char(c - 'A' + 'a'))};
    if (c >= '0' && c <= '9') return {std::string("Digit") + c, std::string(name)};
  }
  if (name == "Space") return {"Space", " "};
  if (name.size() == 4 && name.starts_with("Key")) {
    return {std::string(name),
            std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(name[3]))))};
  }
  if (name.size() == 6 && name.starts_with("Digit")) {
    return {std::string(name), std::string(name.substr(5))};
  }
  return {std::string(name), std::string(name)};
}

int domKeyToVK(std::string_view key) {
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
    if (c == ' ') return 32;
    return 0;
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    if (key[1] == '0') return 0;  // "F01" is no key
    return n >= 1 && n <= 12 ? 111 + n : 0;
  }
  static const std::pair<std::string_view, int> kNamed[] = {
      {"Space", 32},       {"Backspace", 8},     {"Tab", 9},         {"Enter", 13},
      {"Shift", 16},       {"ShiftLeft", 16},    {"ShiftRight", 16}, {"Control", 17},
      {"ControlLeft", 17}, {"ControlRight", 17}, {"Alt", 18},        {"AltLeft", 18},
      {"AltRight", 18},    {"CapsLock", 20},     {"Escape", 27},     {"PageUp", 33},
      {"PageDown", 34},    {"End", 35},          {"Home", 36},       {"ArrowLeft", 37},
      {"ArrowUp", 38},     {"ArrowRight", 39},   {"ArrowDown", 40},  {"Insert", 45},
      {"Delete", 46},      {"Meta", 91},         {"MetaLeft", 91},   {"MetaRight", 91},
  };
  for (const auto& [name, vk] : kNamed) {
    if (name == key) return vk;
  }
  return 0;
}

// ---- numbers and events ----

int64_t screenCoord(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int64_t>(std::clamp(std::trunc(v), double(INT32_MIN), double(INT32_MAX)));
}

int16_t wheelTicks(double dy) {
  // Saturated rather than wrapped: a huge downward delta must not scroll up.
  double t = std::clamp(std::trunc(dy / 33), -32768.0, 32767.0);
  auto ticks = static_cast<int16_t>(t);
  if (ticks == 0 && dy != 0) ticks = dy > 0 ? 1 : -1;
  return ticks;
}

int64_t dragPoint(int64_t a, int64_t b, int64_t i, int64_t steps) {
  return a + static_cast<int64_t>(static_cast<__int128>(b - a) * i / steps);
}

protocol::MouseEvent mouseAt(int64_t x, int64_t y, uint16_t mask, int16_t wheel) {
  protocol::MouseEvent e;
  e.x = x;
  e.y = y;
  e.mask = mask;
  e.wheel = wheel;
  return e;
}

protocol::KeyEvent keyEvent(std::string key, std::string code, bool down, int modifiers) {
  protocol::KeyEvent e;
  e.key = std::move(key);
  e.code = std::move(code);
  e.down = down;
  e.ctrl = modifiers & 2;
  e.alt = modifiers & 1;
  e.shift = modifiers & 8;
  e.meta = modifiers & 4;
  return e;
}

base::Status injectorClick(input::Injector& inj, int64_t x, int64_t y, uint16_t mask, int clicks,
                           std::chrono::milliseconds gap, bool withPrefix) {
  auto step = [&](const char* what, uint16_t m) -> base::Status {
    auto s = inj.Mouse(mouseAt(x, y, m));
    if (!s && withPrefix) return base::Fail(prefixed(what, s.error()));
    return s;
  };
  if (auto s = step("move", 0); !s) return s;
  clicks = std::clamp(clicks, 1, 3);
  for (int i = 0; i < clicks; i++) {
    if (gap > 0ms) std::this_thread::sleep_for(gap);
    auto s = step("press", mask);
    if (s) {
      if (gap > 0ms) std::this_thread::sleep_for(gap);
      s = step("release", 0);
    }
    if (!s) {
      // Whatever failed, no button is left held: one more try at the release.
      (void)inj.Mouse(mouseAt(x, y, 0));
      return s;
    }
  }
  return {};
}

base::Status injectorDrag(input::Injector& inj, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
                          int steps, uint16_t mask, std::chrono::milliseconds settle,
                          std::chrono::milliseconds stepPause, const cdp::Context& limits,
                          bool withPrefix, bool logSteps) {
  auto step = [&](const char* what, int64_t x, int64_t y, uint16_t m) -> base::Status {
    auto s = inj.Mouse(mouseAt(x, y, m));
    if (!s && withPrefix) return base::Fail(prefixed(what, s.error()));
    return s;
  };
  if (auto s = step("move", x1, y1, 0); !s) return s;
  int64_t x = x1, y = y1;  // the last point sent
  int done = 0;
  if (!limits.Sleep(settle)) {
    return base::Fail(base::Wrapf(limits.Err().error(), "drag stopped before the press"));
  }
  base::Status cut;  // why the drag stopped early
  auto pressed = step("press", x1, y1, mask);
  if (pressed) {
    limits.Sleep(settle);
    for (int i = 1; i <= steps; i++) {
      if (cut = limits.Err(); !cut) break;
      x = dragPoint(x1, x2, i, steps);
      y = dragPoint(y1, y2, i, steps) + dragJitter(i);
      if (auto s = inj.Mouse(mouseAt(x, y, mask)); !s && logSteps) {
        base::Logf("[api] drag step {} error: {}", i, s.error());
      }
      done = i;
      limits.Sleep(stepPause);
    }
  }
  // The button is released on every way out, also after a failed press. A
  // drag cut short drops where it got to, not on the target it never reached.
  const bool whole = pressed && cut;
  auto released = step("release", whole ? x2 : x, whole ? y2 : y, 0);
  if (!pressed) return pressed;
  if (!released) return released;
  if (!cut)
    return base::Fail(base::Wrapf(cut.error(), "drag stopped after step {} of {}", done, steps));
  return {};
}

base::Status cdpClick(cdp::Client& c, const cdp::Context& ctx, const std::string& button,
                      int clickCount, int modifiers, double x, double y, bool withPrefix) {
  auto with = [&](const char* what, base::Status s) -> base::Status {
    if (!s && withPrefix) return base::Fail(prefixed(what, s.error()));
    return s;
  };
  if (auto s = c.DispatchMouseFull(ctx, "mouseMoved", "none", 0, modifiers, x, y); !s) {
    return with("move", s);
  }
  ctx.Sleep(20ms);
  // A press whose wait ended may still have reached the page: the release
  // goes out in any case.
  auto pressed = c.DispatchMouseFull(ctx, "mousePressed", button, clickCount, modifiers, x, y);
  if (pressed) ctx.Sleep(20ms);
  auto released =
      c.DispatchMouseFull(ctx.ForCleanup(), "mouseReleased", button, clickCount, modifiers, x, y);
  if (!pressed) return with("press", pressed);
  return with("release", released);
}

base::Status cdpKey(cdp::Client& c, const cdp::Context& ctx, std::string_view type,
                    std::string_view code, std::string_view key, int modifiers) {
  const int vk = domKeyToVK(key);
  std::string_view text;
  if (type == "keyDown" && key.size() == 1 && key[0] >= 32 && key[0] <= 126 && modifiers == 0) {
    text = key;
  }
  std::string_view t = type;
  if (t == "keyDown" && vk != 0 && text.empty()) t = "rawKeyDown";
  return c.DispatchKeyEvent(ctx, t, code, key, text, vk, modifiers, false);
}

base::Status injectorKey(input::Injector& inj, std::string_view type, const std::string& code,
                         const std::string& key, int modifiers) {
  return inj.Key(keyEvent(key, code, type == "keyDown", modifiers));
}

// ---- key combinations ----

namespace {

struct resolvedKey {
  std::string code, key;
  int vk = 0;
  int mod = 0;  // the key's own modifier bit; 0 for an ordinary key
};

resolvedKey resolveComboKey(const std::string& name) {
  std::string n = base::ToLower(name);
  if (n == "ctrl" || n == "control") return {"ControlLeft", "Control", 17, 2};
  if (n == "shift") return {"ShiftLeft", "Shift", 16, 8};
  if (n == "alt") return {"AltLeft", "Alt", 18, 1};
  if (n == "meta" || n == "cmd" || n == "win" || n == "super") return {"MetaLeft", "Meta", 91, 4};
  auto [code, key] = normalizeDOMKey(name);
  int vk = domKeyToVK(key);
  return {std::move(code), std::move(key), vk, 0};
}

base::Status comboCDP(cdp::Client& c, const cdp::Context& ctx,
                      const std::vector<resolvedKey>& keys) {
  int all = 0;
  for (const auto& k : keys) all |= k.mod;
  // Modifiers whose down was sent, released in reverse on every way out
  // (a down whose wait ended may still have reached the page).
  std::vector<const resolvedKey*> held;
  auto releaseHeld = [&](const cdp::Context& uctx) -> base::Status {
    base::Status first;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      const resolvedKey& k = **it;
      auto s = c.DispatchKeyEvent(uctx, "keyUp", k.code, k.key, "", k.vk, k.mod, false);
      if (!s && first) first = base::Fail(base::Wrapf(s.error(), "mod up {}", k.key));
    }
    held.clear();
    return first;
  };
  for (const auto& k : keys) {
    if (!k.mod) continue;
    held.push_back(&k);
    auto s = c.DispatchKeyEvent(ctx, "rawKeyDown", k.code, k.key, "", k.vk, k.mod, false);
    if (!s) {
      (void)releaseHeld(ctx.ForCleanup());
      return base::Fail(base::Wrapf(s.error(), "mod down {}", k.key));
    }
  }
  // Only the last ordinary key is pressed; earlier ones are not.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (it->mod) continue;
    auto s = c.DispatchKeyPress(ctx, it->code, it->key, it->vk, all);
    if (!s) {
      (void)releaseHeld(ctx.ForCleanup());
      return base::Fail(base::Wrapf(s.error(), "main key {}", it->key));
    }
    break;
  }
  return releaseHeld(ctx.ForCleanup());
}

// The desktop path: the main key is the last ordinary name, kept as written
// (key and code alike); modifiers are held as real keys around it.
base::Status comboInjector(input::Injector& inj, const std::vector<std::string>& names,
                           const std::vector<resolvedKey>& keys) {
  std::string main;
  int bits = 0;
  for (size_t i = 0; i < names.size(); i++) {
    if (keys[i].mod) {
      bits |= keys[i].mod;
    } else {
      main = names[i];
    }
  }
  std::vector<const resolvedKey*> held;
  int heldBits = 0;
  auto releaseHeld = [&]() -> base::Status {
    base::Status first;
    while (!held.empty()) {
      const resolvedKey* k = held.back();
      held.pop_back();
      heldBits = 0;
      for (const auto* h : held) heldBits |= h->mod;
      auto s = inj.Key(keyEvent(k->key, k->code, false, heldBits));
      if (!s && first) first = base::Fail(base::Wrapf(s.error(), "mod up {}", k->key));
    }
    return first;
  };
  for (const auto& k : keys) {
    if (!k.mod) continue;
    heldBits |= k.mod;
    auto s = inj.Key(keyEvent(k.key, k.code, true, heldBits));
    if (!s) {
      (void)releaseHeld();
      return base::Fail(base::Wrapf(s.error(), "mod down {}", k.key));
    }
    held.push_back(&k);
  }
  auto s = inj.Key(keyEvent(main, main, true, bits));
  if (s) s = inj.Key(keyEvent(main, main, false, bits));
  auto r = releaseHeld();
  if (!s) return s;
  return r;
}

}  // namespace

base::Result<std::string> dispatchCombo(apiState& api, const cdp::Context& ctx,
                                        const std::vector<std::string>& names) {
  std::vector<resolvedKey> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.push_back(resolveComboKey(n));
  if (auto* c = api.getCDP(ctx.stop)) {
    if (auto s = comboCDP(*c, ctx, keys); !s) return base::Fail(s.error());
    return std::string("cdp");
  }
  if (auto* inj = api.injector.get()) {
    if (auto s = comboInjector(*inj, names, keys); !s) return base::Fail(s.error());
    return std::string("x11");
  }
  return base::Fail(kNeither);
}

// ---- endpoints: desktop injector only ----

void apiClick(apiCall& c) {
  auto* inj = c.api.injector.get();
  if (!inj) return c.fail(http::status::service_unavailable, "injector not available");
  int x = 0, y = 0;
  if (!c.body().integer("x", &x).integer("y", &y).good()) return c.badJSON();
  if (auto s = injectorClick(*inj, x, y, 1, 1, 20ms, true); !s) {
    return c.fail(http::status::internal_server_error, s.error().message());
  }
  c.ok({{"x", x}, {"y", y}});
}

void apiType(apiCall& c) {
  auto* inj = c.api.injector.get();
  if (!inj) return c.fail(http::status::service_unavailable, "injector not available");
  std::string text;
  if (!c.body().text("text", &text).good()) return c.badJSON();
  if (textTooLong(c, text)) return;
  if (auto s = typeInPieces(*inj, text, [&] { return c.stop.stop_requested(); }); !s) {
    return c.fail(http::status::internal_server_error, s.error().message());
  }
  c.ok({{"typed", text.size()}});
}

void apiDrag(apiCall& c) {
  auto* inj = c.api.injector.get();
  if (!inj) return c.fail(http::status::service_unavailable, "injector not available");
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0, steps = 0;
  if (!c.body()
           .integer("x1", &x1)
           .integer("y1", &y1)
           .integer("x2", &x2)
           .integer("y2", &y2)
           .integer("steps", &steps)
           .good()) {
    return c.badJSON();
  }
  if (steps < 1) steps = 30;
  if (tooManySteps(c, steps)) return;
  base::Logf("[api] drag from ({},{}) to ({},{}) in {} steps", x1, y1, x2, y2, steps);
  if (auto s = injectorDrag(*inj, x1, y1, x2, y2, steps, 1, 100ms, 20ms, c.request(), true, true);
      !s) {
    return c.fail(http::status::internal_server_error, s.error().message());
  }
  c.ok({{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"steps", steps}});
}

// ---- endpoints: either ----

void apiMouseMove(apiCall& c) {
  mouseXYReq r;
  if (!readMouseXY(c, &r)) return;
  auto method = dispatchMouseEither(c, "mouseMoved", r.modifiers, r.x, r.y, "none", 0);
  if (method.empty()) return;
  c.ok({{"x", r.x}, {"y", r.y}, {"method", method}});
}

void apiMouseDown(apiCall& c) { mouseButtonEndpoint(c, "mousePressed"); }
void apiMouseUp(apiCall& c) { mouseButtonEndpoint(c, "mouseReleased"); }
void apiMouseClick(apiCall& c) { clickEndpoint(c, nullptr, 1); }
void apiMouseDouble(apiCall& c) { clickEndpoint(c, nullptr, 2); }
void apiMouseRight(apiCall& c) { clickEndpoint(c, "right", 1); }
void apiMouseMiddle(apiCall& c) { clickEndpoint(c, "middle", 1); }

void apiMouseWheel(apiCall& c) {
  double x = 0, y = 0, dx = 0, dy = 0;
  int mods = 0;
  if (!c.body()
           .num("x", &x)
           .num("y", &y)
           .num("dx", &dx)
           .num("dy", &dy)
           .integer("modifiers", &mods)
           .good()) {
    return c.badJSON();
  }
  json::object reply{{"x", x}, {"y", y}, {"dx", dx}, {"dy", dy}};
  if (auto* cdp = c.api.getCDP(c.stop)) {
    if (auto s = cdp->DispatchMouseWheel(c.within(kInputLimit), mods, x, y, dx, dy); !s) {
      return c.fail(http::status::internal_server_error, s.error().message());
    }
    reply["method"] = "cdp";
    return c.ok(std::move(reply));
  }
  if (auto* inj = c.api.injector.get()) {
    const int64_t sx = screenCoord(x), sy = screenCoord(y);
    if (auto s = inj->Mouse(mouseAt(sx, sy, 0)); !s) {
      return c.fail(http::status::internal_server_error, "move: " + s.error().message());
    }
    const int16_t ticks = wheelTicks(dy);
    if (auto s = inj->Mouse(mouseAt(sx, sy, 0, ticks)); !s) {
      return c.fail(http::status::internal_server_error, "wheel: " + s.error().message());
    }
    reply["ticks"] = ticks;
    reply["method"] = "x11";
    return c.ok(std::move(reply));
  }
  c.fail(http::status::service_unavailable, kNeither);
}

void apiMouseDrag(apiCall& c) {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int steps = 0;
  std::string button;
  if (!c.body()
           .num("x1", &x1)
           .num("y1", &y1)
           .num("x2", &x2)
           .num("y2", &y2)
           .integer("steps", &steps)
           .text("button", &button)
           .good()) {
    return c.badJSON();
  }
  if (steps < 1) steps = 30;
  if (tooManySteps(c, steps)) return;
  const std::string b = normalizeButton(button);
  json::object reply{{"x1", x1}, {"y1", y1},       {"x2", x2},
                     {"y2", y2}, {"steps", steps}, {"button", b}};
  auto* cdp = c.api.getCDP(c.stop);
  // DevTools drags with the left button only; other buttons go to the desktop.
  if (cdp && b == "left") {
    if (auto s = cdp->DispatchMouseDrag(c.within(kDragLimit), steps, x1, y1, x2, y2); !s) {
      return c.fail(http::status::internal_server_error, s.error().message());
    }
    reply["method"] = "cdp";
    return c.ok(std::move(reply));
  }
  if (auto* inj = c.api.injector.get()) {
    auto s = injectorDrag(*inj, screenCoord(x1), screenCoord(y1), screenCoord(x2), screenCoord(y2),
                          steps, protocolButtonMask(b), 50ms, 15ms, c.request(), true, false);
    if (!s) return c.fail(http::status::internal_server_error, s.error().message());
    reply["method"] = "x11";
    return c.ok(std::move(reply));
  }
  // With a DevTools client present only the injector was missing.
  c.fail(http::status::service_unavailable, cdp ? "injector not available" : kNeither);
}

void apiMousePosition(apiCall& c) {
  auto* cdp = c.api.getCDP(c.stop);
  if (!cdp) {
    return c.fail(http::status::service_unavailable,
                  "cdp not available (cannot query cursor position)");
  }
  auto v = cdp->Evaluate(c.within(kInputLimit), "window.__peloraCursor || null");
  if (!v) return c.fail(http::status::internal_server_error, v.error().message());
  c.ok({{"result", std::move(*v)},
        {"note",
         "CDP does not expose the host cursor; track via JS mousemove listeners for accurate "
         "coords"}});
}

void apiKeyDown(apiCall& c) { keyEndpoint(c, "keyDown"); }
void apiKeyUp(apiCall& c) { keyEndpoint(c, "keyUp"); }
void apiKeyPress(apiCall& c) { keyEndpoint(c, "press"); }

void apiKeyType(apiCall& c) {
  std::string text;
  if (!c.body().text("text", &text).good()) return c.badJSON();
  if (text.empty()) return c.fail(http::status::bad_request, "text is required");
  if (textTooLong(c, text)) return;
  std::string method;
  if (auto* cdp = c.api.getCDP(c.stop)) {
    auto r = cdp->Send(c.within(kTypeLimit), "Input.insertText", {{"text", text}});
    if (!r) return c.fail(http::status::internal_server_error, r.error().message());
    method = "cdp";
  } else if (auto* inj = c.api.injector.get()) {
    if (auto s = typeInPieces(*inj, text, [&] { return c.stop.stop_requested(); }); !s) {
      return c.fail(http::status::internal_server_error, s.error().message());
    }
    method = "x11";
  } else {
    return c.fail(http::status::service_unavailable, kNeither);
  }
  c.ok({{"text", text}, {"method", method}});
}

void apiKeyCombo(apiCall& c) {
  std::vector<std::string> keys;
  if (!c.body().texts("keys", &keys).good()) return c.badJSON();
  if (keys.empty()) return c.fail(http::status::bad_request, "keys is required");
  auto method = dispatchCombo(c.api, c.within(kComboLimit), keys);
  if (!method) return c.fail(http::status::internal_server_error, method.error().message());
  json::array list;
  for (auto& k : keys) list.emplace_back(k);
  c.ok({{"keys", std::move(list)}, {"method", *method}});
}

}  // namespace pelora::server
