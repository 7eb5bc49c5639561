// The input batch: a list of pointer, key and wait events carried out one
// after the other on the request's API worker, each with its own outcome.
// The backend is chosen once per batch.
//
// A batch is bounded and ends with its client. Its caps are checked before
// anything runs (events, waits, drag steps, texts); its events run within
// the batch time limit, after which the rest are recorded as not run; and
// every DevTools call, pause, drag and typing ends early when the client
// goes away or the server stops, which ends the batch with an error. The
// buttons and keys that the batch pressed and did not release are released
// on every way out: normal end, time limit, stop or exception.
#include <algorithm>
#include <optional>

#include "internal/base/duration.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/server/api.h"

namespace pelora::server {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct batchEvent {
  std::string type;
  double x = 0, y = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0, dx = 0, dy = 0;
  int steps = 0;
  std::string button;
  int clicks = 0;
  std::string code, key, text;
  std::vector<std::string> keys;
  int modifiers = 0;
  std::vector<std::string> mods;
  int64_t wait_ms = 0;

  int modMask() const { return mods.empty() ? modifiers : modifiers | domToCDPModifier(mods); }
};

bool readEvent(const json::value& v, batchEvent* e) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return fieldReader(v.get_object())
      .text("type", &e->type)
      .num("x", &e->x)
      .num("y", &e->y)
      .num("x1", &e->x1)
      .num("y1", &e->y1)
      .num("x2", &e->x2)
      .num("y2", &e->y2)
      .integer("steps", &e->steps)
      .text("button", &e->button)
      .integer("clicks", &e->clicks)
      .num("dx", &e->dx)
      .num("dy", &e->dy)
      .text("code", &e->code)
      .text("key", &e->key)
      .text("text", &e->text)
      .texts("keys", &e->keys)
      .integer("modifiers", &e->modifiers)
      .texts("mods", &e->mods)
      .integer64("wait_ms", &e->wait_ms)
      .good();
}

// Why an event cannot run: the reply's status and message, or nothing.
struct capError {
  http::status status;
  std::string msg;
};

std::optional<capError> checkCaps(const std::vector<batchEvent>& events) {
  for (size_t i = 0; i < events.size(); i++) {
    const batchEvent& e = events[i];
    if (e.wait_ms > kMaxWaitMs) {
      return capError{
          http::status::bad_request,
          fmt::format("event {}: wait_ms {} above the limit of {}", i, e.wait_ms, kMaxWaitMs)};
    }
    if (e.type == "mouse_drag") {
      if (auto msg = stepsLimitError(e.steps); !msg.empty()) {
        return capError{http::status::bad_request, fmt::format("event {}: {}", i, msg)};
      }
    }
    if (e.type == "key_type") {
      if (auto msg = textLimitError(e.text); !msg.empty()) {
        return capError{http::status::payload_too_large, fmt::format("event {}: {}", i, msg)};
      }
    }
  }
  return std::nullopt;
}

// One batch: its backends, fixed when it starts, its limits, and what it
// holds pressed.
struct batchRun {
  batchRun(apiState& a, cdp::Client* c, input::Injector* i, cdp::Context l)
      : api(a), cdp(c), inj(i), limits(std::move(l)) {}
  batchRun(const batchRun&) = delete;
  batchRun& operator=(const batchRun&) = delete;
  ~batchRun() { releaseHeld(); }

  apiState& api;
  cdp::Client* cdp;
  input::Injector* inj;
  cdp::Context limits;  // the batch's time limit and its request's stop

  // Pressed by this batch and not (known to be) released yet. A press whose
  // outcome is unknown (its wait ended) counts as held: one release too
  // many does no harm, a button left down does.
  std::vector<std::string> buttons;  // DevTools buttons
  bool desktopHeld = false;          // a desktop press not followed by a good mask 0
  std::vector<domKey> keys;          // through the batch's backend
  double lastX = 0, lastY = 0;       // where the pointer was sent last

  // A DevTools context of d from now that also ends with the batch.
  cdp::Context within(Clock::duration d) const {
    return cdp::Context{std::min(Clock::now() + d, limits.deadline), limits.stop};
  }

  void at(double x, double y) {
    lastX = x;
    lastY = y;
  }
  void hold(const std::string& button) {
    if (std::find(buttons.begin(), buttons.end(), button) == buttons.end()) {
      buttons.push_back(button);
    }
  }
  void drop(const std::string& button) { std::erase(buttons, button); }
  void holdKey(const batchEvent& e) { keys.push_back({e.code, e.key}); }
  void dropKey(const batchEvent& e) {
    std::erase_if(keys, [&](const domKey& k) { return k.code == e.code && k.key == e.key; });
  }

