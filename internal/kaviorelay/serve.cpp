// The relay's network side: listeners, the HTTP exchange, the control
// WebSocket and the three coroutines of every tunnel connection (reader,
// single writer, keeper). Every connection runs on one serving thread's
// context (each context has exactly one thread, so no strands); a tunnel
// connection's coroutines are the only ones that touch its WebSocket, and
// others reach it through its Outbox. Visitors' exchanges (visitor.cpp)
// send through that Outbox and get their replies from the reader through
// the tunnel's pending replies.
#include <algorithm>
#include <array>
#include <stdexcept>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/allocator.h"
#include "internal/base/duration.h"
#include "internal/base/host_port.h"
#include "internal/base/offload.h"
#include "internal/base/text.h"
#include "internal/kaviorelay/direct.h"
#include "internal/kaviorelay/forwarding.h"
#include "internal/kaviorelay/http_reply.h"
#include "internal/kaviorelay/internal.h"
#include "internal/kaviorelay/socket_ends.h"
#include "internal/kaviorelay/visitor.h"
#include "internal/wslink/wslink.h"

namespace pelora::kaviorelay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kHeaderTimeout = 10s;        // a request's header must arrive within this
constexpr auto kKeepAliveIdle = 30s;        // a kept-alive connection's next one within this
constexpr auto kTLSHandshakeTimeout = 10s;  //
constexpr auto kCloseTimeout = 5s;          // the peer's answer to our close frame
// Bytes the tunnel's writer leaves queued in its link before it waits for
// the socket: room for small messages to gather into one write while the
// socket is busy, and the bound on what a stalled client holds in the relay.
constexpr size_t kLinkQueueBytes = 256 * 1024;
constexpr size_t kMaxHeaderBytes = 16 * 1024;

const std::string kPingText = [] {
  std::string s;
  wire::Encode(s, wire::Ping{});
  return s;
}();

Reply tooMany() {
  Reply r = ErrorReply(429, "too many failed authentications from this address; retry later");
  r.headers.push_back({"Retry-After", "60"});
  return r;
}

Reply text(int status, std::string body) {
  return Reply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// ---- one tunnel connection ----

// Checks the direct addresses of the tunnel's latest p2p_info report once
// `delay` has passed (at most one round per direct_check_interval, so that
// a client cannot make the relay open connection after connection); a
// newer report (or a withdrawal) during the checks makes their result moot.
asio::awaitable<void> checkDirect(Relay::Impl& r, std::shared_ptr<Tunnel> tp,
                                  Clock::duration delay) {
  if (delay > Clock::duration::zero()) {
    asio::steady_timer wait(co_await asio::this_coro::executor, delay);
    co_await wait.async_wait(as_tuple(use_awaitable));
  }
  if (tp->Ended()) co_return;
  uint64_t report = 0;
  std::vector<std::pair<std::string, std::string>> candidates;
  tp->Update([&](ClientState& s) {
    s.direct_check_due = false;
    s.direct_checked_at = Clock::now();
    report = s.p2p_report;
    candidates = s.direct_candidates;
  });
  for (const auto& [type, base] : candidates) {
    bool ok = co_await Reachable(base);
    if (tp->Ended()) co_return;
    bool current = false;
    tp->Update([&](ClientState& s) {
      if (s.p2p_report != report) return;
      current = true;
      if (ok) (type == "upnp" ? s.direct_v4 : s.direct_v6) = base;
    });
    if (!current) co_return;
    if (ok) {
      r.logf("tunnel {}: direct address {} reached; visitors go there", tp->identity().Key(), base);
    } else {
      r.logf("tunnel {}: direct address {} not reached from here; relaying", tp->identity().Key(),
             base);
    }
  }
}

// A p2p_info report: what the client says is kept; the addresses the relay
// will send visitors to are only those that can be the client's (direct.h)
// and that the relay reaches itself. Until then, and without them, it
// relays. Reports that come faster than one round of checks per interval
// wait for the next round, which checks the latest.
void takeDirect(Relay::Impl& r, const std::shared_ptr<Tunnel>& tp, const wire::P2pInfo& p,
                const asio::any_io_executor& ex) {
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& u : p.urls) {
    if (auto base = AcceptableDirect(u, tp->identity().client_ip)) {
      candidates.emplace_back(u.type, *base);
    } else {
      r.logf("tunnel {}: direct address {} ({}) refused: not one this client can have",
             tp->identity().Key(), u.url, u.type);
    }
  }
  bool start = false;
  Clock::duration delay{};
  tp->Update([&](ClientState& s) {
    s.p2p = p;
    s.direct_v4.clear();
    s.direct_v6.clear();
    ++s.p2p_report;
    s.direct_candidates = std::move(candidates);
    if (s.direct_candidates.empty() || s.direct_check_due) return;
    start = s.direct_check_due = true;
    if (s.direct_checked_at) {
      delay = *s.direct_checked_at + r.opts.direct_check_interval - Clock::now();
    }
  });
  if (start) asio::co_spawn(ex, checkDirect(r, tp, delay), asio::detached);
}

