// Connection side of the DevTools client: target discovery, the WebSocket to
// the page, request/reply matching and reconnection.
//
// All socket work runs on the Client's own I/O thread (one io_context, one
// thread, so handlers never run concurrently and Conn needs no lock of its
// own). Callers only touch `mu`-guarded state; they hand frames to the I/O
// thread with post(), and a per-connection write queue keeps frames whole and
// in order.
//
// Every protocol call is a Call in `pending` until exactly one of these ends
// it, all on the I/O thread: its reply, a failed write, its timer (the
// caller's deadline or the response limit, whichever is first) or its stop
// token. Whoever takes it out of `pending` completes it; the others find it
// gone. Blocking calls wait for that completion; nothing else parks a thread.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/host_port.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/cdp/cdp.h"
#include "internal/httpcall/httpcall.h"

namespace pelora::cdp {
namespace {

namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
// Evaluations may return whole documents; the browser is a trusted peer, but
// a bound keeps a runaway reply from taking all memory.
constexpr size_t kMaxMessage = 256u << 20;
// The target list: a reader's usual bound, far above any browser's list.
constexpr size_t kMaxTargetList = 8u << 20;

// One protocol call in flight. Its timer and stop callback are made and
// dropped on the I/O thread only.
struct Call {
  std::string method;
  Client::Done done;
  std::optional<asio::steady_timer> timer;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

// One WebSocket connection to a page target. Touched only on the I/O thread.
struct Conn {
  explicit Conn(asio::io_context& ioc) : ws(ioc) {}
  struct Item {
    std::string frame;
    int64_t id;
  };
  websocket::stream<beast::tcp_stream> ws;
  std::deque<Item> queue;
  bool writing = false;
  bool closed = false;
};

base::Result<std::vector<TargetInfo>> parseTargets(std::string_view body) {
  auto v = base::ParseJSON(body);
  if (!v) return base::Fail(v.error());
  if (!v->is_array()) {
    return base::Fail(
        base::Errorf("cannot read a target list from a JSON {}", base::JSONKindName(*v)));
  }
  std::vector<TargetInfo> out;
  for (const auto& e : v->get_array()) {
    TargetInfo t;
    if (e.is_null()) {
      out.push_back(std::move(t));
      continue;
    }
    if (!e.is_object()) {
      return base::Fail(base::Errorf("cannot read a target from a JSON {}", base::JSONKindName(e)));
    }
    const auto& o = e.get_object();
    for (auto [key, field] : {std::pair{"id", &t.id},
                              {"type", &t.type},
                              {"title", &t.title},
                              {"url", &t.url},
                              {"webSocketDebuggerUrl", &t.web_socket_debugger_url}}) {
      if (auto st = base::ReadString(o, key, field, "targetInfo"); !st)
        return base::Fail(st.error());
    }
    out.push_back(std::move(t));
  }
  return out;
}

json::value* findFold(json::object& o, std::string_view key) {
  return const_cast<json::value*>(base::FindFold(o, key));
}

// Runs op on its coroutine thread without letting an exception or a
// cancellation-triggered throw escape into the I/O thread.
template <class T>
asio::awaitable<base::Result<T>> guarded(asio::awaitable<base::Result<T>> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    co_return base::Fail(std::string(e.what()));
  }
}

}  // namespace

struct Client::Impl {
  Impl(std::string_view address, Options o)
      : opt(o), addr(address), http_base("http://" + std::string(address)) {
    io = std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          base::Logf("[cdp] internal error: {}", e.what());
        }
      }
    });
  }

  ~Impl() {
    work.reset();
    ioc.stop();
    io.join();
    // Sockets and coroutine frames die with ioc, whose destructor releases
    // every handler that never ran.
  }

  // Runs op on the I/O thread and waits for it, for ctx's deadline or for
  // ctx's stop. On an early end op is cancelled and left to finish on its
  // own: it holds nothing of the caller's.
  template <class T>
  base::Result<T> run(asio::awaitable<base::Result<T>> op, const Context& ctx) {
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    struct State {
      std::mutex m;
      std::condition_variable_any cv;
      std::optional<base::Result<T>> r;
    };
    auto s = std::make_shared<State>();
    auto sig = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ioc, guarded<T>(std::move(op)),
                   asio::bind_cancellation_slot(
                       sig->slot(), [s, sig](std::exception_ptr ep, base::Result<T> r) {
                         std::lock_guard lk(s->m);
                         if (ep) r = base::Fail(std::string("cdp: internal error"));
                         s->r.emplace(std::move(r));
                         s->cv.notify_all();
                       }));
    std::unique_lock lk(s->m);
    auto ready = [&] { return s->r.has_value(); };
    bool done = ctx.deadline == Clock::time_point::max()
                    ? s->cv.wait(lk, ctx.stop, ready)
                    : s->cv.wait_until(lk, ctx.stop, ctx.deadline, ready);
    if (done) {
      // A socket limit set to the same deadline may fire just before the
      // wait wakes; the caller's deadline is still the reason.
      if (!*s->r) {
        if (auto st = ctx.Err(); !st) return base::Fail(st.error());
      }
      return std::move(*s->r);
    }
    lk.unlock();
    asio::post(ioc, [sig] { sig->emit(asio::cancellation_type::terminal); });
    return base::Fail(ctx.stop.stop_requested() ? kErrCanceled : kErrDeadlineExceeded);
  }

  asio::awaitable<base::Result<std::vector<TargetInfo>>> discover(Clock::time_point deadline);
  asio::awaitable<base::Result<std::shared_ptr<Conn>>> dial(std::string url);
  asio::awaitable<base::Status> connect();
  asio::awaitable<void> readLoop(std::shared_ptr<Conn> c);
  asio::awaitable<void> reconnect();
  asio::awaitable<void> writeLoop(std::shared_ptr<Conn> c);
  void enqueue(const std::shared_ptr<Conn>& c, Conn::Item item);
  void start(std::shared_ptr<Conn> c, int64_t id, std::string frame, const Context& ctx,
             Clock::time_point limit);
  std::shared_ptr<Call> take(int64_t id);
  void end(int64_t id, base::Result<json::value> r);
  void deliver(std::string_view frame);
  void closeLocked();

  const Options opt;
  const std::string addr;
  const std::string http_base;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      ioc.get_executor()};
  std::thread io;

  std::mutex mu;  // guards conn and pending
  std::shared_ptr<Conn> conn;
  std::unordered_map<int64_t, std::shared_ptr<Call>> pending;
  std::atomic<int64_t> next_id{0};
};