  // Releases what the batch still holds, under a short limit of its own:
  // the batch's limits may have ended (that is often why it got here).
  void releaseHeld() noexcept {
    if (buttons.empty() && keys.empty() && !desktopHeld) return;
    const size_t nButtons = buttons.size() + (desktopHeld ? 1 : 0), nKeys = keys.size();
    try {
      const auto ctx = cdp::Context::WithTimeout(cdp::kCleanupLimit);
      if (cdp) {
        for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
          (void)cdp->DispatchMouseFull(ctx, "mouseReleased", *it, 1, 0, lastX, lastY);
        }
      }
      if (inj && desktopHeld) (void)inj->Mouse(mouseAt(screenCoord(lastX), screenCoord(lastY), 0));
      for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (cdp) {
          (void)cdpKey(*cdp, ctx, "keyUp", it->code, it->key, 0);
        } else if (inj) {
          (void)injectorKey(*inj, "keyUp", it->code, it->key, 0);
        }
      }
      base::Logf("[api] batch released what it still held: {} button(s), {} key(s)", nButtons,
                 nKeys);
    } catch (const std::exception& e) {
      base::Logf("[api] batch release failed: {}", e.what());
    }
    buttons.clear();
    keys.clear();
    desktopHeld = false;
  }

  // One desktop pointer event; a mask of 0 that went through releases all.
  base::Status desktopMouse(int64_t x, int64_t y, uint16_t mask, int16_t wheel = 0) {
    if (mask) desktopHeld = true;
    auto s = inj->Mouse(mouseAt(x, y, mask, wheel));
    if (s && !mask) desktopHeld = false;
    return s;
  }

  base::Status mouse(const batchEvent& e, std::string_view type, const std::string& button,
                     int clickCount) {
    at(e.x, e.y);
    if (cdp) {
      auto s = cdp->DispatchMouseFull(within(10s), type, button, clickCount, e.modMask(), e.x, e.y);
      if (type == "mousePressed") hold(button);
      if (type == "mouseReleased" && s) drop(button);
      return s;
    }
    if (inj) {
      uint16_t mask = type == "mousePressed" ? protocolButtonMask(button) : 0;
      return desktopMouse(screenCoord(e.x), screenCoord(e.y), mask);
    }
    return base::Fail(kNeither);
  }

  base::Status click(const batchEvent& e, const std::string& button, int clickCount) {
    at(e.x, e.y);
    if (cdp) return cdpClick(*cdp, within(10s), button, clickCount, e.modMask(), e.x, e.y, false);
    if (inj) {
      // The click starts with a mask of 0 and releases on every way out.
      auto s = injectorClick(*inj, screenCoord(e.x), screenCoord(e.y), protocolButtonMask(button),
                             clickCount, 0ms, false);
      desktopHeld = !s;
      return s;
    }
    return base::Fail(kNeither);
  }

  base::Status wheel(const batchEvent& e) {
    at(e.x, e.y);
    if (cdp) return cdp->DispatchMouseWheel(within(10s), e.modMask(), e.x, e.y, e.dx, e.dy);
    if (inj) {
      const int64_t x = screenCoord(e.x), y = screenCoord(e.y);
      if (auto s = desktopMouse(x, y, 0); !s) return s;
      return desktopMouse(x, y, 0, wheelTicks(e.dy));
    }
    return base::Fail(kNeither);
  }

  base::Status key(const batchEvent& e, std::string_view type) {
    base::Status s;
    if (cdp) {
      s = cdpKey(*cdp, within(10s), type, e.code, e.key, e.modMask());
    } else if (inj) {
      s = injectorKey(*inj, type, e.code, e.key, e.modMask());
    } else {
      return base::Fail(kNeither);
    }
    if (type == "keyDown") holdKey(e);
    if (type == "keyUp" && s) dropKey(e);
    return s;
  }

  base::Status keyPress(const batchEvent& e) {
    // DevTools: the key press sends its up on every way out.
    if (cdp)
      return cdp->DispatchKeyPress(within(10s), e.code, e.key, domKeyToVK(e.key), e.modMask());
    if (inj) {
      if (auto s = injectorKey(*inj, "keyDown", e.code, e.key, e.modMask()); !s) return s;
      auto s = injectorKey(*inj, "keyUp", e.code, e.key, e.modMask());
      if (!s) holdKey(e);
      return s;
    }
    return base::Fail(kNeither);
  }

  base::Status type(const batchEvent& e) {
    if (e.text.empty()) return {};
    if (cdp) {
      auto r = cdp->Send(within(15s), "Input.insertText", {{"text", e.text}});
      if (!r) return base::Fail(r.error());
      return {};
    }
    if (inj) return typeInPieces(*inj, e.text, [&] { return !limits.Err(); });
    return base::Fail(kNeither);
  }

  base::Status combo(const batchEvent& e) {
    if (e.keys.empty()) return base::Fail("keys is required");
    // Chooses its backend itself, so a connection made meanwhile is used;
    // it releases its own modifiers.
    auto r = dispatchCombo(api, within(20s), e.keys);
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status drag(const batchEvent& e, const std::string& button) {
    const int steps = e.steps < 1 ? 30 : e.steps;
    // Both drags release their button on every way out; a failed one may
    // still hold it.
    if (cdp && button == "left") {
      at(e.x1, e.y1);
      auto s = cdp->DispatchMouseDrag(within(30s), steps, e.x1, e.y1, e.x2, e.y2);
      if (s) {
        drop(button);
        at(e.x2, e.y2);
      } else {
        hold(button);
      }
      return s;
    }
    if (inj) {
      at(e.x1, e.y1);
      auto s = injectorDrag(*inj, screenCoord(e.x1), screenCoord(e.y1), screenCoord(e.x2),
                            screenCoord(e.y2), steps, protocolButtonMask(button), 50ms, 15ms,
                            limits, false, false);
      desktopHeld = !s;
      if (s) at(e.x2, e.y2);
      return s;
    }
    return base::Fail(cdp ? "injector not available" : kNeither);
  }

  // Runs one event that is not a wait.
  base::Status step(const batchEvent& e) {
    const std::string& t = e.type;
    const int clicks = std::max(e.clicks, 1);
    if (t == "mouse_move") return mouse(e, "mouseMoved", "none", 0);
    if (t == "mouse_down") return mouse(e, "mousePressed", normalizeButton(e.button), clicks);
    if (t == "mouse_up") return mouse(e, "mouseReleased", normalizeButton(e.button), clicks);
    if (t == "mouse_click") return click(e, normalizeButton(e.button), clicks);
    if (t == "mouse_double") return click(e, normalizeButton(e.button), 2);
    if (t == "mouse_wheel") return wheel(e);
    if (t == "mouse_drag") return drag(e, normalizeButton(e.button));
    if (t == "key_down") return key(e, "keyDown");
    if (t == "key_up") return key(e, "keyUp");
    if (t == "key_press") return keyPress(e);
    if (t == "key_type") return type(e);
    if (t == "key_combo") return combo(e);
    return base::Fail("unknown event type");
  }
};

}  // namespace

