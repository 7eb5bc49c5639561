// Endpoints that work only through the DevTools connection: scripts,
// navigation, cookies, element HTML, targets, child frames, and the page's
// own click, drag, text and scroll input.
//
// Selectors and texts from the request are embedded into the scripts as JSON
// string literals (which are valid JavaScript string literals), never pasted
// between quotes: whatever a request holds, it stays data and cannot change
// the script around it.
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/server/api.h"

namespace pelora::server {

using namespace std::chrono_literals;

namespace {

std::string jsString(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

std::string elementHTML(std::string_view selector) {
  return "document.querySelector(" + jsString(selector) + ")?.outerHTML || null";
}

// The DevTools client, or a 503 reply and null.
cdp::Client* needCDP(apiCall& c) {
  auto* cdp = c.api.getCDP(c.stop);
  if (!cdp) c.fail(http::status::service_unavailable, "cdp not available");
  return cdp;
}

// Decodes the body into the given string fields; a 400 reply and false on failure.
bool readTexts(apiCall& c,
               std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  fieldReader r = c.body();
  for (auto [key, out] : fields) r.text(key, out);
  if (r.good()) return true;
  c.badJSON();
  return false;
}

void serverError(apiCall& c, const base::Error& e) {
  c.fail(http::status::internal_server_error, e.message());
}

}  // namespace

void apiEval(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  std::string script;
  if (!readTexts(c, {{"script", &script}})) return;
  auto v = cdp->Evaluate(c.within(30s), script);
  if (!v) return serverError(c, v.error());
  c.ok({{"result", std::move(*v)}});
}

asio::awaitable<void> apiEvalAsync(apiCall& c, cdp::Client& cdp) {
  std::string script;
  if (!readTexts(c, {{"script", &script}})) co_return;
  const cdp::Context ctx = c.within(30s);
  auto v =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(base::Result<json::value>)>(
          [&](auto handler) {
            auto home = asio::get_associated_executor(handler);
            cdp.EvaluateAsync(ctx, script,
                              [home, h = std::move(handler)](base::Result<json::value> r) mutable {
                                asio::post(home, [h = std::move(h), r = std::move(r)]() mutable {
                                  std::move(h)(std::move(r));
                                });
                              });
          },
          asio::use_awaitable);
  if (!v) co_return serverError(c, v.error());
  c.ok({{"result", std::move(*v)}});
}

void apiNavigate(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  std::string url;
  if (!readTexts(c, {{"url", &url}})) return;
  auto r = cdp->Send(c.within(30s), "Page.navigate", {{"url", url}});
  if (!r) return serverError(c, r.error());
  c.ok({{"url", url}});
}

void apiCookies(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  auto cookies = cdp->GetCookies(c.within(10s));
  if (!cookies) return serverError(c, cookies.error());
  json::array list;
  for (auto& ck : *cookies) list.emplace_back(std::move(ck));
  const size_t n = list.size();
  c.ok({{"cookies", std::move(list)}, {"count", n}});
}

void apiDom(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  std::string selector = c.ex.QueryParam("selector");
  if (selector.empty() && c.req().method() == http::verb::post) {
    // A body that cannot be read leaves the default.
    if (auto o = decodeBody(c.req().body())) {
      std::string fromBody;
      if (fieldReader(*o).text("selector", &fromBody).good()) selector = fromBody;
    }
  }
  if (selector.empty()) selector = "body";
  auto v = cdp->Evaluate(c.within(10s), elementHTML(selector));
  if (!v) return serverError(c, v.error());
  c.ok({{"selector", selector}, {"html", std::move(*v)}});
}

void apiTargets(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  // Bounded like any DevTools call: a browser that never answers the list
  // must not hold the request.
  auto targets = cdp->DiscoverTargets(c.within(10s));
  if (!targets) return serverError(c, targets.error());
  json::array list;
  for (const auto& t : *targets) {
    list.emplace_back(
        json::object{{"id", t.id}, {"type", t.type}, {"title", t.title}, {"url", t.url}});
  }
  const size_t n = list.size();
  c.ok({{"targets", std::move(list)}, {"count", n}});
}

void apiIframeEval(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  std::string frame, script;
  if (!readTexts(c, {{"iframe", &frame}, {"script", &script}})) return;
  auto v = cdp->EvalInFrame(c.within(30s), frame, script);
  if (!v) return serverError(c, v.error());
  c.ok({{"result", std::move(*v)}});
}

void apiIframeDom(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  std::string frame, selector;
  if (!readTexts(c, {{"iframe", &frame}, {"selector", &selector}})) return;
  if (selector.empty()) selector = "body";
  auto v = cdp->EvalInFrame(c.within(15s), frame, elementHTML(selector));
  if (!v) return serverError(c, v.error());
  c.ok({{"selector", selector}, {"html", std::move(*v)}});
}

void apiIframeClick(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  std::string frame, selector;
  if (!readTexts(c, {{"iframe", &frame}, {"selector", &selector}})) return;
  // No default selector: an empty one makes the page throw, and that error
  // is the reply.
  const std::string script = "var el=document.querySelector(" + jsString(selector) +
                             "); if(el){el.click(); 'clicked'} else {'not found'}";
  auto v = cdp->EvalInFrame(c.within(15s), frame, script);
  if (!v) return serverError(c, v.error());
  c.ok({{"selector", selector}, {"result", std::move(*v)}});
}

void apiIframeType(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  std::string frame, selector, text;
  if (!readTexts(c, {{"iframe", &frame}, {"selector", &selector}, {"text", &text}})) return;
  if (textTooLong(c, text)) return;
  const std::string script =
      "(function() {\n"
      "  var el = document.querySelector(" +
      jsString(selector) +
      ");\n"
      "  if (!el) return 'element not found';\n"
      "  var text = " +
      jsString(text) +
      ";\n"
      "  el.focus();\n"
      "  el.value = text;\n"
      "  el.dispatchEvent(new Event('input', {bubbles: true}));\n"
      "  el.dispatchEvent(new Event('change', {bubbles: true}));\n"
      "  return 'typed: ' + text;\n"
      "})()";
  auto v = cdp->EvalInFrame(c.within(15s), frame, script);
  if (!v) return serverError(c, v.error());
  c.ok({{"selector", selector}, {"text", text}, {"result", std::move(*v)}});
}

void apiCDPDrag(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int steps = 0;
  if (!c.body()
           .num("x1", &x1)
           .num("y1", &y1)
           .num("x2", &x2)
           .num("y2", &y2)
           .integer("steps", &steps)
           .good()) {
    return c.badJSON();
  }
  if (steps < 1) steps = 25;
  if (tooManySteps(c, steps)) return;
  base::Logf("[api] CDP drag from ({:.0f},{:.0f}) to ({:.0f},{:.0f}) in {} steps", x1, y1, x2, y2,
             steps);
  if (auto s = cdp->DispatchMouseDrag(c.within(30s), steps, x1, y1, x2, y2); !s) {
    return serverError(c, s.error());
  }
  c.ok({{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"steps", steps}, {"method", "cdp"}});
}

void apiCDPClick(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  double x = 0, y = 0;
  if (!c.body().num("x", &x).num("y", &y).good()) return c.badJSON();
  if (auto s = cdp->DispatchClick(c.within(10s), x, y); !s) return serverError(c, s.error());
  c.ok({{"x", x}, {"y", y}, {"method", "cdp"}});
}

void apiCDPType(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  std::string text;
  if (!readTexts(c, {{"text", &text}})) return;
  if (textTooLong(c, text)) return;
  // One insertion: the browser takes the whole text at once, and the wait
  // for it ends with the request.
  auto r = cdp->Send(c.within(10s), "Input.insertText", {{"text", text}});
  if (!r) return serverError(c, r.error());
  c.ok({{"text", text}, {"method", "cdp"}});
}

void apiScroll(apiCall& c) {
  auto* cdp = needCDP(c);
  if (!cdp) return;
  int dx = 0, dy = 0;
  if (!c.body().integer("dx", &dx).integer("dy", &dy).good()) return c.badJSON();
  auto v =
      cdp->Evaluate(c.within(10s), fmt::format("window.scrollBy({}, {}); document.title", dx, dy));
  if (!v) return serverError(c, v.error());
  c.ok({{"dx", dx}, {"dy", dy}});
}

}  // namespace pelora::server