asio::awaitable<base::Result<std::vector<TargetInfo>>> Client::Impl::discover(
    Clock::time_point deadline) {
  const std::string url = http_base + "/json";
  // Named, not temporaries: the GCC 12 co_await rule (README, Layout).
  httpcall::Request req;
  req.url = url;
  const httpcall::Limits limits{
      .maxBody = kMaxTargetList, .maxHeader = 8 * 1024, .lookUpNames = true};
  auto reply = co_await httpcall::Exchange(req, limits, deadline);
  if (!reply) co_return base::Fail(base::Wrapf(reply.error(), "get {}", url));
  co_return parseTargets(reply->body);
}

asio::awaitable<base::Result<std::shared_ptr<Conn>>> Client::Impl::dial(std::string url) {
  if (!url.starts_with("ws://")) {
    co_return base::Fail(std::string("unsupported WebSocket address scheme"));
  }
  auto u = base::SplitURL(url, "ws");
  if (!u) co_return base::Fail(u.error());

  tcp::resolver resolver(ioc);
  auto [rec, endpoints] = co_await resolver.async_resolve(u->hp.host, u->hp.port, kAwait);
  if (rec) co_return base::Fail(rec.message());
  auto c = std::make_shared<Conn>(ioc);
  auto& stream = beast::get_lowest_layer(c->ws);
  stream.expires_after(opt.dial_limit);
  auto [cec, ep] = co_await stream.async_connect(endpoints, kAwait);
  if (cec) co_return base::Fail(cec.message());
  auto [hec] = co_await c->ws.async_handshake(u->authority, u->target, kAwait);
  if (hec) co_return base::Fail(hec.message());
  stream.expires_never();
  c->ws.read_message_max(kMaxMessage);
  c->ws.text(true);
  co_return c;
}

