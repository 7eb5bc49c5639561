// The automation API's entry: prefix cut, CORS, preflight, the endpoint
// table, the API state with its lazy DevTools connection, the reply
// formats, and the two endpoints that need no input backend (status and
// screenshot).
#include <climits>

#include <boost/json/parser.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/compress/compress.h"
#include "internal/server/api.h"

namespace pelora::server {

namespace {

std::mutex optionsMu;  // guards the two seams below
cdp::Options cdpOptions;
std::chrono::milliseconds batchTimeLimit = kMaxBatchTime;

// The error body: {"error": msg} with only what JSON requires escaped.
std::string errorBody(std::string_view msg) {
  std::string out = R"({"error":)";
  base::AppendJSONString(out, msg, base::JSONEscape::kPlain);
  out += "}";
  return out;
}

struct route {
  std::string_view path;
  apiHandler handler;
};

constexpr route kRoutes[] = {
    {"/api/status", apiStatus},
    {"/api/click", apiClick},
    {"/api/type", apiType},
    {"/api/scroll", apiScroll},
    {"/api/screenshot", apiScreenshot},
    {"/api/eval", apiEval},
    {"/api/navigate", apiNavigate},
    {"/api/cookies", apiCookies},
    {"/api/dom", apiDom},
    {"/api/targets", apiTargets},
    {"/api/iframe/eval", apiIframeEval},
    {"/api/iframe/dom", apiIframeDom},
    {"/api/iframe/click", apiIframeClick},
    {"/api/iframe/type", apiIframeType},
    {"/api/drag", apiDrag},
    {"/api/cdp/drag", apiCDPDrag},
    {"/api/cdp/click", apiCDPClick},
    {"/api/cdp/type", apiCDPType},
    {"/api/mouse/move", apiMouseMove},
    {"/api/mouse/down", apiMouseDown},
    {"/api/mouse/up", apiMouseUp},
    {"/api/mouse/click", apiMouseClick},
    {"/api/mouse/double", apiMouseDouble},
    {"/api/mouse/right", apiMouseRight},
    {"/api/mouse/middle", apiMouseMiddle},
    {"/api/mouse/wheel", apiMouseWheel},
    {"/api/mouse/drag", apiMouseDrag},
    {"/api/mouse/position", apiMousePosition},
    {"/api/key/down", apiKeyDown},
    {"/api/key/up", apiKeyUp},
    {"/api/key/press", apiKeyPress},
    {"/api/key/type", apiKeyType},
    {"/api/key/combo", apiKeyCombo},
    {"/api/input/batch", apiInputBatch},
};

// What the client watch and the endpoint share. Touched by the watch's
// completion handler and the request coroutine only, both on the
// connection's strand; the stop source may also fire from a shutdown.
struct clientWatch {
  bool done = false;  // the endpoint returned: the socket is no longer ours to touch
  bool gone = false;  // the client closed its side while the endpoint ran
  std::stop_source stop;
};

// Waits for the client's socket to become readable while the endpoint runs.
// End of stream (or a reset) means the client went away: the endpoint's
// DevTools calls and pauses end. Readable bytes are a pipelined request: the
// client is still there, and the watch ends.
void watchClient(tcp::socket& sock, std::shared_ptr<clientWatch> w) {
  sock.async_wait(tcp::socket::wait_read, [&sock, w](boost::system::error_code ec) {
    if (w->done || ec) return;
    // A peek that must not block: nothing else uses the socket meanwhile.
    char b;
    boost::system::error_code rec, ignored;
    sock.non_blocking(true, ignored);
    size_t n = sock.receive(asio::buffer(&b, 1), tcp::socket::message_peek, rec);
    sock.non_blocking(false, ignored);
    if (!rec && n > 0) return;
    if (rec == asio::error::would_block || rec == asio::error::try_again ||
        rec == asio::error::interrupted) {
      watchClient(sock, std::move(w));  // woken without news
      return;
    }
    w->gone = true;
    w->stop.request_stop();
  });
}

}  // namespace

void SetAPICDPOptions(const cdp::Options& opt) {
  std::lock_guard l(optionsMu);
  cdpOptions = opt;
}

void SetAPIBatchTimeLimit(std::chrono::milliseconds d) {
  std::lock_guard l(optionsMu);
  batchTimeLimit = d;
}

// ---- blockingPool ----

void blockingPool::post(std::move_only_function<void()> f) {
  {
    std::unique_lock l(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(f));
      if (queue_.size() > idle_ && threads_.size() < max_) {
        threads_.emplace_back([this] { run(); });
      } else {
        cv_.notify_one();
      }
      return;
    }
  }
  f();
}

void blockingPool::run() {
  std::unique_lock l(mu_);
  for (;;) {
    idle_++;
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    idle_--;
    if (queue_.empty()) return;  // stopping, nothing left
    auto f = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    f();
    l.lock();
  }
}

void blockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

// ---- apiState ----