// What the client sent on its tunnel. Messages that are not messages are
// ignored without a word; what a client says only ever changes its own
// tunnel's record and the replies and streams of its own visitors. A reply
// waits here only while its visitor's queue is full, and at most the
// pending replies' room wait: then that visitor is cut and the reader goes
// on. Stream messages never wait: a stream whose visitor does not keep up
// is cut instead.
asio::awaitable<void> handleText(Relay::Impl& r, const std::shared_ptr<Tunnel>& tp,
                                 std::string_view text) {
  Tunnel& t = *tp;
  auto m = wire::DecodeFromClient(text);
  if (!m) co_return;
  if (auto reply = AsReply(*m)) {
    Delivery d = co_await t.pending().Deliver(reply->first, std::move(reply->second), text.size());
    if (d == Delivery::kCut) {
      r.logf("request {} for tunnel {}: the visitor did not take the reply for {}, cut",
             reply->first, t.identity().Key(), base::FormatDuration(kPendingRoomWait));
    }
    co_return;
  }
  if (auto* tr = std::get_if<wire::TcpRegister>(&*m)) {
    t.Update([&](ClientState& s) { s.tcp_services = tr->services; });
    // Placement and the exclusive ports' listeners belong to the acceptor strand.
    // A named function object: the GCC 12 co_await rule (README, Layout).
    auto place = [&r, tp, services = tr->services] { return r.registerTcp(tp, services); };
    wire::TcpRegistered placed = co_await base::offloadTo(*r.acceptorStrand, std::move(place));
    std::string out;
    wire::Encode(out, placed);
    t.outbox().PushControl(std::move(out));
    co_return;
  }
  auto stream = [&](const std::string& id) { return t.streams().Find(id); };
  auto ex = co_await asio::this_coro::executor;
  std::visit(wire::Overloaded{
                 [&](const wire::ClientInfo& ci) {
                   t.Update([&](ClientState& s) {
                     s.local_host = ci.local_host;
                     s.local_port = ci.local_port;
                     // Capped at 1 GiB: the credit arithmetic must never overflow.
                     s.stream_window = std::clamp<int64_t>(ci.stream_window, 0, int64_t{1} << 30);
                     s.binary_bodies = ci.binary_bodies;
                     s.request_body_window =
                         std::clamp<int64_t>(ci.request_body_window, 0, kMaxRequestBodyWindow);
                   });
                 },
                 [&](const wire::P2pInfo& p) { takeDirect(r, tp, p, ex); },
                 [&](const wire::TcpOpened& o) {
                   if (auto p = stream(o.stream_id)) p->Opened();
                 },
                 [&](const wire::TcpClose& c) {
                   if (auto p = stream(c.stream_id)) p->Closed();
                 },
                 [&](const wire::WsClose& c) {
                   if (auto p = stream(c.stream_id)) p->Refused(c.reason);
                 },
                 [&](const wire::TcpAck& a) {
                   auto p = stream(a.stream_id);
                   if (p && p->kind() == StreamPipe::Kind::kTcp) p->Ack(a.bytes);
                   // Ids name a stream or a request, never both: else a
                   // request body's acknowledgement.
                   if (!p) t.pending().Ack(a.stream_id, a.bytes);
                 },
                 [&](wire::WsData& d) {
                   // Only text and binary messages, and only data that decoded.
                   if ((d.msg_type != 1 && d.msg_type != 2) || !d.base64_ok) return;
                   auto p = stream(d.stream_id);
                   if (!p || p->kind() != StreamPipe::Kind::kWebSocket) return;
                   if (!p->Push({d.msg_type, std::move(d.data)})) {
                     r.logf("stream {} of tunnel {}: the visitor's WebSocket did not keep up, cut",
                            d.stream_id, t.identity().Key());
                   }
                 },
                 // pong: the traffic itself is what counts.
                 [](const auto&) {},
             },
             *m);
}