asio::awaitable<base::Status> Client::Impl::connect() {
  auto targets = co_await discover(Clock::now() + opt.dial_limit);
  if (!targets) co_return base::Fail(base::Wrapf(targets.error(), "cdp: discover targets"));
  const TargetInfo* page = nullptr;
  for (const auto& t : *targets) {
    if (t.type == "page") {
      page = &t;
      break;
    }
  }
  if (!page) co_return base::Fail(std::string("cdp: no page target found"));
  auto c = co_await dial(page->web_socket_debugger_url);
  if (!c) {
    co_return base::Fail(base::Wrapf(c.error(), "cdp: dial {}", page->web_socket_debugger_url));
  }
  {
    std::lock_guard lk(mu);
    conn = *c;
  }
  asio::co_spawn(ioc, readLoop(*c), asio::detached);
  // Title and URL come from the page: quoted, so that no page can forge log lines.
  base::Logf("[cdp] connected to Chrome page target: {} ({})", base::Quote(page->title),
             base::Quote(page->url));
  co_return base::Status{};
}

asio::awaitable<void> Client::Impl::readLoop(std::shared_ptr<Conn> c) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(buf, kAwait);
    if (ec) {
      base::Logf("[cdp] read error: {}, reconnecting...", ec.message());
      break;
    }
    deliver(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
    buf.consume(buf.size());
  }
  co_await reconnect();
}

void Client::Impl::closeLocked() {
  if (!conn) return;
  conn->closed = true;
  boost::system::error_code ignored;
  beast::get_lowest_layer(conn->ws).socket().close(ignored);
}

asio::awaitable<void> Client::Impl::reconnect() {
  {
    std::lock_guard lk(mu);
    closeLocked();
  }
  asio::steady_timer timer(ioc);
  for (int i = 1; i <= opt.reconnect_attempts; i++) {
    timer.expires_after(opt.reconnect_pause);
    co_await timer.async_wait(kAwait);
    base::Logf("[cdp] reconnect attempt {}...", i);
    if (co_await connect()) co_return;
  }
  // Broken for good: conn stays the closed connection, so every later call
  // fails at once in the writer.
  base::Logf("[cdp] failed to reconnect after {} attempts", opt.reconnect_attempts);
}

std::shared_ptr<Call> Client::Impl::take(int64_t id) {
  std::lock_guard lk(mu);
  auto it = pending.find(id);
  if (it == pending.end()) return nullptr;
  auto call = std::move(it->second);
  pending.erase(it);
  return call;
}

void Client::Impl::end(int64_t id, base::Result<json::value> r) {
  auto call = take(id);
  if (!call) return;  // ended already
  call->timer.reset();
  call->on_stop.reset();
  call->done(std::move(r));
}

// On the I/O thread: arms the call's limits, then queues its frame.
void Client::Impl::start(std::shared_ptr<Conn> c, int64_t id, std::string frame, const Context& ctx,
                         Clock::time_point limit) {
  {
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Call& call = *it->second;
    const bool deadline_first = ctx.deadline <= limit;
    call.timer.emplace(ioc, std::min(ctx.deadline, limit));
    call.timer->async_wait([this, id, deadline_first](boost::system::error_code ec) {
      if (ec) return;  // the call ended first
      end(id, deadline_first ? base::Fail(kErrDeadlineExceeded)
                             : base::Fail(std::string("cdp: timeout waiting for response")));
    });
    if (ctx.stop.stop_possible()) {
      // Runs on the thread that requests the stop (here, at once, when that
      // happened already): hand the end to the I/O thread.
      call.on_stop.emplace(ctx.stop, [this, id] {
        asio::post(ioc, [this, id] { end(id, base::Fail(kErrCanceled)); });
      });
    }
  }
  enqueue(c, Conn::Item{std::move(frame), id});
}

void Client::Impl::enqueue(const std::shared_ptr<Conn>& c, Conn::Item item) {
  if (c->closed) {
    end(item.id, base::Fail(base::Wrapf(base::Error("connection closed"), "cdp: write")));
    return;
  }
  c->queue.push_back(std::move(item));
  if (!c->writing) {
    c->writing = true;
    asio::co_spawn(ioc, writeLoop(c), asio::detached);
  }
}

asio::awaitable<void> Client::Impl::writeLoop(std::shared_ptr<Conn> c) {
  while (!c->queue.empty()) {
    Conn::Item item = std::move(c->queue.front());
    c->queue.pop_front();
    if (c->closed) {
      end(item.id, base::Fail(base::Wrapf(base::Error("connection closed"), "cdp: write")));
      continue;
    }
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(item.frame), kAwait);
    if (ec) end(item.id, base::Fail(base::Wrapf(base::Error(ec.message()), "cdp: write")));
  }
  c->writing = false;
}

