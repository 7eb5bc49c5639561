#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <condition_variable>

#include "internal/base/encoding.h"
#include "internal/demo/demo.h"
#include "internal/server/api.h"
#include "internal/server/desktop.h"
#include "internal/server/http_session.h"
#include "internal/server/internal.h"

namespace pelora::server {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

// ---- helpers ----

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Exchange::QueryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = part.find('=');
    std::string key = base::PercentDecode(part.substr(0, eq), true);
    if (key == name) {
      return eq == std::string_view::npos ? std::string()
                                          : base::PercentDecode(part.substr(eq + 1), true);
    }
  }
  return {};
}

void SetTextError(Response& res, http::status status, std::string_view text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
}

void SetAPIHeaders(Response& res) {
  res.set(http::field::content_type, "application/json");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type, X-Pelora-Token");
}

void SetJSON(Response& res, http::status status, std::string body, std::string_view content_type) {
  res.result(status);
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
}

void Backends::Close() {
  if (capturer) (void)capturer->Close();
  if (injector) (void)injector->Close();
  if (clip) (void)clip->Close();
}

// ---- Server ----

Server::Impl::Impl(std::string relay, config::Config c)
    : cfg(std::move(c)), picker(relay::parseMode(cfg.Mode)), relayURL(std::move(relay)) {
  api = newAPIState(cfg.CDPAddr);
}

// Runs after Shutdown (when serving started). I/O objects of ioc go before
// it: its destruction frees the services they unregister from. The HTTP
// session holds channels of ioc; coroutine frames that still share it let
// it go while ioc destroys them, when its services are still there.
Server::Impl::~Impl() {
  api.reset();
  setCurrentHTTP(nullptr);
  shutdownLatch.reset();
}

Server::Server(std::string relayURL, config::Config cfg)
    : impl_(std::make_unique<Impl>(std::move(relayURL), std::move(cfg))) {
  impl_->self = this;
}

Server::~Server() {
  if (!impl_->threads.empty()) Shutdown(std::chrono::milliseconds(0));
}

void Server::SetRelayURL(std::string url) {
  std::lock_guard lock(impl_->mu);
  impl_->relayURL = std::move(url);
}

std::string Server::RelayURL() const {
  std::lock_guard lock(impl_->mu);
  return impl_->relayURL;
}

const config::Config& Server::Config() const { return impl_->cfg; }

namespace {

// The desktop's clipboard is one for the whole process. On X11 a selection
// is owned by the manager that wrote it and is lost when that manager
// closes, so a per-session manager would take a viewer's copied text away
// when the viewer leaves. Sessions share one manager; their Close does not
// close it.
class SharedClipboard final : public clipboard::Manager {
 public:
  explicit SharedClipboard(std::shared_ptr<clipboard::Manager> m) : m_(std::move(m)) {}
  std::string Name() const override { return m_->Name(); }
  base::Result<std::string> Read(clipboard::Selection s) override { return m_->Read(s); }
  base::Status Write(std::string_view t, clipboard::Selection s) override {
    return m_->Write(t, s);
  }
  base::Status Close() override { return {}; }

 private:
  std::shared_ptr<clipboard::Manager> m_;
};

std::shared_ptr<clipboard::Manager> sharedNativeClipboard() {
  static std::mutex mu;
  static std::shared_ptr<clipboard::Manager> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto m = clipboard::NewNative();
    if (!m) return nullptr;  // tried again by the next session
    shared = std::move(*m);
  }
  return std::make_shared<SharedClipboard>(shared);
}

}  // namespace

base::Result<Backends> Server::Impl::newBackends(bool announce) {
  Backends b;
  if (cfg.Demo) {
    if (announce) logf("backend: demo (forced)");
    b.capturer = demo::NewCapturer();
    b.injector = demo::NewInjector();
    b.clip = demo::NewManager();
    return b;
  }
  auto c = capture::NewNative();
  if (!c) return base::Fail(base::Errorf("capture: {}", c.error().message()));
  b.capturer = std::move(*c);
  auto i = input::NewNative();
  if (!i) {
    b.Close();
    return base::Fail(base::Errorf("input: {}", i.error().message()));
  }
  b.injector = std::move(*i);
  b.clip = sharedNativeClipboard();
  if (!b.clip) {
    b.Close();
    return base::Fail("clipboard: not available");
  }
  return b;
}

Server::Impl::Selections Server::Impl::readSelections(clipboard::Manager& clip) {
  std::lock_guard lock(selMu);
  const auto now = std::chrono::steady_clock::now();
  if (selRead && now - selAt < kSelectionsShared) return *selRead;
  selRead.emplace(clip.Read(clipboard::Selection::kClipboard),
                  clip.Read(clipboard::Selection::kPrimary));
  selAt = now;
  return *selRead;
}

std::shared_ptr<Desktop> Server::Impl::desktop() {
  std::lock_guard lock(deskMu);
  auto d = desk.lock();
  if (!d) {
    d = std::make_shared<Desktop>(*this);
    desk = d;
  }
  return d;
}

std::shared_ptr<HTTPSession> Server::Impl::currentHTTP() {
  std::lock_guard lock(httpMu);
  if (httpSess && httpSess->Ended()) return nullptr;
  return httpSess;
}

void Server::Impl::setCurrentHTTP(std::shared_ptr<HTTPSession> s) {
  std::lock_guard lock(httpMu);
  httpSess = std::move(s);
}

// ---- dispatch ----

asio::awaitable<void> Server::Impl::handleHTTP(Exchange& ex) {
  switch (routeOf(ex.path)) {
    case routeKind::api:
      co_await handleAPI(ex);
      break;
    case routeKind::ws:
      co_await handleWS(ex);
      break;
    case routeKind::stream:
      co_await handleStream(ex);
      break;
    case routeKind::input:
      co_await handleInput(ex);
      break;
    case routeKind::poll:
      co_await handlePoll(ex);
      break;
    case routeKind::state:
      co_await handleState(ex);
      break;
    case routeKind::page:
      handleStatic(ex);
      break;
  }
}

void Server::Impl::handleStatic(Exchange& ex) {
  // The last element of the path decides, so the page works under any prefix.
  std::string_view p = ex.path;
  std::string name;
  if (p.empty()) {
    name = ".";
  } else {
    std::string_view t = p;
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (t.empty()) {
      name = "/";
    } else {
      auto slash = t.rfind('/');
      name = std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
    }
  }
  if (name == "." || name == "/" || ex.path == "/") name = "index.html";

  auto& res = ex.res;
  // The page's own address carries the token: it must not leak to other
  // sites as a Referer.
  res.set("Referrer-Policy", "no-referrer");
  if (name.ends_with(".html")) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
  } else if (name.ends_with(".js")) {
    res.set(http::field::content_type, "application/javascript; charset=utf-8");
  } else if (name.ends_with(".css")) {
    res.set(http::field::content_type, "text/css; charset=utf-8");
  }
  if (const Asset* a = FindAsset(name)) {
    res.result(http::status::ok);
    res.body() = std::string(a->data);
    return;
  }
  // Every unknown path shows the viewer page.
  const Asset* index = FindAsset("index.html");
  if (!index) {
    SetTextError(res, http::status::not_found, "404 page not found");
    return;
  }
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.result(http::status::ok);
  res.body() = std::string(index->data);
}

}  // namespace pelora::server