// A binary frame: TCP bytes for one of the tunnel's streams, or (when the
// client sends binary bodies) the next body slice of a visitor's reply. The
// stream or the reply takes the message as it is. Malformed frames, frames
// of ids that are not open and empty payloads are dropped. Like a
// response_chunk, a body slice waits for room in its reply at most the
// pending replies' room wait.
// The message is moved from.
asio::awaitable<void> handleFrame(Relay::Impl& r, const std::shared_ptr<Tunnel>& tp,
                                  std::string& message) {
  Tunnel& t = *tp;
  auto f = wire::ParseFrame(message);
  if (!f || f->payload.empty()) co_return;
  const size_t skip = static_cast<size_t>(f->payload.data() - message.data());
  if (auto p = t.streams().Find(f->stream_id)) {
    if (p->kind() != StreamPipe::Kind::kTcp) co_return;
    if (!p->Push({0, std::move(message), skip})) {
      r.logf("stream {} of tunnel {}: the visitor did not keep up, cut", p->id(),
             t.identity().Key());
    }
    co_return;
  }
  if (!t.BinaryBodies()) co_return;
  const std::string id(f->stream_id);
  const size_t cost = message.size();
  ReplyMessage slice = BodySlice{std::move(message), skip};
  Delivery d = co_await t.pending().Deliver(id, std::move(slice), cost);
  if (d == Delivery::kCut) {
    r.logf("request {} for tunnel {}: the visitor did not take the reply for {}, cut", id,
           t.identity().Key(), base::FormatDuration(kPendingRoomWait));
  }
}

asio::awaitable<void> readLoop(Relay::Impl& r, wslink::Link& link,
                               const std::shared_ptr<Tunnel>& t) {
  for (;;) {
    auto ec = co_await link.Read();
    if (ec) {
      if (ec == wslink::Error::kTooBig) {
        r.logf("tunnel {}: message above {} bytes, closed with {}", t->identity().Key(),
               wire::kMaxMessageBytes, wire::kCloseTooBig);
      }
      co_return;
    }
    t->Touch();
    if (link.Text()) {
      // Read in place (valid until the next Read).
      const std::string_view text = link.Message();  // named: the GCC 12 co_await rule
      co_await handleText(r, t, text);
    } else {
      // A stream's frame moves on to its visitor in its own string. By
      // reference: the GCC 12 co_await rule (README, Layout).
      std::string message = link.TakeMessage();
      co_await handleFrame(r, t, message);
    }
  }
}

// Waits up to kCloseTimeout; what ends the wait early is the reader seeing
// the client's answer to our close frame (which ends the connection's
// coroutines).
asio::awaitable<void> closeWait() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kCloseTimeout);
  co_await timer.async_wait(as_tuple(use_awaitable));
}

// The writer. What the socket does not take at once waits in the link; past
// kLinkQueueBytes the writer waits for the socket, so back-pressure reaches
// the outbox (and the visitors behind it) as before.
asio::awaitable<void> writeLoop(wslink::Link& link, Tunnel& t) {
  for (;;) {
    auto item = co_await t.outbox().Next();
    if (!item) co_return;
    if (item->kind == Outbox::Item::kClose) {
      link.Close(item->code, item->data);
      co_await closeWait();
      co_return;
    }
    link.Send(item->kind == Outbox::Item::kBinary, item->data);
    if (link.Queued() > kLinkQueueBytes) {
      if (co_await link.WaitQueuedBelow(kLinkQueueBytes / 2)) co_return;
    }
  }
}

