// TunnelClient: locking, the port check, the banner, the connection loop
// with its back-off, one connection's life (handshake, reader, writer,
// keepalive, deadlines) and the message handlers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/duration.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/client/client.h"
#include "internal/client/conn.h"
#include "internal/client/console.h"
#include "internal/client/forward.h"
#include "internal/client/keepalive.h"
#include "internal/client/outbox.h"
#include "internal/client/p2p.h"
#include "internal/client/request_body.h"
#include "internal/client/state.h"
#include "internal/client/streams.h"
#include "internal/client/timescale.h"
#include "internal/wire/wire.h"

namespace pelora::client {

const base::Error ErrFatalAuth = base::Error::Sentinel("authentication failed");

namespace {
namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 10s;
constexpr auto kSilenceLimit = 120s;  // no inbound traffic: the connection is given up
constexpr auto kPingEvery = 25s;
constexpr auto kPingWriteLimit = 10s;
constexpr auto kStaleAfter = 60s;
constexpr auto kStandbyWait = 30s;
constexpr auto kPortCheckLimit = 2s;
constexpr auto kCloseLimit = 1s;
constexpr size_t kControlLaneBytes = 64 * 1024;
constexpr size_t kBulkLaneBytes = 1 << 20;
// What a read error that is not the service's close frame is reported as
// (the code is never sent: it names a connection that ended without one).
constexpr uint16_t kCloseAbnormal = 1006;

uint32_t randomBelow(uint32_t n) {
  uint8_t b[4] = {};
  (void)base::RandomBytes(b);
  uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return v % n;
}

// The close error text as the service's peers know it: "websocket: close
// <code> (<name>)[: <reason>]". Codes without a name here are written bare.
std::string closeText(uint16_t code, std::string_view reason) {
  static const std::map<uint16_t, std::string_view> kNames = {
      {wire::kCloseNormal, "normal"},
      {wire::kCloseGoingAway, "going away"},
      {1002, "protocol error"},
      {1003, "unsupported data"},
      {kCloseAbnormal, "abnormal closure"},
      {1007, "invalid payload data"},
      {1008, "policy violation"},
      {wire::kCloseTooBig, "message too big"},
      {1011, "internal server error"},
  };
  std::string t = "websocket: close " + std::to_string(code);
  if (auto it = kNames.find(code); it != kNames.end()) t += fmt::format(" ({})", it->second);
  if (!reason.empty()) t += ": " + std::string(reason);
  return t;
}

// One tunnel connection: shared by connect() (which reads), the writer and
// the keepalive; ended by connect() on its way out.
struct Live {
  Live(asio::any_io_executor ex, std::shared_ptr<Conn> c)
      : conn(std::move(c)),
        out(ex, kControlLaneBytes, kBulkLaneBytes),
        silence(ex),
        keepTimer(ex),
        pingTimer(ex) {}

  std::shared_ptr<Conn> conn;
  Outbox out;
  bool open = false;           // the upgrade succeeded
  bool ended = false;          // connect() has finished with it
  bool closedLocally = false;  // Close, a deadline or the keepalive ended it
  bool handshakeTimedOut = false;
  Clock::time_point lastInbound{}, readDeadline{}, start{};
  asio::steady_timer silence, keepTimer, pingTimer;
  bool pingInFlight = false, pingDone = false;
  error_code pingResult;
  // The visitor requests that came on this connection: its end stops them.
  std::shared_ptr<CancelScope> requests = std::make_shared<CancelScope>();
  // Its TCP and WebSocket streams; made once the connection is open.
  std::shared_ptr<StreamTable> streams;
  // Visitors' request bodies that come in frames, by request id, while
  // their requests are served.
  std::map<std::string, std::shared_ptr<RequestBody>> bodies;

