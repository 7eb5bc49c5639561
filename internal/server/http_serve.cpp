// The HTTP/1.1 listener: accepts connections, reads requests one after the
// other on each (keep-alive), hands each to handleHTTP and writes its reply.
// Each connection runs as one coroutine on its own strand.
//
// Nothing costly happens before the token: a request's header is read first
// (within a deadline, with a size cap), its route and token are checked, and
// only then is its body read, up to a limit for that route. A refused
// request is answered without reading the rest and the connection closed.
// Connections are capped, and those that have not yet passed a token check
// (or, for WebSockets, a hello) are capped apart: beyond that cap the oldest
// of them is closed, so an idle crowd cannot keep a real viewer out. Polls,
// event streams and WebSocket sessions have no time limit once running.
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/base/encoding.h"
#include "internal/base/filelimit.h"
#include "internal/base/format.h"
#include "internal/server/internal.h"

namespace pelora::server {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Headers of real browsers and agents fit easily; more is refused with 431.
constexpr uint32_t kHeaderBytes = 32 * 1024;
// Descriptors kept free for the process's own files, displays and children.
constexpr size_t kReservedFiles = 64;

bool temporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::connection_reset || ec == e::interrupted ||
         ec == e::try_again || ec == e::would_block;
}

// The largest body each route takes. Polls carry queued input, clipboard
// texts among it; one /input message is one client message; API bodies are
// small JSON objects; other routes take no body.
uint64_t bodyLimit(routeKind r) {
  switch (r) {
    case routeKind::poll:
      return 8 * 1024 * 1024;
    case routeKind::input:
      return 64 * 1024;
    case routeKind::api:
      return 1024 * 1024;
    default:
      return 16 * 1024;
  }
}

// API errors are JSON objects, viewer route errors plain text.
std::string_view tooLarge(routeKind r) {
  return r == routeKind::api ? R"({"error":"request body too large"})" : "request body too large";
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::body_limit;
}

// Writes a short refusal and says the connection ends after it.
asio::awaitable<void> refuse(beast::tcp_stream& stream, Response& res,
                             std::chrono::milliseconds limit) {
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(limit);
  co_await http::async_write(stream, res, as_tuple(use_awaitable));
}

// After a refusal the client may still be sending the body we did not read.
// Closing at once would reset the connection, and a reset can make the
// client lose our answer; so our side is shut, and what still arrives is
// read into a small scratch buffer and dropped, for a short while at most.
asio::awaitable<void> drainAfterRefusal(beast::tcp_stream& stream) {
  constexpr auto kLinger = std::chrono::seconds(2);
  constexpr size_t kMaxDrain = 8 * 1024 * 1024;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLinger);
  char scratch[16 * 1024];
  for (size_t drained = 0; drained < kMaxDrain;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple(use_awaitable));
    if (ec) break;
    drained += n;
  }
}

std::string peerOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

routeKind routeOf(std::string_view path) {
  if (path.find("/api/") != std::string_view::npos) return routeKind::api;
  if (path.ends_with("/ws")) return routeKind::ws;
  if (path.ends_with("/stream")) return routeKind::stream;
  if (path.ends_with("/input")) return routeKind::input;
  if (path.ends_with("/poll")) return routeKind::poll;
  if (path.ends_with("/state")) return routeKind::state;
  return routeKind::page;
}

void Server::SetLimits(const Limits& l) { impl_->limits = l; }

void Server::Impl::requestStarted() {
  std::lock_guard lock(activeMu);
  active++;
}

void Server::Impl::requestEnded() {
  {
    std::lock_guard lock(activeMu);
    active--;
  }
  activeCv.notify_all();
}

bool Server::Impl::admit(const std::shared_ptr<connSlot>& slot) {
  std::shared_ptr<connSlot> evicted;
  {
    std::lock_guard lock(connMu);
    size_t cap = limits.maxConns;
    if (cap == 0) {
      size_t files = base::FileLimit();
      cap = files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;
    }
    if (conns >= cap) return false;
    conns++;
    slot->pos = unproven.insert(unproven.end(), slot);
    slot->listed = true;
    if (unproven.size() > std::max<size_t>(1, limits.maxUnproven)) {
      evicted = unproven.front();
      unproven.pop_front();
      evicted->listed = false;
    }
  }
  if (evicted) {
    asio::post(evicted->ex, [evicted] {
      if (evicted->closer) evicted->closer();
    });
  }
  return true;
}