// The relay's own ping, and the silence limit. A ping goes out only when
// nothing came from the client for a ping interval: its job is to draw
// traffic from a quiet client before the silence limit, and a client that
// pings on its own (every 25 s) needs none. Never ends by itself (that would
// end the connection before the close frame is out): it waits to be
// cancelled when the reader or the writer ends.
asio::awaitable<void> keepLoop(Relay::Impl& r, Tunnel& t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto lastPing = Clock::now();
  bool closing = false;
  for (;;) {
    auto now = Clock::now();
    auto nextPing = std::max(t.LastInbound(), lastPing) + r.opts.ping_interval;
    auto silentAt = t.LastInbound() + r.opts.silence_limit;
    if (!closing && now >= silentAt) {
      r.logf("tunnel {}: nothing received for {}, closing with {}", t.identity().Key(),
             base::FormatDuration(r.opts.silence_limit), wire::kCloseHeartbeat);
      t.outbox().Close(wire::kCloseHeartbeat, "heartbeat timeout");
      closing = true;
    }
    if (!closing && now >= nextPing) {
      t.outbox().PushControl(kPingText);
      lastPing = now;
      nextPing = now + r.opts.ping_interval;
    }
    timer.expires_at(closing ? now + 24h : std::min(nextPing, silentAt));
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// Reads (and drops) until the client's answer to our close frame, or any
// error.
asio::awaitable<void> readUntilClosed(wslink::Link& link) {
  for (;;) {
    // Not in the loop condition: the GCC 12 co_await rule (README, Layout).
    auto ec = co_await link.Read();
    if (ec) co_return;
  }
}

// Closes a tunnel connection that may not begin: the close frame, the
// client's answer (or kCloseTimeout), and the end of the link.
asio::awaitable<void> closeAtOnce(wslink::Link& link, uint16_t code, std::string_view reason) {
  link.Close(code, reason);
  co_await (readUntilClosed(link) || closeWait());
  co_await (link.Finish() || closeWait());
}

asio::awaitable<void> runTunnel(Relay::Impl& r, wslink::Link& link, std::shared_ptr<Tunnel> t,
                                wire::Connected hello) {
  r.tunnelStarted();
  struct Ended {
    Relay::Impl& r;
    ~Ended() { r.tunnelEnded(); }
  } ended{r};
  const TunnelIdentity& id = t->identity();
  auto claim = r.registry.Take(t);
  if (claim.outcome == Registry::Outcome::kOccupied) {
    r.logf("tunnel {} is held by another client; the newcomer from {} stands by", id.Key(),
           id.client_ip);
    co_await closeAtOnce(link, wire::kCloseOccupied, "tunnel occupied by another connection");
    co_return;
  }
  if (claim.previous) {
    r.logf("tunnel {}: replaced by a newer connection of its client", id.Key());
    claim.previous->outbox().Close(wire::kCloseReplaced,
                                   "replaced by a newer connection of this client");
  }
  std::string first;
  wire::Encode(first, hello);
  t->outbox().PushControl(std::move(first));
  // Checked after taking the registry slot: a shutdown that began before
  // cannot have seen this tunnel.
  if (r.stopping) t->outbox().Close(wire::kCloseGoingAway, "relay shutting down");
  r.logf("tunnel {} up for {} (client {})", id.Key(), id.client_ip, id.client_id);

  link.OnControl([tp = t.get()] { tp->Touch(); });
  try {
    co_await (readLoop(r, link, t) || writeLoop(link, *t) || keepLoop(r, *t));
  } catch (const std::exception& e) {
    base::Logf("[relay] tunnel {}: {}", id.Key(), e.what());
  }
  r.registry.Release(t.get());
  t->MarkEnded();
  t->outbox().Shutdown();
  t->pending().Shutdown();
  t->requests().Shutdown();
  t->streams().Shutdown();
  asio::post(*r.acceptorStrand, [&r, t] { r.releaseTcp(t.get()); });
  // An answer to the client's close frame may still be on its way out.
  co_await (link.Finish() || closeWait());
  r.logf("tunnel {} down", id.Key());
}

// Whether a free tunnel from ip takes over one this client holds now from
// the same address (a reconnect: it does not count as one more).
bool reconnectsFree(Relay::Impl& r, const TunnelIdentity& id, const std::string& ip) {
  auto held = r.registry.FindByCode(id.code);
  return held && held->identity().client_id == id.client_id &&
         base::SourceKey(held->identity().client_ip) == base::SourceKey(ip);
}

template <class Stream>
asio::awaitable<void> serveControl(Relay::Impl& r, Stream stream,
                                   http::request<http::empty_body> req, std::string ip,
                                   std::string host) {
  if (r.stopping) {
    co_await WriteReply(stream, req.version(), false, text(503, "relay shutting down"));
    co_return;
  }
  // The attempt takes its place in the address's bucket before the lookup
  // (so that concurrent guesses cannot slip past the count) and gives it
  // back unless the credentials were wrong. An address without places left
  // is still looked up: a right token gets in (others behind the same NAT
  // may have guessed), a wrong one gets 429.
  auto now = Clock::now();
  const bool counted = r.limiter.Take(ip, now);
  ControlQuery q = ParseControlQuery(req.target());
  Admission a = co_await base::offload(r.storePool, [&] { return r.admit(q, host, ip); });
  if (counted && !a.auth_failure) r.limiter.Refund(ip, now);
  if (a.status != 0) {
    if (a.auth_failure && !counted) {
      r.logRefusal("control handshake from {} refused: too many failed authentications", ip);
      co_await WriteReply(stream, req.version(), false, tooMany());
      co_return;
    }
    r.logRefusal("control handshake from {} refused ({}): {}", ip, a.status, a.reason);
    co_await WriteReply(stream, req.version(), false,
                        text(a.status, a.reason.substr(0, kMaxReasonBytes)));
    co_return;
  }
  struct FreePlace {
    Relay::Impl& r;
    std::string ip;
    bool held = false;
    ~FreePlace() {
      if (held) r.freeEnded(ip);
    }
  } place{r, ip};
  if (a.close_code == 0 && a.identity.kind == TunnelKind::kFree) {
    place.held = r.freeStarted(ip, reconnectsFree(r, a.identity, ip));
    if (!place.held) {
      a.close_code = wire::kCloseTryLater;
      a.reason = fmt::format(
          "too many free tunnels connected from this address (at most {} at once); close one "
          "or use a registered subdomain",
          r.opts.free_live_per_address);
    }
  }
  if (a.close_code != 0) r.logRefusal("tunnel from {} refused: {}", ip, a.reason);

  websocket::stream<Stream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = kCloseTimeout;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kavio-relay"); }));
  auto [ec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (ec) co_return;
  // Beast did the upgrade (it read nothing past the request); our own link
  // frames the connection from here on.
  wslink::Options lo{wslink::Role::kServer, wire::kMaxMessageBytes};
  std::shared_ptr<wslink::Link> link;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    link = wslink::Link::Plain(std::move(ws.next_layer()), lo);
  } else {
    link = wslink::Link::Tls(std::move(ws.next_layer()), lo);
  }
  if (a.close_code != 0) {
    co_await closeAtOnce(*link, a.close_code, a.reason);
    co_return;
  }
  auto t = std::make_shared<Tunnel>(a.identity, co_await asio::this_coro::executor,
                                    kOutboxBulkBytes, r.opts.tunnel_body_budget);
  co_await runTunnel(r, *link, std::move(t), std::move(a.connected));
}

asio::awaitable<Reply> handleRequest(Relay::Impl& r, Route route,
                                     const http::request<http::string_body>& req,
                                     const std::string& ip) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (route == Route::kAPI) {
    if (path != "/kavio-api/subdomain/register") {
      co_return ErrorReply(404, "no such API endpoint");
    }
    if (req.method() != http::verb::post) {
      Reply x = ErrorReply(405, "use POST");
      x.headers.push_back({"Allow", "POST"});
      co_return x;
    }
    // As for control handshakes: a place taken before the lookup, given
    // back unless the agent token was wrong.
    auto now = Clock::now();
    const bool counted = r.limiter.Take(ip, now);
    std::string auth(req[http::field::authorization]);
    bool failed = false;
    Reply x = co_await base::offload(
        r.storePool, [&] { return r.registerSubdomain(auth, req.body(), &failed); });
    if (counted && !failed) r.limiter.Refund(ip, now);
    if (failed) {
      r.logRefusal("registration from {} refused: unknown agent token", ip);
      if (!counted) co_return tooMany();
    }
    co_return x;
  }
  co_return text(426,
                 "this is the tunnel control endpoint: open a WebSocket with key or client_id\n");
}

// The context of the tunnel a visitor's request is for, when it is
// connected.
asio::io_context* visitorHome(Relay::Impl& r, Route route, const std::string& host,
                              std::string_view target) {
  std::shared_ptr<Tunnel> t;
  if (route == Route::kSubdomainVisitor) {
    t = r.registry.FindBySubdomain(SubdomainOf(r.opts, host));
  } else if (auto pc = SplitPathCode(target)) {
    t = r.registry.FindByCode(pc->code);
  }
  return t ? r.homeOf(*t) : nullptr;
}

#ifndef _WIN32
// sock, re-opened on home's context; nothing when it cannot be (then sock
// may be closed, and the connection ends with its next operation).
std::optional<tcp::socket> moveSocket(tcp::socket& sock, asio::io_context& home) {
  boost::system::error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  auto fd = sock.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(home.get_executor());
  if (moved.assign(protocol, fd, ec); ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}
#endif

// A request's header, parsed; held through a pointer so that a connection
// can move to another thread with the header it has just read.
using HeaderSlot = std::optional<http::request_parser<http::empty_body>>;

// The closer of a connection that waits (base/conn_gate.h): closing its
// socket ends whatever it waits for.
template <class Stream>
std::function<void()> closerOf(Stream& s) {
  return [&s] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).socket().close(ignored);
  };
}