void apiInputBatch(apiCall& c) {
  auto o = decodeBody(c.req().body());
  if (!o) return c.badJSON();
  std::vector<batchEvent> events;
  if (const json::value* v = base::FindFold(*o, "events"); v && !v->is_null()) {
    if (!v->is_array()) return c.badJSON();
    const auto& list = v->get_array();
    if (list.size() > kMaxBatchEvents) {
      return c.fail(http::status::bad_request,
                    fmt::format("too many events: {} (at most {})", list.size(), kMaxBatchEvents));
    }
    for (const auto& item : list) {
      batchEvent e;
      if (!readEvent(item, &e)) return c.badJSON();
      events.push_back(std::move(e));
    }
  }
  if (events.empty()) return c.fail(http::status::bad_request, "events is required");
  if (auto cap = checkCaps(events)) return c.fail(cap->status, cap->msg);

  cdp::Client* cdp = c.api.getCDP(c.stop);
  batchRun run(c.api, cdp, c.api.injector.get(), {Clock::now() + c.api.batchLimit, c.stop});
  const std::string timeUp =
      "batch time limit of " + base::FormatDuration(c.api.batchLimit) + " reached";
  json::array outcomes;
  for (size_t i = 0; i < events.size() && run.limits.Err(); i++) {
    const batchEvent& e = events[i];
    json::object out{{"index", i}, {"type", e.type}};
    if (e.type == "wait") {
      const bool whole =
          run.limits.Sleep(std::chrono::milliseconds(e.wait_ms < 1 ? 100 : e.wait_ms));
      out["ok"] = whole;
      if (!whole) out["error"] = c.stop.stop_requested() ? "stopped" : timeUp;
    } else {
      auto s = run.step(e);
      out["ok"] = s.has_value();
      if (!s) out["error"] = s.error().message();
    }
    outcomes.emplace_back(std::move(out));
    if (e.type != "wait" && e.wait_ms > 0) run.limits.Sleep(std::chrono::milliseconds(e.wait_ms));
  }
  run.releaseHeld();  // before the reply goes out
  if (c.stop.stop_requested()) {
    // Cut short: nobody may read this, but it must not say ok.
    const char* why = c.api.shutdown.get_token().stop_requested() ? "the server is stopping"
                                                                  : "the client went away";
    base::Logf("[api] batch stopped after {} of {} events: {}", outcomes.size(), events.size(),
               why);
    return c.fail(http::status::internal_server_error,
                  fmt::format("batch stopped after {} of {} events: {}", outcomes.size(),
                              events.size(), why));
  }
  // Out of time: the events that did not run say so.
  for (size_t i = outcomes.size(); i < events.size(); i++) {
    outcomes.emplace_back(json::object{
        {"index", i}, {"type", events[i].type}, {"ok", false}, {"error", "not run: " + timeUp}});
  }
  c.ok({{"count", events.size()}, {"events", std::move(outcomes)}});
}

}  // namespace pelora::server