void Server::Impl::prove(connSlot& slot) {
  std::lock_guard lock(connMu);
  slot.proven = true;
  if (slot.listed) {
    unproven.erase(slot.pos);
    slot.listed = false;
  }
}

void Server::Impl::release(connSlot& slot) {
  std::lock_guard lock(connMu);
  conns--;
  if (slot.listed) {
    unproven.erase(slot.pos);
    slot.listed = false;
  }
}

void Server::Impl::tokenRejected(std::string_view peer, std::string_view where) {
  auto suppressed = rejectLog.Allow();
  if (!suppressed) return;
  if (*suppressed > 0) {
    base::Logf("[pelora] invalid token from {} on {} ({} more refused since the last report)", peer,
               base::Quote(where), *suppressed);
  } else {
    base::Logf("[pelora] invalid token from {} on {}", peer, base::Quote(where));
  }
}

asio::awaitable<void> Server::Impl::accept() {
  for (;;) {
    auto result =
        co_await (acceptor->async_accept(asio::make_strand(ioc), as_tuple(use_awaitable)) ||
                  shutdownLatch->async_receive(as_tuple(use_awaitable)));
    if (result.index() == 1 || stopping) break;
    auto [ec, sock] = std::move(std::get<0>(result));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (temporaryAcceptError(ec)) {
        asio::steady_timer t(ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(as_tuple(use_awaitable));
        continue;
      }
      if (on_fatal) on_fatal(base::Error(ec.message()));
      break;
    }
    auto slot = std::make_shared<connSlot>();
    slot->ex = sock.get_executor();
    if (!admit(slot)) {
      // Full: the newcomer is closed at once rather than left waiting.
      boost::system::error_code ignored;
      sock.close(ignored);
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveConn(std::move(sock), std::move(slot)), asio::detached);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

namespace {

using Parser = http::request_parser<http::string_body>;

// What one phase of a request tells the connection's loop.
enum class next { go, end, refused };

// Counts a request as running (an orderly stop waits for it) until end(),
// which the connection calls after the reply and an upgrading handler calls
// through Exchange::hijack.
class runningRequest {
 public:
  explicit runningRequest(Server::Impl& s) : s_(s) { s_.requestStarted(); }
  ~runningRequest() { end(); }
  runningRequest(const runningRequest&) = delete;
  runningRequest& operator=(const runningRequest&) = delete;
  void end() {
    if (counted_) {
      counted_ = false;
      s_.requestEnded();
    }
  }

 private:
  Server::Impl& s_;
  bool counted_ = true;
};

asio::awaitable<void> refuseWith(Server::Impl& s, beast::tcp_stream& stream, http::status status,
                                 std::string_view text) {
  Response res{status, 11};
  SetTextError(res, status, text);
  co_await refuse(stream, res, s.limits.write);
}

// The idle state of a keep-alive connection: waits for the next request's
// first bytes (those already buffered count); an orderly stop ends it.
asio::awaitable<bool> awaitNext(Server::Impl& s, beast::tcp_stream& stream,
                                beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return true;
  stream.expires_after(s.limits.idle);
  auto got = co_await (stream.async_read_some(buffer.prepare(4096), as_tuple(use_awaitable)) ||
                       s.shutdownLatch->async_receive(as_tuple(use_awaitable)));
  if (got.index() == 1) co_return false;
  auto [ec, n] = std::get<0>(got);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Reads one request's header within the header deadline and size cap; one
// too large or malformed is answered here.
asio::awaitable<next> readHeader(Server::Impl& s, beast::tcp_stream& stream,
                                 beast::flat_buffer& buffer, Parser& parser) {
  stream.expires_after(s.limits.header);
  parser.header_limit(kHeaderBytes);
  // The body's limit depends on the route, which the header tells: until
  // then the parser must not judge a declared length by its default.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto got = co_await (http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable)) ||
                       s.shutdownLatch->async_receive(as_tuple(use_awaitable)));
  if (got.index() == 1) co_return next::end;
  auto [ec, n] = std::get<0>(got);
  if (!ec) co_return next::go;
  if (ec == http::error::header_limit) {
    co_await refuseWith(s, stream, http::status::request_header_fields_too_large,
                        "request header too large");
    co_return next::refused;
  }
  if (isParseError(ec)) {
    co_await refuseWith(s, stream, http::status::bad_request, "malformed request");
    co_return next::refused;
  }
  co_return next::end;
}

// Fills the exchange's decoded path and raw query from the request target.
void splitTarget(Exchange& ex) {
  std::string_view target = ex.req.target();
  auto q = target.find('?');
  if (q != std::string_view::npos) ex.query = std::string(target.substr(q + 1));
  // Only the path's percent escapes are decoded ('+' stays a plus here).
  ex.path = base::PercentDecode(target.substr(0, q), false);
  // Absolute-form targets ("http://host/path") carry the path after the host.
  if (ex.path.rfind("http://", 0) == 0 || ex.path.rfind("https://", 0) == 0) {
    auto slash = ex.path.find('/', ex.path.find("//") + 2);
    ex.path = slash == std::string::npos ? "/" : ex.path.substr(slash);
  }
}

// Which token rule a request follows, by its route.
enum class guard {
  // Nothing behind it needs the token: the viewer page and its files,
  // /api/status, and preflights (which carry no credentials by design).
  open,
  // The WebSocket upgrade: a wrong token refuses it; the hello that follows
  // must carry the right one.
  hello,
  // Everything else: the request itself must carry the right token.
  token,
};

guard guardOf(routeKind route, const Exchange& ex) {
  switch (route) {
    case routeKind::api: {
      std::string_view api = std::string_view(ex.path).substr(ex.path.find("/api/"));
      return ex.req.method() == http::verb::options || api == "/api/status" ? guard::open
                                                                            : guard::token;
    }
    case routeKind::ws:
      return guard::hello;
    case routeKind::page:
      return guard::open;
    default:
      return guard::token;
  }
}

// Route and token before the body: a refused request costs its header.
asio::awaitable<next> checkToken(Server::Impl& s, Exchange& ex, routeKind route) {
  const guard g = guardOf(route, ex);
  if (g == guard::open) co_return next::go;
  if (g == guard::hello ? ex.token.Wrong() : !ex.token.Passes()) {
    s.tokenRejected(ex.peer, ex.path);
    SetJSON(ex.res, http::status::unauthorized, R"({"error":"invalid token"})");
    co_await refuse(ex.stream, ex.res, s.limits.write);
    co_return next::refused;
  }
  if (g == guard::token) s.prove(*ex.slot);
  co_return next::go;
}

// Reads the body, up to the route's limit and within the body deadline.
asio::awaitable<next> readBody(Server::Impl& s, Exchange& ex, Parser& parser, routeKind route) {
  const uint64_t limit = bodyLimit(route);
  if (parser.content_length() && *parser.content_length() > limit) {
    SetTextError(ex.res, http::status::payload_too_large, tooLarge(route));
    co_await refuse(ex.stream, ex.res, s.limits.write);
    co_return next::refused;
  }
  if (parser.is_done()) co_return next::go;
  if (beast::iequals(ex.req[http::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ex.stream.expires_after(s.limits.write);
    auto [wec, wn] =
        co_await asio::async_write(ex.stream, asio::buffer(kContinue), as_tuple(use_awaitable));
    if (wec) co_return next::end;
  }
  parser.body_limit(limit);
  ex.stream.expires_after(s.limits.body);
  auto body = co_await (http::async_read(ex.stream, ex.buffer, parser, as_tuple(use_awaitable)) ||
                        s.shutdownLatch->async_receive(as_tuple(use_awaitable)));
  if (body.index() == 1) co_return next::end;
  auto [ec, n] = std::get<0>(body);
  if (!ec) co_return next::go;
  if (ec == http::error::body_limit) {
    SetTextError(ex.res, http::status::payload_too_large, tooLarge(route));
  } else if (isParseError(ec)) {
    SetTextError(ex.res, http::status::bad_request, "malformed request");
  } else {
    co_return next::end;
  }
  co_await refuse(ex.stream, ex.res, s.limits.write);
  co_return next::refused;
}

// Runs the request's handler and writes its reply; false when the
// connection ends after it (taken over, not kept alive, the write failed).
asio::awaitable<bool> answer(Server::Impl& s, Exchange& ex) {
  // Handlers run without a deadline of their own (polls wait, streams and
  // WebSockets last); each write below sets one.
  ex.stream.expires_never();
  try {
    co_await s.handleHTTP(ex);
  } catch (const std::exception& e) {
    // A fault in one handler ends that request only.
    base::Logf("http: handler for {}: {}", base::Quote(ex.path), e.what());
    if (!ex.taken) SetTextError(ex.res, http::status::internal_server_error, "internal error");
  }
  // A handler that took the connection has closed it.
  if (ex.taken) co_return false;
  const bool keep = ex.req.keep_alive() && !s.stopping;
  ex.res.keep_alive(keep);
  ex.res.prepare_payload();
  ex.stream.expires_after(s.limits.write);
  auto [wec, wn] = co_await http::async_write(ex.stream, ex.res, as_tuple(use_awaitable));
  co_return !wec && keep;
}

}  // namespace

asio::awaitable<void> Server::Impl::serveConn(tcp::socket sock, std::shared_ptr<connSlot> slot) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  const std::string peer = peerOf(stream.socket());
  slot->closer = [&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  };
  next last = next::end;  // refused: answered with a refusal, drained before closing
  for (bool first = true;; first = false) {
    if (!first && !co_await awaitNext(*this, stream, buffer)) break;
    Parser parser;
    last = co_await readHeader(*this, stream, buffer, parser);
    if (last != next::go) break;

    runningRequest running(*this);
    auto& head = parser.get();
    Exchange ex{head,
                stream,
                buffer,
                {},
                {},
                Response{},
                false,
                [&running] { running.end(); },
                slot,
                peer,
                TokenCheck(cfg.AuthToken)};
    ex.res.version(head.version());
    splitTarget(ex);
    ex.token.SeeRequest(head, ex.query);
    const routeKind route = routeOf(ex.path);
    if (route == routeKind::api) SetAPIHeaders(ex.res);

    last = co_await checkToken(*this, ex, route);
    if (last == next::go) last = co_await readBody(*this, ex, parser, route);
    if (last == next::go && !co_await answer(*this, ex)) last = next::end;
    if (last != next::go) break;
  }
  if (last == next::refused && !stopping) co_await drainAfterRefusal(stream);
  slot->closer = nullptr;
  release(*slot);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

base::Status Server::Serve(std::intptr_t listen_fd, bool ipv6, int threads,
                           std::function<void(const base::Error&)> on_fatal) {
  Impl& s = *impl_;
  s.on_fatal = std::move(on_fatal);
  s.shutdownLatch = std::make_unique<Impl::Latch>(s.ioc.get_executor(), 0);
  boost::system::error_code ec;
  s.acceptor.emplace(s.ioc);
  s.acceptor->assign(ipv6 ? tcp::v6() : tcp::v4(),
                     static_cast<tcp::acceptor::native_handle_type>(listen_fd), ec);
  if (ec) return base::Fail(ec.message());
  asio::co_spawn(s.ioc, s.accept(), asio::detached);
  for (int i = 0; i < std::max(1, threads); i++) {
    s.threads.emplace_back([&s] {
      auto guard = asio::make_work_guard(s.ioc);
      s.ioc.run();
    });
  }
  return {};
}

void Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (s.threads.empty()) return;
  s.stopping = true;
  if (s.shutdownLatch) s.shutdownLatch->close();
  {
    std::unique_lock lock(s.activeMu);
    s.activeCv.wait_for(lock, limit, [&] { return s.active <= 0; });
  }
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.workers.join();
  s.inputPool.join();
}

}  // namespace pelora::server