Reply busyReply() {
  Reply rep = text(503, "the relay is at its connection limit; try again in a moment\n");
  rep.headers.push_back({"Retry-After", "5"});
  return rep;
}

// What no route may take: an ambiguous Host, a transfer coding other than
// chunked (its body could not be read as the sender meant it), or both a
// length and a coding.
std::optional<Reply> refusedHeader(const http::request<http::empty_body>& req) {
  if (req.count(http::field::host) > 1) return text(400, "more than one Host header\n");
  size_t codings = req.count(http::field::transfer_encoding);
  if (codings == 0) return std::nullopt;
  if (codings > 1 ||
      !beast::iequals(base::TrimSpace(req[http::field::transfer_encoding]), "chunked")) {
    return text(501, "only the chunked transfer coding is supported\n");
  }
  if (req.count(http::field::content_length) > 0) {
    return text(400, "a request cannot have both Content-Length and Transfer-Encoding\n");
  }
  return std::nullopt;
}

enum class HeaderRead { kRead, kEnded, kTooLarge, kMalformed };

// The next request's header: within kHeaderTimeout of the connection's
// start, or, between requests of a kept-alive connection, within
// kKeepAliveIdle. Meanwhile the connection waits in the gate.
template <class Stream>
asio::awaitable<HeaderRead> readHeader(Stream& stream, beast::flat_buffer& buf,
                                       http::request_parser<http::empty_body>& hp, bool first) {
  hp.header_limit(kMaxHeaderBytes);
  hp.body_limit(boost::none);  // checked per route
  beast::get_lowest_layer(stream).expires_after(first ? kHeaderTimeout : kKeepAliveIdle);
  auto [ec, n] = co_await http::async_read_header(stream, buf, hp, as_tuple(use_awaitable));
  beast::get_lowest_layer(stream).expires_never();
  if (!ec) co_return HeaderRead::kRead;
  if (ec == http::error::header_limit) co_return HeaderRead::kTooLarge;
  // The parser's own refusals (not an end of the connection) deserve a 400.
  const bool ended = ec == http::error::end_of_stream || ec == http::error::partial_message;
  if (ec.category() == http::make_error_code(http::error::bad_target).category() && !ended) {
    co_return HeaderRead::kMalformed;
  }
  co_return HeaderRead::kEnded;
}