  void end() {
    if (ended) return;
    ended = true;
    conn->closeNow();
    out.Close();
    requests->CancelAll();
    for (auto& [id, b] : bodies) b->Cancel();
    if (streams) streams->CloseAll();
    silence.cancel();
    keepTimer.cancel();
    pingTimer.cancel();
  }
  void closeLocally() {
    closedLocally = true;
    conn->closeNow();
  }
  void inbound() {
    lastInbound = Clock::now();
    readDeadline = lastInbound + Scaled(kSilenceLimit);
  }
  // The silence deadline: re-armed lazily to the latest readDeadline, so a
  // busy connection does not reset a timer per message.
  void armSilence(std::shared_ptr<Live> self) {
    silence.expires_at(readDeadline);
    silence.async_wait([self = std::move(self)](error_code ec) {
      if (ec || self->ended) return;
      if (Clock::now() >= self->readDeadline) {
        self->closeLocally();  // a read time-out: reconnect without an error line
        return;
      }
      self->armSilence(self);
    });
  }
};

}  // namespace

struct TunnelClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Settings st) : io(io), s(std::move(st)), wait(io) {
    s.key = std::string(base::TrimSpace(s.key));
    s.tcp_ports = std::string(base::TrimSpace(s.tcp_ports));
    if (auto u = BuildControlURL(s.server, "", "")) serverID = u->base;
  }

  asio::io_context& io;
  Settings s;
  // Direct access of the current connection (--p2p), or relay mode's IPv6
  // report; its attempts run on threads of their own.
  std::unique_ptr<p2p::DirectAccess> direct;
  std::string serverID;
  std::string subdomain, tunnelCode, publicIP;
  int retryCount = 0;
  bool errOccupied = false, errReplaced = false;
  std::atomic<bool> running{true};
  asio::steady_timer wait;  // standby and back-off waits; Close cancels it
  std::shared_ptr<Live> live;
  std::unique_ptr<Forwarder> forwarder;  // built when Run starts

  // ---- waits ----
  asio::awaitable<void> waitFor(std::chrono::nanoseconds d) {
    if (!running) co_return;
    wait.expires_after(d);
    co_await wait.async_wait(as_tuple(use_awaitable));
  }

  // ---- tasks ----
  // A handler in a task of its own; a fault inside it ends only that task.
  void spawnTask(const char* what, std::function<asio::awaitable<void>()> fn) {
    asio::co_spawn(
        io,
        [self = shared_from_this(), fn = std::move(fn)]() -> asio::awaitable<void> {
          co_await fn();
        },
        [what](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            Outf("  [Error] {} panic: {}\n", what, ex.what());
          }
        });
  }

  // ---- sending ----
  // msg is moved from once queued. Named arguments only (see Outbox::Push).
  asio::awaitable<base::Status> send(std::string& msg, wire::Lane lane, bool binary = false) {
    auto l = live;
    if (!l || !l->open || l->ended) co_return base::Fail("WebSocket not connected");
    Outbox::Item item{binary, std::move(msg), {}};  // control lane: no key
    co_return co_await l->out.Push(item, lane);
  }
  // Sends on one given connection only (a request's replies never move to a
  // newer connection).
  static asio::awaitable<base::Status> sendOn(std::shared_ptr<Live> l, std::string& msg, bool bulk,
                                              bool binary, std::string key) {
    if (!l->open || l->ended) co_return base::Fail("WebSocket not connected");
    Outbox::Item item{binary, std::move(msg), std::move(key)};
    co_return co_await l->out.Push(item, bulk ? wire::Lane::kBulk : wire::Lane::kControl);
  }
  // Stream messages keep their order on the bulk lane: a stream's close
  // never overtakes its data.
  static asio::awaitable<base::Status> sendStream(std::shared_ptr<Live> l, std::string& msg,
                                                  bool binary, std::string key) {
    if (!l->open || l->ended) co_return base::Fail("WebSocket not connected");
    auto lane = key.empty() ? wire::Lane::kControl : wire::Lane::kBulk;
    Outbox::Item item{binary, std::move(msg), std::move(key)};
    co_return co_await l->out.Push(item, lane);
  }
  template <class M>
  asio::awaitable<base::Status> sendJSON(const M& m, wire::Lane lane = wire::Lane::kControl) {
    std::string buf;
    wire::Encode(buf, m);
    co_return co_await send(buf, lane);
  }

  // The one writer of a connection.
  static asio::awaitable<void> writer(std::shared_ptr<Live> l) {
    for (;;) {
      auto item = co_await l->out.Pop();
      if (!item) co_return;
      auto ec = co_await l->conn->write(item->binary, item->data);
      if (ec) {
        if (!l->ended) l->closeLocally();
        co_return;
      }
      l->readDeadline = Clock::now() + Scaled(kSilenceLimit);
    }
  }

  // Pings every 25 s; see keepalive.h for when it gives up.
  static asio::awaitable<void> keepalive(std::shared_ptr<Live> l) {
    StaleCounter strikes;
    for (;;) {
      l->keepTimer.expires_after(Scaled(kPingEvery));
      co_await l->keepTimer.async_wait(as_tuple(use_awaitable));
      if (l->ended) co_return;
      error_code ec = co_await ping(l);
      if (l->ended) co_return;
      if (!ec) {
        strikes.succeeded();
        continue;
      }
      auto age = Clock::now() - l->lastInbound;
      auto verdict = strikes.failed(age, Scaled(kStaleAfter));
      if (verdict == StaleCounter::Verdict::kIgnore) continue;
      Outf("  [WS] keepalive ping failed ({}/2, last inbound {:.0f}s ago): {}\n", strikes.fails(),
           UnscaledSeconds(age), ec == asio::error::timed_out ? "i/o timeout" : ec.message());
      if (verdict == StaleCounter::Verdict::kDead) {
        Out("  [WS] path dead in both directions, forcing reconnect\n");
        l->closeLocally();
        co_return;
      }
    }
  }

  // One ping frame with a write limit. A ping still stuck from the last tick
  // counts as failed again (the layer allows one ping at a time).
  static asio::awaitable<error_code> ping(std::shared_ptr<Live> l) {
    if (l->pingInFlight) co_return asio::error::timed_out;
    l->pingInFlight = true;
    l->pingDone = false;
    asio::co_spawn(
        l->pingTimer.get_executor(),
        [l]() -> asio::awaitable<void> {
          auto ec = co_await l->conn->ping("ka");
          l->pingInFlight = false;
          l->pingDone = true;
          l->pingResult = ec;
          l->pingTimer.cancel();
        },
        asio::detached);
    l->pingTimer.expires_after(Scaled(kPingWriteLimit));
    if (!l->pingDone) co_await l->pingTimer.async_wait(as_tuple(use_awaitable));
    co_return l->pingDone ? l->pingResult : error_code(asio::error::timed_out);
  }

  // ---- one connection ----
  asio::awaitable<base::Status> connect() {
    auto u = BuildControlURL(s.server, s.key, s.client_id);
    if (!u) co_return base::Fail(base::Wrapf(u.error(), "Connection failed"));
    Out("  [Connecting]...\n");
    auto l = std::make_shared<Live>(io.get_executor(), MakeConn(io.get_executor(), u->tls));
    live = l;
    // The handshake's limit, and Close, end it by closing the socket.
    asio::steady_timer limit(io, Scaled(kHandshakeLimit));
    limit.async_wait([l](error_code ec) {
      if (ec || l->open || l->ended) return;
      l->handshakeTimedOut = true;
      l->conn->closeNow();
    });
    HandshakeResult hs = co_await l->conn->open(*u);
    limit.cancel();
    if (!running || l->closedLocally) {
      l->end();
      live.reset();
      co_return base::Status{};
    }
    if (hs.ec) {
      l->end();
      live.reset();
      if (hs.status == 401 || hs.status == 403) {
        std::string text = fmt::format("authentication failed (HTTP {})", hs.status);
        std::string body(base::TrimSpace(hs.body));
        if (!body.empty()) text += ": " + body;
        Outf("  [Fatal] {} — not retrying. Check your -k token.\n", text);
        co_return base::Fail(base::Error::Wrap(text, ErrFatalAuth));
      }
      std::string cause = l->handshakeTimedOut ? "i/o timeout" : hs.ec.message();
      if (hs.status != 0) cause = fmt::format("bad handshake (HTTP {})", hs.status);
      co_return base::Fail("Connection failed: " + cause);
    }

    l->open = true;
    std::vector<int64_t> ports;
    for (const auto& svc : buildTCPServices(s.tcp_ports)) ports.push_back(svc.local_port);
    l->streams = std::make_shared<StreamTable>(
        io, s.local_host, s.local_port, std::move(ports),
        [w = std::weak_ptr<Live>(l)](std::string& msg, bool binary,
                                     const std::string& key) -> asio::awaitable<base::Status> {
          auto p = w.lock();
          if (!p) co_return base::Fail("WebSocket not connected");
          co_return co_await sendStream(p, msg, binary, key);
        });
    retryCount = 0;
    l->start = Clock::now();
    l->inbound();
    l->conn->onControlFrame([w = std::weak_ptr<Live>(l)] {
      if (auto p = w.lock()) p->inbound();
    });
    l->armSilence(l);
    asio::co_spawn(io, writer(l), asio::detached);
    asio::co_spawn(io, keepalive(l), asio::detached);

    base::Status result = co_await readLoop(l);
    // The direct addresses go with the connection: the attempt ends and the
    // router's mapping is deleted (bounded by the delete's time limit).
    if (direct && s.p2p) direct->stopP2P();

    if (!l->ended) {
      Outf("  [WS] Closing websocket connection (held {:.0f}s)\n",
           UnscaledSeconds(Clock::now() - l->start));
    }
    l->end();
    if (live == l) live.reset();
    co_return result;
  }

  asio::awaitable<base::Status> readLoop(std::shared_ptr<Live> l) {
    for (;;) {
      if (!running) co_return base::Status{};
      auto [ec, text] = co_await l->conn->read();
      if (ec) {
        if (l->closedLocally || !running) co_return base::Status{};
        if (!l->conn->closedByPeer(ec)) {
          co_return base::Fail("WebSocket read error: " + closeText(kCloseAbnormal, ec.message()));
        }
        uint16_t code = l->conn->closeCode();
        switch (code) {
          case wire::kCloseHeartbeat:
            co_return base::Fail("Heartbeat timeout, server disconnected");
          case wire::kCloseReplaced:
            errReplaced = true;
            co_return base::Fail("Connection replaced by newer connection of this client");
          case wire::kCloseOccupied:
            errOccupied = true;
            co_return base::Fail(
                "Tunnel occupied by another connection - standing by (will take over only after "
                "it stops)");
          case wire::kCloseNormal:
          case wire::kCloseGoingAway:
            co_return base::Status{};
          default:
            co_return base::Fail("WebSocket read error: " +
                                 closeText(code, l->conn->closeReason()));
        }
      }
      l->inbound();
      if (!text) {
        // Ids name a request or a stream, never both.
        if (!l->bodies.empty()) {
          auto f = wire::ParseFrame(l->conn->data());
          auto it = f ? l->bodies.find(std::string(f->stream_id)) : l->bodies.end();
          if (it != l->bodies.end()) {
            it->second->OnSlice(f->payload);
            continue;
          }
        }
        l->streams->OnBinary(l->conn->data());
        continue;
      }
      auto msg = wire::DecodeFromService(l->conn->data());
      if (msg) co_await handleMessage(*msg, l);
    }
  }

  // ---- messages ----
  asio::awaitable<void> handleMessage(wire::ServiceMessage& m, std::shared_ptr<Live> l) {
    if (auto* c = std::get_if<wire::Connected>(&m)) {
      co_await handleConnected(*c);
      co_return;
    }
    if (auto* r = std::get_if<wire::Request>(&m)) {
      auto body = takeBody(*r, l);
      spawnTask("request",
                [this, l, req = std::move(*r), code = tunnelCode,
                 body = std::move(body)]() mutable -> asio::awaitable<void> {
                  SendFn send = [l, key = wire::RequestKey(req.id)](std::string& msg, bool bulk,
                                                                    bool binary) {
                    return sendOn(l, msg, bulk, binary, key);
                  };
                  const std::string id = req.id;
                  co_await forwarder->Serve(std::move(req), code, std::move(send), l->requests,
                                            body);
                  auto it = l->bodies.find(id);
                  if (body && it != l->bodies.end() && it->second == body) l->bodies.erase(it);
                });
      co_return;
    }
    if (auto* e = std::get_if<wire::RequestBodyEnd>(&m)) {
      if (auto it = l->bodies.find(e->id); it != l->bodies.end()) it->second->OnEnd(e->aborted);
      co_return;
    }
    std::visit(wire::Overloaded{
                   [&](const wire::Ping&) {
                     spawnTask("pong", [this]() -> asio::awaitable<void> {
                       wire::Pong pong;
                       co_await sendJSON(pong);
                     });
                   },
                   [&](const wire::ErrorMsg& e) {
                     Outf("  [Error] {}\n", e.message.empty() ? "Unknown error" : e.message);
                   },
                   [&](const wire::SubdomainError& e) {
                     Outf("  [Subdomain] Registration failed: {}\n",
                          e.message.empty() ? "Unknown error" : e.message);
                   },
                   [&](const wire::TcpOpen& o) { l->streams->OnTCPOpen(o); },
                   [&](const wire::TcpClose& c) { l->streams->OnTCPClose(c.stream_id); },
                   [&](const wire::TcpAck& a) { l->streams->OnTCPAck(a); },
                   [&](const wire::WsUpgrade& u) { l->streams->OnWSUpgrade(u); },
                   [&](const wire::WsData& d) { l->streams->OnWSData(d); },
                   [&](const wire::TcpRegistered& r) { Out(describeTCPRegistered(r)); },
                   [&](const wire::SubdomainRegistered& r) { Out(describeSubdomainRegistered(r)); },
                   [&](const auto&) {},
               },
               m);
  }

  // The table entry for a request whose body comes in frames; nothing for
  // other requests, and for one whose id is taken or cannot be framed
  // (its request then fails rather than take another's body).
  std::shared_ptr<RequestBody> takeBody(const wire::Request& r, const std::shared_ptr<Live>& l) {
    if (r.body_window <= 0 || r.id.empty() || r.id.size() > wire::kMaxStreamIdBytes ||
        l->bodies.contains(r.id)) {
      return nullptr;
    }
    auto send = [w = std::weak_ptr<Live>(l)](std::string& msg) -> asio::awaitable<base::Status> {
      auto p = w.lock();
      if (!p) co_return base::Fail("WebSocket not connected");
      co_return co_await sendOn(p, msg, /*bulk=*/false, /*binary=*/false, "");
    };
    auto b = std::make_shared<RequestBody>(io.get_executor(), r.id,
                                           std::min(r.body_window, kRequestBodyWindow), send);
    l->bodies.emplace(r.id, b);
    return b;
  }

  asio::awaitable<void> handleConnected(const wire::Connected& m) {
    tunnelCode = m.tunnel_code;
    publicIP = m.client_ip;
    Out("  [OK] Tunnel established\n");
    if (m.subdomain_only && !m.subdomain_url.empty()) {
      Outf("  [OK] Subdomain mode: {} (subdomain routing only)\n", m.subdomain_url);
      subdomain = m.subdomain;
    } else {
      Outf("  [OK] Tunnel code: {}\n", tunnelCode);
      Outf("  [OK] Proxy URL: {}\n", m.public_url);
    }
    if (!m.auth_token.empty()) {
      s.key = m.auth_token;
      Outf("  [OK] Auth token: {}\n", MaskSecret(m.auth_token));
      if (!s.client_id.empty()) SaveAuthToken(serverID, s.client_id, m.auth_token);
    }
    if (!m.expires_at.empty()) Outf("  [OK] Valid until: {} (24h)\n", m.expires_at);
    wire::ClientInfo info{s.local_host, s.local_port > 0 ? s.local_port : 0, kStreamWindow,
                          /*binary_bodies=*/true, kRequestBodyWindow};
    co_await sendJSON(info);
    auto services = buildTCPServices(s.tcp_ports);
    if (!services.empty()) {
      wire::TcpRegister reg{std::move(services)};
      co_await sendJSON(reg);
    }
    if (s.local_port > 0) startDirect(live);
  }

  // The attempt for this connection; its p2p_info goes on this connection
  // only, from the attempt's thread through the loop.
  void startDirect(const std::shared_ptr<Live>& l) {
    if (!direct) {
      p2p::DirectAccess::Env env;
      env.targets = p2p::CurrentTargets();
      env.out = [](const std::string& line) { Out(line); };
      direct = std::make_unique<p2p::DirectAccess>(std::move(env));
    }
    if (!s.p2p) {
      direct->showIPv6Info(int(s.local_port));
      return;
    }
    auto send = [ex = io.get_executor(), w = std::weak_ptr<Live>(l)](const wire::P2pInfo& info) {
      std::string buf;
      wire::Encode(buf, info);
      asio::post(ex, [ex, w, buf = std::move(buf)]() mutable {
        auto l = w.lock();
        if (!l) return;
        asio::co_spawn(
            ex,
            [l, buf = std::move(buf)]() mutable -> asio::awaitable<void> {
              co_await sendOn(l, buf, /*bulk=*/false, /*binary=*/false, "");
            },
            asio::detached);
      });
    };
    direct->Start(int(s.local_port), publicIP, tunnelCode, s.key, std::move(send));
  }

  // ---- back-off ----
  asio::awaitable<void> reconnect() {
    if (!running) co_return;
    int secs = retryCount >= 5 ? 30 : std::min(1 << retryCount, 30);
    auto delay = std::chrono::milliseconds(secs * 1000 + randomBelow(3000));
    retryCount++;
    Outf("  [Reconnect] {} later...\n", base::FormatDuration(delay));
    co_await waitFor(Scaled(delay));
  }

  asio::awaitable<void> reconnectOccupied() {
    if (!running) co_return;
    auto delay = std::chrono::milliseconds(30000 + randomBelow(10000));
    Outf("  [Reconnect] Tunnel occupied, retrying in {}...\n", base::FormatDuration(delay));
    co_await waitFor(Scaled(delay));
  }

  // ---- start ----
  // The instance locks; empty when there are none to take or they cannot be
  // used (then the tunnel runs without the guard). Waits in standby while
  // another process on this machine holds one.
  asio::awaitable<std::vector<std::unique_ptr<FileLock>>> lockIdentities() {
    std::vector<std::unique_ptr<FileLock>> locks;
    std::vector<std::string> paths;
    for (const auto& id : LockIdentities(serverID, s.key, s.client_id)) {
      auto p = InstanceLockPath(id);
      if (!p) {
        Outf("  [Info] Local instance lock unavailable: {}\n", p.error());
        co_return locks;
      }
      paths.push_back(*p);
    }
    while (running && !paths.empty()) {
      bool standby = false;
      for (const auto& p : paths) {
        auto lock = LockFile(p);
        if (lock) {
          locks.push_back(std::move(*lock));
          continue;
        }
        locks.clear();
        if (lock.error().Is(ErrInstanceLocked)) {
          standby = true;
        } else {
          Outf("  [Info] Local instance lock error: {} (continuing without the guard)\n",
               lock.error());
          co_return locks;
        }
        break;
      }
      if (!standby) break;
      Out("  [Standby] Another kavio instance for this tunnel is already running on this "
          "machine.\n");
      Out("  [Standby] It keeps the tunnel; this instance waits 30s and retries (no conflict, no "
          "kicking).\n");
      co_await waitFor(Scaled(kStandbyWait));
    }
    co_return locks;
  }

  asio::awaitable<bool> checkLocalPort() {
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::socket sock(io);
    asio::steady_timer limit(io, kPortCheckLimit);
    bool expired = false;
    limit.async_wait([&](error_code ec) {
      if (ec) return;
      expired = true;
      resolver.cancel();
      error_code ignored;
      sock.close(ignored);
    });
    auto [rec, results] = co_await resolver.async_resolve(
        s.local_host, std::to_string(s.local_port), as_tuple(use_awaitable));
    bool ok = false;
    if (!rec && !expired) {
      auto [cec, ep] = co_await asio::async_connect(sock, results, as_tuple(use_awaitable));
      ok = !cec && !expired;
    }
    limit.cancel();
    error_code ignored;
    sock.close(ignored);
    co_return ok;
  }

  void banner() {
    std::string b =
        fmt::format("\n  Tunnel Client v{} (Relay + HTTP-Port + TCP + Subdomain)\n", kVersion);
    b += fmt::format("  Server:     {}\n", s.server);
    if (!s.key.empty()) {
      b += fmt::format("  Key:        {}\n", MaskSecret(s.key));
    } else if (!s.client_id.empty()) {
      b += fmt::format("  Mode:       Free (client ID: {})\n", MaskSecret(s.client_id));
    }
    if (s.local_port <= 0) {
      b += "  Local:      (TCP-only mode, no HTTP port)\n";
    } else {
      b += fmt::format("  Local:      {}:{}\n", s.local_host, s.local_port);
    }
    std::string p2p = "Relay mode (default, stable URL, no redirect)";
    if (s.p2p && s.local_port > 0) {
      p2p = fmt::format(
          "P2P-only (--p2p, direct port {}, visitors redirected, IPv6 > IPv4 > relay fallback)",
          s.local_port);
    } else if (s.p2p) {
      p2p = "P2P-only (--p2p, no HTTP port, TCP-only)";
    }
    b += fmt::format("  P2P direct: {}\n", p2p);
    if (!s.tcp_ports.empty()) b += fmt::format("  TCP forward: {}\n", s.tcp_ports);
    b += "\n";
    Out(b);
  }

  asio::awaitable<base::Status> run() {
    base::Status st = co_await runLoop();
    // Reports still under way on their own threads end before Run does, so
    // nothing is printed after the caller's last line.
    direct.reset();
    co_return st;
  }

  asio::awaitable<base::Status> runLoop() {
    forwarder = std::make_unique<Forwarder>(io, s.local_host, s.local_port);
    auto locks = co_await lockIdentities();
    if (!running) co_return base::Status{};
    if (s.local_port > 0 && !co_await checkLocalPort()) {
      Errf("\n  [Warning] No service is listening on {}:{}\n", s.local_host, s.local_port);
      Err("  Please start your local service first, then run kavio-client.\n");
      Err("  If you only need TCP forwarding (e.g. SSH/RDP), omit -p and use --tcp-ports "
          "only.\n\n");
      Err("  Example: kavio-client -k YOUR_TOKEN --tcp-ports 22\n\n");
      co_return base::Fail(
          base::Errorf("local service not available on {}:{}", s.local_host, s.local_port));
    }
    banner();
    while (running) {
      base::Status st = co_await connect();
      bool wasOccupied = errOccupied;
      if (!st) {
        if (wasOccupied) {
          Outf("  [Occupied] {}\n", st.error());
          errOccupied = false;
        } else {
          Outf("  [Error] {}\n", st.error());
        }
      }
      if (!running) co_return base::Status{};
      if (!st && errReplaced) {
        Out("  [Info] Replaced by a newer connection of this client - stopping.\n");
        running = false;
        co_return base::Status{};
      }
      if (!st && st.error().Is(ErrFatalAuth)) {
        // Only a token this service gave us is forgotten; one for another
        // service stays.
        if (!s.client_id.empty() && !s.key.empty() && LoadAuthToken(serverID) == s.key) {
          ClearAuthToken();
          Out("  [Info] Cleared persisted auth_token -- will use client_id on next start.\n");
        }
        Out("  [Fatal] Authentication failed — stopping. Fix the token and restart.\n");
        running = false;
        co_return st;
      }
      if (wasOccupied) {
        co_await reconnectOccupied();
      } else {
        co_await reconnect();
      }
    }
    co_return base::Status{};
  }

  // On the io_context thread.
  void closeOnLoop(bool graceful) {
    wait.cancel();
    auto l = live;
    if (!l || l->ended || l->closedLocally) {
      if (l && !graceful) l->closeLocally();
      return;
    }
    l->closedLocally = true;
    if (!l->open || !graceful) {
      l->conn->closeNow();
      return;
    }
    asio::co_spawn(
        io,
        [l]() -> asio::awaitable<void> {
          asio::steady_timer limit(l->silence.get_executor(), kCloseLimit);
          limit.async_wait([l](error_code ec) {
            if (!ec) l->conn->closeNow();
          });
          co_await l->conn->close(wire::kCloseNormal);
          limit.cancel();
          l->conn->closeNow();
        },
        asio::detached);
  }
};

TunnelClient::TunnelClient(asio::io_context& io, Settings s)
    : impl_(std::make_shared<Impl>(io, std::move(s))) {}

TunnelClient::~TunnelClient() = default;

asio::awaitable<base::Status> TunnelClient::Run() { co_return co_await impl_->run(); }

void TunnelClient::Close() {
  impl_->running = false;
  asio::post(impl_->io, [impl = impl_] { impl->closeOnLoop(true); });
}

void TunnelClient::Abort() {
  impl_->running = false;
  asio::post(impl_->io, [impl = impl_] { impl->closeOnLoop(false); });
}

}  // namespace pelora::client