void Client::Impl::deliver(std::string_view frame) {
  boost::system::error_code ec;
  json::value v = json::parse(frame, ec);
  if (ec || !v.is_object()) return;
  json::object& o = v.get_object();
  int64_t id = 0;
  if (!base::ReadInt(o, "id", INT64_MIN, INT64_MAX, &id) || id == 0) return;  // events, junk
  bool failed = false;
  int64_t code = 0;
  std::string message;
  if (const json::value* e = base::FindFold(o, "error"); e && !e->is_null()) {
    if (!e->is_object()) return;
    if (!base::ReadInt(e->get_object(), "code", INT64_MIN, INT64_MAX, &code) ||
        !base::ReadString(e->get_object(), "message", &message)) {
      return;
    }
    failed = true;
  }
  std::string method;
  {
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return;  // ended already: deadline, stop or limit
    method = it->second->method;
  }
  if (failed) {
    end(id, base::Fail(base::Errorf("cdp: {}: {} (code {})", method, message, code)));
    return;
  }
  json::value result;
  if (json::value* r = findFold(o, "result")) result = std::move(*r);
  end(id, std::move(result));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(std::string_view addr, Options opt,
                                                  std::stop_token stop) {
  auto impl = std::make_unique<Impl>(addr, opt);
  const Context ctx{Clock::time_point::max(), stop};
  base::Error last("cdp: no connect attempt made");
  for (int i = 1; i <= opt.connect_attempts; i++) {
    auto st = impl->run(impl->connect(), ctx);
    if (st) return std::unique_ptr<Client>(new Client(std::move(impl)));
    if (st.error().Is(kErrCanceled)) return base::Fail(st.error());
    last = st.error();
    base::Logf("[cdp] connect attempt {} failed: {}, retrying in {}...", i, last,
               base::FormatDuration(opt.connect_pause));
    if (!ctx.Sleep(opt.connect_pause)) return base::Fail(kErrCanceled);
  }
  return base::Fail(base::Wrapf(last, "cdp: failed after {} retries", opt.connect_attempts));
}

base::Result<std::unique_ptr<Client>> Client::Dial(std::string_view addr, Options opt,
                                                   std::stop_token stop) {
  auto impl = std::make_unique<Impl>(addr, opt);
  auto st = impl->run(impl->connect(), Context{Clock::time_point::max(), stop});
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

base::Result<std::vector<TargetInfo>> Client::DiscoverTargets(const Context& ctx) {
  return impl_->run(impl_->discover(ctx.deadline), ctx);
}

void Client::SendAsync(const Context& ctx, std::string_view method, const json::object& params,
                       Done done) {
  Impl& d = *impl_;
  const int64_t id = ++d.next_id;
  // A call whose context has already ended is not sent at all: its caller
  // could never see the answer.
  if (auto st = ctx.Err(); !st) return done(base::Fail(st.error()));
  const auto limit = Clock::now() + d.opt.response_limit;
  base::JsonWriter w;
  w.BeginObject().Key("id").Int(id).Key("method").String(method);
  if (!params.empty()) w.Key("params").Value(params);
  w.EndObject();

  std::unique_lock lk(d.mu);
  if (!d.conn) {
    lk.unlock();
    return done(base::Fail(std::string("cdp: not connected")));
  }
  auto call = std::make_shared<Call>();
  call->method = std::string(method);
  call->done = std::move(done);
  d.pending.emplace(id, std::move(call));
  // Posted under mu, so frames reach the writer in id order.
  asio::post(d.ioc, [&d, c = d.conn, id, frame = w.Take(), ctx, limit]() mutable {
    d.start(std::move(c), id, std::move(frame), ctx, limit);
  });
}

base::Result<json::value> Client::Send(const Context& ctx, std::string_view method,
                                       const json::object& params) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<base::Result<json::value>> r;
  };
  auto s = std::make_shared<State>();
  SendAsync(ctx, method, params, [s](base::Result<json::value> r) {
    std::lock_guard lk(s->m);
    s->r.emplace(std::move(r));
    s->cv.notify_all();
  });
  // Every call ends by its reply, its deadline, its stop or the response
  // limit, all watched on the I/O thread.
  std::unique_lock lk(s->m);
  s->cv.wait(lk, [&] { return s->r.has_value(); });
  return std::move(*s->r);
}

}  // namespace pelora::cdp