// A request to the management API or the control endpoint that is no
// upgrade: its body under the API's limit, then the answer. False when the
// connection ends.
template <class Stream>
asio::awaitable<bool> serveAPI(Relay::Impl& r, Stream& stream, beast::flat_buffer& buf,
                               http::request_parser<http::empty_body>& hp, Route route,
                               const std::string& ip) {
  unsigned version = hp.get().version();
  if (auto len = hp.content_length(); len && *len > kMaxAPIBody) {
    Reply tooLarge = ErrorReply(413, "request body too large");
    co_await WriteReply(stream, version, false, tooLarge);
    co_return false;
  }
  http::request_parser<http::string_body> parser(std::move(hp));
  parser.body_limit(kMaxAPIBody);
  beast::get_lowest_layer(stream).expires_after(kHeaderTimeout);
  auto [ec, n] = co_await http::async_read(stream, buf, parser, as_tuple(use_awaitable));
  beast::get_lowest_layer(stream).expires_never();
  if (ec == http::error::body_limit) {
    Reply tooLarge = ErrorReply(413, "request body too large");
    co_await WriteReply(stream, version, false, tooLarge);
    co_return false;
  }
  if (ec) co_return false;
  auto req = parser.release();
  Reply rep = co_await handleRequest(r, route, req, ip);
  bool keep = req.keep_alive() && !r.stopping;
  co_return co_await WriteReply(stream, req.version(), keep, rep) && keep;
}

// One HTTP connection: the header of each request decides its route, and
// each route reads the body under its own limit (visitors' requests in
// visitor.cpp). `header` holds a header already read (and `buf` what
// followed it) when the connection was handed over from another thread.
// The connection holds its gate slot for its whole life; it waits in the
// gate whenever it waits for a header.
template <class Stream>
asio::awaitable<void> serveConn(Relay::Impl& r, Stream stream, std::string ip, bool secure,
                                base::ConnGate::SlotPtr slot, beast::flat_buffer buf = {},
                                std::unique_ptr<HeaderSlot> header = nullptr) {
  const VisitorConn visitor{ip, secure};
  bool cut = false;
  // A plain connection moves to its tunnel's thread after its first
  // header, so that every request through a tunnel runs where the tunnel
  // runs. Sockets cannot move between completion ports on Windows; TLS
  // connections keep their thread too.
  bool mayMove = !header && std::is_same_v<Stream, beast::tcp_stream>;
  bool haveHeader = header != nullptr;
  bool first = !haveHeader;
  if (!header) {
    header = std::make_unique<HeaderSlot>();
    r.gate.Watch(*slot, closerOf(stream));
  }
  for (;;) {
    if (!haveHeader) {
      if (!first && !r.gate.Wait(*slot, stream.get_executor(), closerOf(stream))) break;
      HeaderRead got = co_await readHeader(stream, buf, header->emplace(), first);
      first = false;
      if (got == HeaderRead::kTooLarge || got == HeaderRead::kMalformed) {
        Reply refusal = got == HeaderRead::kTooLarge ? text(431, "request header too large\n")
                                                     : text(400, "malformed request\n");
        co_await WriteReply(stream, 11, false, refusal);
        break;
      }
      if (got != HeaderRead::kRead) break;
      const bool control = websocket::is_upgrade((*header)->get());
      if (!r.gate.Prove(
              *slot, control ? base::ConnGate::Kind::kReserved : base::ConnGate::Kind::kVisitor)) {
        co_await WriteReply(stream, (*header)->get().version(), false, busyReply());
        break;
      }
    }
    haveHeader = false;
    auto& hp = **header;
    if (auto refused = refusedHeader(hp.get())) {
      co_await WriteReply(stream, hp.get().version(), false, *refused);
      break;
    }
    std::string host(hp.get()[http::field::host]);
    std::string_view target = hp.get().target();
    Route route = RouteOf(r.opts, host, target.substr(0, target.find('?')));
    if (route == Route::kFreeVisitor || route == Route::kSubdomainVisitor) {
#ifndef _WIN32
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        auto* home = mayMove ? visitorHome(r, route, host, target) : nullptr;
        auto& here = asio::query(stream.get_executor(), asio::execution::context);
        if (home && static_cast<asio::execution_context*>(home) != &here) {
          if (auto moved = moveSocket(stream.socket(), *home)) {
            auto ex = moved->get_executor();
            asio::co_spawn(ex,
                           serveConn(r, beast::tcp_stream(std::move(*moved)), std::move(ip), secure,
                                     std::move(slot), std::move(buf), std::move(header)),
                           LogFault("connection"));
            co_return;
          }
        }
      }
#endif
      mayMove = false;
      VisitorEnd end = co_await ServeVisitor(r, stream, buf, hp, route, visitor);
      if (end == VisitorEnd::kKeep && !r.stopping) continue;
      cut = end == VisitorEnd::kCut;
      break;
    }
    if (route == Route::kControl && websocket::is_upgrade(hp.get())) {
      co_await serveControl(r, std::move(stream), hp.release(), std::move(ip), std::move(host));
      co_return;
    }
    if (!co_await serveAPI(r, stream, buf, hp, route, ip)) break;
  }
  if (cut) {
    // The visitor must see the reply broke off.
    AbortClose(beast::get_lowest_layer(stream).socket());
  } else {
    co_await LingeringClose(stream);
  }
}

