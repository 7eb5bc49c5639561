// The input batch: a list of pointer, key and wait events carried out one
// after the other on the request's API worker, each with its own outcome.
// The backend is chosen once per batch; DevTools calls run under deadlines of
// their own, counted from each call, so a batch goes on to its end when the
// client disconnects (only a server shutdown cuts its calls and waits short).
#include <thread>

#include "internal/base/json.h"
#include "internal/server/api.h"

namespace pelora::server {

using namespace std::chrono_literals;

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

// One batch: its backends, fixed when it starts, and the stop that only a
// server shutdown fires.
struct batchRun {
  apiState& api;
  cdp::Client* cdp;
  input::Injector* inj;
  std::stop_token stop;

  cdp::Context within(std::chrono::steady_clock::duration d) const {
    return cdp::Context::WithTimeout(d, stop);
  }

  base::Status mouse(const batchEvent& e, std::string_view type, const std::string& button,
                     int clickCount) {
    if (cdp) {
      return cdp->DispatchMouseFull(within(10s), type, button, clickCount, e.modMask(), e.x, e.y);
    }
    if (inj) {
      uint16_t mask = type == "mousePressed" ? protocolButtonMask(button) : 0;
      return inj->Mouse(mouseAt(screenCoord(e.x), screenCoord(e.y), mask));
    }
    return base::Fail(kNeither);
  }

  base::Status click(const batchEvent& e, const std::string& button, int clickCount) {
    if (cdp) {
      auto ctx = within(10s);
      const int mods = e.modMask();
      auto s = cdp->DispatchMouseFull(ctx, "mouseMoved", "none", 0, mods, e.x, e.y);
      if (!s) return s;
      std::this_thread::sleep_for(20ms);
      s = cdp->DispatchMouseFull(ctx, "mousePressed", button, clickCount, mods, e.x, e.y);
      if (!s) return s;
      std::this_thread::sleep_for(20ms);
      return cdp->DispatchMouseFull(ctx, "mouseReleased", button, clickCount, mods, e.x, e.y);
    }
    if (inj) {
      return injectorClick(*inj, screenCoord(e.x), screenCoord(e.y), protocolButtonMask(button),
                           clickCount, 0ms, false);
    }
    return base::Fail(kNeither);
  }

  base::Status wheel(const batchEvent& e) {
    if (cdp) return cdp->DispatchMouseWheel(within(10s), e.modMask(), e.x, e.y, e.dx, e.dy);
    if (inj) {
      const int64_t x = screenCoord(e.x), y = screenCoord(e.y);
      if (auto s = inj->Mouse(mouseAt(x, y, 0)); !s) return s;
      return inj->Mouse(mouseAt(x, y, 0, wheelTicks(e.dy)));
    }
    return base::Fail(kNeither);
  }

  base::Status key(const batchEvent& e, std::string_view type) {
    if (cdp) return cdpKey(*cdp, within(10s), type, e.code, e.key, e.modMask());
    if (inj) return injectorKey(*inj, type, e.code, e.key, e.modMask());
    return base::Fail(kNeither);
  }

  base::Status keyPress(const batchEvent& e) {
    if (cdp)
      return cdp->DispatchKeyPress(within(10s), e.code, e.key, domKeyToVK(e.key), e.modMask());
    if (inj) {
      if (auto s = injectorKey(*inj, "keyDown", e.code, e.key, e.modMask()); !s) return s;
      return injectorKey(*inj, "keyUp", e.code, e.key, e.modMask());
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
    if (inj) return inj->Type(e.text);
    return base::Fail(kNeither);
  }

  base::Status combo(const batchEvent& e) {
    if (e.keys.empty()) return base::Fail("keys is required");
    // Chooses its backend itself, so a connection made meanwhile is used.
    auto r = dispatchCombo(api, within(20s), e.keys);
    if (!r) return base::Fail(r.error());
    return {};
  }

  base::Status drag(const batchEvent& e, const std::string& button) {
    const int steps = e.steps < 1 ? 30 : e.steps;
    if (cdp && button == "left") {
      return cdp->DispatchMouseDrag(within(30s), steps, e.x1, e.y1, e.x2, e.y2);
    }
    if (inj) {
      return injectorDrag(*inj, screenCoord(e.x1), screenCoord(e.y1), screenCoord(e.x2),
                          screenCoord(e.y2), steps, protocolButtonMask(button), 50ms, 15ms, stop,
                          false, false);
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
    for (const auto& item : v->get_array()) {
      batchEvent e;
      if (!readEvent(item, &e)) return c.badJSON();
      events.push_back(std::move(e));
    }
  }
  if (events.empty()) return c.fail(http::status::bad_request, "events is required");

  batchRun run{c.api, c.api.getCDP(), c.api.injector.get(), c.api.shutdown.get_token()};
  json::array outcomes;
  for (size_t i = 0; i < events.size(); i++) {
    const batchEvent& e = events[i];
    json::object out{{"index", i}, {"type", e.type}};
    if (e.type == "wait") {
      pause(run.stop, std::chrono::milliseconds(e.wait_ms < 1 ? 100 : e.wait_ms));
      out["ok"] = true;
    } else {
      auto s = run.step(e);
      out["ok"] = s.has_value();
      if (!s) out["error"] = s.error().message();
    }
    outcomes.emplace_back(std::move(out));
    if (e.type != "wait" && e.wait_ms > 0) pause(run.stop, std::chrono::milliseconds(e.wait_ms));
  }
  c.ok({{"count", events.size()}, {"events", std::move(outcomes)}});
}

}  // namespace pelora::server