apiState::apiState(std::string addr, cdp::Options opt, std::chrono::milliseconds limit)
    : cdpAddr(std::move(addr)), cdpOpt(opt), batchLimit(limit) {
  if (auto c = capture::NewNative()) {
    capturer = std::move(*c);
  } else {
    base::Logf("[api] capturer init failed: {} (screenshot disabled)", c.error());
  }
  if (auto i = input::NewNative()) {
    injector = std::move(*i);
  } else {
    base::Logf("[api] injector init failed: {} (desktop input disabled)", i.error());
  }
  if (cdpAddr.empty()) return;
  base::Logf("[api] connecting to CDP at {} ...", cdpAddr);
  auto c = cdp::Client::New(cdpAddr, cdpOpt, shutdown.get_token());
  if (!c) {
    base::Logf("[api] CDP connect failed: {}", c.error());
  } else {
    std::lock_guard l(cdpMu);
    publish(std::move(*c));
    base::Logf("[api] CDP connected!");
  }
  if (!currentCDP()) connector = std::thread([this] { connectLoop(); });
}

apiState::~apiState() {
  // Running endpoints see the stop at their next DevTools wait or pause;
  // once they are done nothing uses the backends any more.
  shutdown.request_stop();
  pool.join();
  if (connector.joinable()) connector.join();
  if (injector) (void)injector->Close();
  if (capturer) (void)capturer->Close();
}

cdp::Client* apiState::getCDP(std::stop_token stop) {
  if (auto* c = currentCDP()) return c;
  if (cdpAddr.empty()) return nullptr;
  initCDP(std::move(stop));
  return currentCDP();
}

void apiState::initCDP(std::stop_token stop) {
  std::unique_lock l(cdpMu);
  attempt(l, std::move(stop), false);
}

void apiState::publish(std::unique_ptr<cdp::Client> c) {
  cdpOwned = std::move(c);
  cdp.store(cdpOwned.get(), std::memory_order_release);
}

// Attempts run one at a time. A caller that finds one running waits for
// its outcome (for as long as its own stop allows) instead of queueing a
// second: a request never waits through more than one attempt, and no
// attempt outlives the request that made it. A failure hands the retries
// to the background connector.
base::Status apiState::attempt(std::unique_lock<std::mutex>& l, std::stop_token stop,
                               bool background) {
  if (connecting) {
    cdpCv.wait(l, stop, [&] { return !connecting; });
    return {};
  }
  if (currentCDP()) return {};
  connecting = true;
  l.unlock();
  if (!background) base::Logf("[api] lazy CDP connect to {} ...", cdpAddr);
  auto c = cdp::Client::Dial(cdpAddr, cdpOpt, stop);
  l.lock();
  connecting = false;
  cdpCv.notify_all();  // waiters go on once l is released, with the outcome below
  if (!c) {
    if (!background) {
      base::Logf("[api] CDP connect failed: {}", c.error());
      retryWanted = true;
    }
    return base::Fail(c.error());
  }
  publish(std::move(*c));
  base::Logf("[api] CDP connected to {}{}", cdpAddr, background ? " in the background" : "");
  return {};
}

// The background connector: after a failed attempt, up to
// cdpOpt.connect_attempts further attempts, cdpOpt.connect_pause apart,
// until a client is published or the server stops.
void apiState::connectLoop() {
  auto stop = shutdown.get_token();
  std::unique_lock l(cdpMu);
  for (;;) {
    cdpCv.wait(l, stop, [&] { return retryWanted || currentCDP(); });
    if (stop.stop_requested() || currentCDP()) return;
    retryWanted = false;
    base::Status last;
    for (int i = 1; i <= cdpOpt.connect_attempts; i++) {
      if (cdpCv.wait_for(l, stop, cdpOpt.connect_pause, [&] { return currentCDP() != nullptr; }) ||
          stop.stop_requested()) {
        return;
      }
      if (auto st = attempt(l, stop, true); !st) last = st;
      if (currentCDP()) return;
    }
    if (stop.stop_requested()) return;
    base::Logf("[api] CDP background connect gave up after {} attempts: {}",
               cdpOpt.connect_attempts, last ? base::Error("no attempt of its own") : last.error());
  }
}

std::shared_ptr<apiState> newAPIState(const std::string& cdpAddr) {
  cdp::Options opt;
  std::chrono::milliseconds limit;
  {
    std::lock_guard l(optionsMu);
    opt = cdpOptions;
    limit = batchTimeLimit;
  }
  return std::make_shared<apiState>(cdpAddr, opt, limit);
}

// ---- replies and bodies ----

void apiCall::ok(json::object o) {
  o["ok"] = true;
  SetJSON(res, http::status::ok, base::WriteSorted(o));
}

void apiCall::fail(http::status status, std::string_view msg) {
  SetTextError(res, status, errorBody(msg));
}