asio::awaitable<void> serveTLS(Relay::Impl& r, tcp::socket sock, std::string ip,
                               base::ConnGate::SlotPtr slot) {
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *r.tls);
  r.gate.Watch(*slot, closerOf(s));
  beast::get_lowest_layer(s).expires_after(kTLSHandshakeTimeout);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
  if (ec) co_return;
  co_await serveConn(r, std::move(s), std::move(ip), true, std::move(slot));
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::connection_reset || ec == e::interrupted ||
         ec == e::try_again || ec == e::would_block;
}

asio::awaitable<void> acceptLoop(Relay::Impl& r, tcp::acceptor& acc, bool secure) {
  for (;;) {
    auto [ec, accepted] =
        co_await acc.async_accept(r.pickIoc().get_executor(), as_tuple(use_awaitable));
    if (ec) {
      if (r.stopping || !acc.is_open()) co_return;
      if (temporaryAcceptError(ec)) {
        // Out of descriptors: give the running connections a moment.
        asio::steady_timer pause(acc.get_executor(), 50ms);
        co_await pause.async_wait(as_tuple(use_awaitable));
        continue;
      }
      base::Logf("[relay] accept: {}", ec.message());
      co_return;
    }
    tcp::socket sock(std::move(accepted));  // keeps its context as executor
    std::string ip = PeerIP(sock);
    auto slot = r.admitConn(sock, ip, secure ? "the TLS listener" : "the listener");
    if (!slot) continue;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto ex = sock.get_executor();
    if (secure) {
      asio::co_spawn(ex, serveTLS(r, std::move(sock), std::move(ip), std::move(slot)),
                     LogFault("tls connection"));
    } else {
      asio::co_spawn(
          ex,
          serveConn(r, beast::tcp_stream(std::move(sock)), std::move(ip), false, std::move(slot)),
          LogFault("connection"));
    }
  }
}

// Free tunnels' tokens expire after a day; their rows go once an hour.
asio::awaitable<void> purgeLoop(Relay::Impl& r) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(1h);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec || r.stopping) co_return;
    auto n = co_await base::offload(r.storePool,
                                    [&] { return r.store->PurgeExpired(std::time(nullptr)); });
    if (!n) base::Logf("[relay] {}", n.error().message());
  }
}

// Visitors' request bytes passed through since the last time memory went
// back, above which a relay whose held bytes have fallen below it gives
// memory back. Below, not to zero: a tunnel whose client stopped reading
// keeps the one message its writer is stuck on for as long as it lives.
constexpr uint64_t kTrimAfterBytes = 4 << 20;