std::string textLimitError(std::string_view text) {
  if (text.size() <= kTextLimit) return "";
  return fmt::format("text too long: {} bytes (at most {})", text.size(), kTextLimit);
}

bool textTooLong(apiCall& c, std::string_view text) {
  auto msg = textLimitError(text);
  if (msg.empty()) return false;
  c.fail(http::status::payload_too_large, msg);
  return true;
}

std::string stepsLimitError(int steps) {
  if (steps <= kMaxDragSteps) return "";
  return fmt::format("steps {} above the limit of {}", steps, kMaxDragSteps);
}

bool tooManySteps(apiCall& c, int steps) {
  auto msg = stepsLimitError(steps);
  if (msg.empty()) return false;
  c.fail(http::status::bad_request, msg);
  return true;
}

base::Result<json::object> decodeBody(std::string_view body) {
  json::parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);  // stops after the first value
  if (ec) return base::Fail("invalid json");
  json::value v = p.release();
  if (v.is_null()) return json::object();
  if (!v.is_object()) return base::Fail("invalid json");
  return std::move(v.get_object());
}

fieldReader& fieldReader::num(std::string_view key, double* out) {
  good_ = good_ && base::ReadDouble(*o_, key, out).has_value();
  return *this;
}

fieldReader& fieldReader::integer(std::string_view key, int* out) {
  good_ = good_ && base::ReadIntAs(*o_, key, INT_MIN, INT_MAX, out).has_value();
  return *this;
}

fieldReader& fieldReader::integer64(std::string_view key, int64_t* out) {
  good_ = good_ && base::ReadInt(*o_, key, INT64_MIN, INT64_MAX, out).has_value();
  return *this;
}

fieldReader& fieldReader::text(std::string_view key, std::string* out) {
  good_ = good_ && base::ReadString(*o_, key, out).has_value();
  return *this;
}

fieldReader& fieldReader::texts(std::string_view key, std::vector<std::string>* out) {
  if (!good_) return *this;
  const json::value* v = base::FindFold(*o_, key);
  if (!v || v->is_null()) return *this;
  if (!v->is_array()) {
    good_ = false;
    return *this;
  }
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.emplace_back(e.get_string());
    } else {
      good_ = false;
      return *this;
    }
  }
  *out = std::move(list);
  return *this;
}

apiHandler findAPIHandler(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.path == path) return r.handler;
  }
  return nullptr;
}

// ---- entry ----

asio::awaitable<void> Server::Impl::handleAPI(Exchange& ex) {
  // Under a tunnel path code the API sits below a prefix: cut it.
  const std::string path = ex.path.substr(ex.path.find("/api/"));
  auto& res = ex.res;
  SetAPIHeaders(res);
  if (ex.req.method() == http::verb::options) {
    res.result(http::status::ok);
    co_return;
  }
  // The token was checked with the header, before the body (serveConn).
  apiHandler handler = findAPIHandler(path);
  if (!handler) {
    SetTextError(res, http::status::not_found, errorBody("unknown api endpoint"));
    co_return;
  }

  auto watch = std::make_shared<clientWatch>();
  std::stop_callback onShutdown(api->shutdown.get_token(), [watch] { watch->stop.request_stop(); });
  tcp::socket& sock = ex.stream.socket();
  watchClient(sock, watch);
  apiCall call{*api, ex, res, watch->stop.get_token()};
  cdp::Client* connected = api->cdp.load(std::memory_order_acquire);
  if (handler == apiEval && connected != nullptr) {
    co_await apiEvalAsync(call, *connected);
  } else {
    co_await offload(api->pool, [&] { handler(call); });
  }
  watch->done = true;
  boost::system::error_code ignored;
  sock.cancel(ignored);
  // The path is the client's: quoted, so that it cannot forge log lines.
  if (watch->gone) base::Logf("[api] {}: client went away before the reply", base::Quote(path));
}

// ---- status and screenshot ----

void apiStatus(apiCall& c) {
  // A status says what is there: it never waits for a connection attempt.
  const bool cdp = c.api.currentCDP() != nullptr;
  c.ok({{"capture", c.api.capturer != nullptr},
        {"cdp", cdp},
        {"injector", c.api.injector != nullptr}});
}

void apiScreenshot(apiCall& c) {
  if (!c.api.capturer) return c.fail(http::status::service_unavailable, "capturer not available");
  std::lock_guard l(c.api.captureMu);  // the image lives until the next capture
  auto img = c.api.capturer->Capture();
  if (!img) return c.fail(http::status::internal_server_error, "capture: " + img.error().message());
  auto png = compress::EncodePNG(**img);
  if (!png) {
    base::Logf("[api] screenshot encode: {}", png.error());
    return c.fail(http::status::internal_server_error, "encode: " + png.error().message());
  }
  c.res.result(http::status::ok);
  c.res.set(http::field::content_type, "image/png");
  c.res.body().assign(reinterpret_cast<const char*>(png->data()), png->size());
}

}  // namespace pelora::server