// The store's housekeeping, every few seconds on a thread of its own; and
// once the visitors' request bytes held have fallen to (nearly) nothing
// after a burst, the memory the burst left in the heaps goes back to the
// system.
asio::awaitable<void> maintainLoop(Relay::Impl& r) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  uint64_t trimmedAt = 0;
  for (;;) {
    timer.expires_after(5s);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec || r.stopping) co_return;
    const uint64_t taken = r.bodies.Taken();
    const bool trim = r.bodies.Held() < kTrimAfterBytes && taken - trimmedAt >= kTrimAfterBytes;
    if (trim) trimmedAt = taken;
    auto st = co_await base::offload(r.maintPool, [&] {
      if (trim) base::ReturnFreeMemory();
      return r.store->Maintain();
    });
    if (!st) base::Logf("[relay] {}", st.error().message());
  }
}

// A Host header's host; its port, if any, is not ours to judge here.
std::string hostOnly(std::string_view host) {
  auto hp = base::SplitHostPort(
      host, {.defaultPort = "80", .emptyHost = false, .port = base::HostPortRules::Port::kText});
  return hp ? hp->host : std::string(host);
}

}  // namespace

std::string LabelUnder(std::string_view domainBase, std::string_view hostHeader) {
  if (domainBase.empty()) return "";
  std::string host = base::ToLower(hostOnly(hostHeader));
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::string suffix = "." + std::string(domainBase);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return "";
  host.resize(host.size() - suffix.size());
  return IsDNSLabel(host) ? host : "";
}

std::string SubdomainOf(const Options& o, std::string_view hostHeader) {
  std::string label = LabelUnder(o.domain_base, hostHeader);
  if (std::binary_search(o.reserved_labels.begin(), o.reserved_labels.end(), label)) return "";
  return label;
}

// A registered subdomain's visitors are recognised by Host first (their own
// "/ws" and "/kavio-api/" paths belong to the tunnel). The control and free
// hosts are never a subdomain (their labels are reserved), so there "/ws"
// is always the control endpoint and "/kavio-api/" the management API.
Route RouteOf(const Options& o, std::string_view hostHeader, std::string_view path) {
  if (!SubdomainOf(o, hostHeader).empty()) return Route::kSubdomainVisitor;
  if (path == "/ws") return Route::kControl;
  if (path.starts_with("/kavio-api/")) return Route::kAPI;
  return Route::kFreeVisitor;
}

bool Relay::Impl::freeStarted(const std::string& ip, bool reconnect) {
  std::lock_guard lock(freeMu);
  int& n = freeLive[base::SourceKey(ip)];
  if (!reconnect && opts.free_live_per_address > 0 && n >= opts.free_live_per_address) {
    return false;
  }
  n++;
  return true;
}

void Relay::Impl::freeEnded(const std::string& ip) {
  std::lock_guard lock(freeMu);
  auto it = freeLive.find(base::SourceKey(ip));
  if (it != freeLive.end() && --it->second <= 0) freeLive.erase(it);
}

base::ConnGate::SlotPtr Relay::Impl::admitConn(tcp::socket& sock, const std::string& ip,
                                               std::string_view where) {
  base::ConnGate::Refusal why;
  auto slot = gate.Admit(ip, sock.get_executor(), &why);
  if (!slot) {
    logRefusal("connection from {} on {} refused: {}", ip, where,
               why == base::ConnGate::Refusal::kFull
                   ? "the relay holds all the connections it may"
                   : "too many connections from this address wait for their request");
    AbortClose(sock);
  }
  return slot;
}

void Relay::Impl::tunnelStarted() {
  std::lock_guard lock(liveMu);
  live++;
}

void Relay::Impl::tunnelEnded() {
  {
    std::lock_guard lock(liveMu);
    live--;
  }
  liveCv.notify_all();
}

void Relay::Impl::startServing() {
  // The acceptors live on one strand so that Shutdown can close them there.
  auto acceptStrand = asio::make_strand(mainIoc());
  if (plain) asio::co_spawn(acceptStrand, acceptLoop(*this, *plain, false), LogFault("listener"));
  if (secure) asio::co_spawn(acceptStrand, acceptLoop(*this, *secure, true), LogFault("listener"));
  asio::co_spawn(acceptStrand, purgeLoop(*this), LogFault("purge"));
  asio::co_spawn(acceptStrand, maintainLoop(*this), LogFault("maintenance"));
  acceptorStrand = acceptStrand;
  asio::post(acceptStrand, [this] { startEntries(); });
}

void Relay::Impl::beginShutdown() {
  asio::post(*acceptorStrand, [this] {
    boost::system::error_code ignored;
    if (plain) plain->close(ignored);
    if (secure) secure->close(ignored);
    closeEntries();
  });
  for (auto& t : registry.All()) t->outbox().Close(wire::kCloseGoingAway, "relay shutting down");
}

}  // namespace pelora::kaviorelay
