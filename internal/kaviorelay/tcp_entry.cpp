// The TCP entries and the exclusive ports: where visitors of the tunnels'
// TCP services come in, and how each such connection becomes a stream
// through its tunnel.
//
// A shared entry serves every registered subdomain: what the visitor sends
// first tells the two ways in apart. A TLS ClientHello (first byte 0x16)
// is the TLS entry: the server name picks the subdomain, and the session's
// plaintext is the stream. Anything else must be the plain handshake, one
// line "KAVIO/1 <label> <port>\r\n", answered "OK\r\n" (then the raw
// stream) or one "ERR ..." line and the end of the connection. An
// exclusive port belongs to one service of one tunnel; its visitors send
// their stream from the first byte.
//
// Each visitor connection becomes a `tcp_open` with a relay-unique stream
// id. What the visitor sends is not read until the client's `tcp_opened`
// (the kernel holds it), so neither a server-first banner nor client-first
// bytes are lost; then raw bytes go both ways in binary frames until
// either side closes.
//
// The listeners and the exclusive-port bookkeeping live on the acceptor
// strand; each visitor connection runs on a serving thread's context.
#include <openssl/ssl.h>

#include <cstring>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "internal/base/duration.h"
#include "internal/kaviorelay/internal.h"
#include "internal/kaviorelay/parse.h"
#include "internal/kaviorelay/socket_ends.h"

namespace pelora::kaviorelay {

namespace beast = boost::beast;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The visitor's first bytes (the handshake line, or the TLS handshake) must
// come within this.
constexpr auto kHandshakeTimeout = 10s;
// The longest valid handshake line: "KAVIO/1 ", a 63-byte label, " 65535"
// and "\r\n".
constexpr size_t kHandshakeLineMax = 80;
// A visitor that half-closed still gets the client's answer: the stream
// ends once nothing more came for kHalfCloseQuiet, or after kHalfCloseLimit.
constexpr auto kHalfCloseQuiet = 2s;
constexpr auto kHalfCloseLimit = 30s;
// Plaintext of one TLS record at most: what one read of a TLS visitor gives.
constexpr size_t kTLSReadBytes = 16 * 1024;
// A closing TLS session waits at most this for the visitor's close_notify.
constexpr auto kTLSCloseTimeout = 2s;

constexpr std::string_view kOK = "OK\r\n";
constexpr std::string_view kErrBadHandshake = "ERR bad handshake\r\n";
constexpr std::string_view kErrNoTunnel = "ERR no such tunnel\r\n";
constexpr std::string_view kErrNoService = "ERR no such service\r\n";
constexpr std::string_view kErrBusy = "ERR busy\r\n";

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

template <class S>
constexpr bool kIsTLS = !std::is_same_v<S, PlainStream>;

std::string encodeAck(const std::string& id, int64_t bytes) {
  std::string s;
  wire::Encode(s, wire::TcpAck{id, bytes});
  return s;
}

// The end of a visitor whose stream ended in order: plain visitors get
// their end of stream (and what they still send is drained so that no reset
// destroys the last bytes); TLS visitors a close_notify.
template <class S>
asio::awaitable<void> closeOrderly(S& s) {
  if constexpr (kIsTLS<S>) {
    beast::get_lowest_layer(s).expires_after(kTLSCloseTimeout);
    (void)co_await s.async_shutdown(as_tuple(use_awaitable));
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).socket().close(ignored);
  } else {
    co_await LingeringClose(s);
  }
}

enum class ToTunnel { kVisitorEnded, kReadFailed, kTunnelGone };
enum class ToVisitor { kClientClosed, kBroken, kWriteFailed };

// Client to visitor: the pipe's chunks in order; with the extension each
// written byte is acknowledged (in batches, a small remainder once nothing
// more came for kAckDelay).
template <class S>
asio::awaitable<ToVisitor> toVisitor(S& s, Tunnel& t, StreamPipe& p, uint64_t& written) {
  asio::steady_timer ackDue(co_await asio::this_coro::executor);
  bool owed = false;  // written bytes wait for their acknowledgement
  for (;;) {
    if (owed) {
      ackDue.expires_after(kAckDelay);
      auto woke = co_await (p.WaitReady() || ackDue.async_wait(as_tuple(use_awaitable)));
      if (woke.index() == 1) {
        if (int64_t ack = p.TakeUnacked()) t.outbox().PushControl(encodeAck(p.id(), ack));
      }
      owed = false;
    }
    auto c = co_await p.Next();
    if (!c) {
      bool broken = p.end() == StreamPipe::End::kCut || p.end() == StreamPipe::End::kTunnelGone;
      co_return broken ? ToVisitor::kBroken : ToVisitor::kClientClosed;
    }
    const std::string_view payload = c->payload();
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(payload.data(), payload.size()),
                                              as_tuple(use_awaitable));
    if (ec) co_return ToVisitor::kWriteFailed;
    written += n;
    if (int64_t ack = p.Delivered(n)) {
      t.outbox().PushControl(encodeAck(p.id(), ack));
    } else {
      owed = p.own_window() > 0;
    }
  }
}

// Visitor to client: frames of at most one read through the tunnel's
// outbox (which waits while the tunnel is busy); with the extension never
// more than the client's window ahead of its acknowledgements. `early` is
// what the handshake read beyond its line.
template <class S>
asio::awaitable<ToTunnel> toTunnel(S& s, Tunnel& t, StreamPipe& p, std::string early,
                                   const uint64_t& written) {
  const std::string& id = p.id();
  const size_t head = 1 + id.size();
  auto& sock = beast::get_lowest_layer(s).socket();
  asio::steady_timer timer(sock.get_executor());
  for (;;) {
    int64_t credit = co_await p.Credit();
    if (credit == 0) {
      // The client ended the stream; the other direction finishes it.
      timer.expires_at(Clock::time_point::max());
      co_await timer.async_wait(as_tuple(use_awaitable));
      co_return ToTunnel::kTunnelGone;
    }
    size_t want = std::min<size_t>(wire::kMaxFramePayload, static_cast<size_t>(credit));
    std::string frame;
    size_t n = 0;
    if (!early.empty()) {
      n = std::min(want, early.size());
      frame.resize(head + n);
      std::memcpy(frame.data() + head, early.data(), n);
      early.erase(0, n);
    } else {
      if constexpr (kIsTLS<S>) {
        want = std::min(want, kTLSReadBytes);
      } else {
        // Wait for data before taking a buffer: an idle stream holds none.
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
        if (wec) co_return ToTunnel::kReadFailed;
      }
      frame.resize(head + want);
      auto [ec, got] = co_await s.async_read_some(asio::buffer(frame.data() + head, want),
                                                  as_tuple(use_awaitable));
      bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (eof) break;
      if (ec) co_return ToTunnel::kReadFailed;
      if (got == 0) continue;
      n = got;
      frame.resize(head + n);
    }
    frame[0] = static_cast<char>(id.size());
    std::memcpy(frame.data() + 1, id.data(), id.size());
    p.Spend(static_cast<int64_t>(n));
    Outbox::Item item{Outbox::Item::kBinary, std::move(frame), 0, wire::StreamKey(id)};
    if (!co_await t.outbox().PushBulk(std::move(item))) co_return ToTunnel::kTunnelGone;
  }
  // The visitor has said all it will say, but may still wait for the answer
  // (`printf 'PING\r\n' | kavio-client tcp-proxy ...` half-closes). The
  // stream itself cannot be half-closed, so the client's bytes go on to the
  // visitor until they stop coming for a moment; then the stream ends.
  const auto limit = Clock::now() + kHalfCloseLimit;
  for (;;) {
    uint64_t seen = p.Received();
    timer.expires_at(std::min(limit, Clock::now() + kHalfCloseQuiet));
    co_await timer.async_wait(as_tuple(use_awaitable));
    bool quiet = p.Received() == seen && written == seen;
    if (quiet || Clock::now() >= limit) co_return ToTunnel::kVisitorEnded;
  }
}

std::string describe(const Tunnel& t, const std::string& id, int64_t localPort) {
  return fmt::format("stream {} of tunnel {} (local port {})", id, t.identity().Key(), localPort);
}

// One visitor connection as a stream, from tcp_open to its end. p is in
// t's table already; it leaves it when the stream ends.
template <class S>
asio::awaitable<void> runStream(Relay::Impl& r, S& s, std::shared_ptr<Tunnel> t,
                                std::shared_ptr<StreamPipe> p, int64_t localPort,
                                std::string early) {
  struct Leave {
    Tunnel& t;
    StreamPipe* p;
    ~Leave() { t.streams().Remove(p); }
  } leave{*t, p.get()};
  const std::string& id = p->id();
  const std::string what = describe(*t, id, localPort);
  auto& sock = beast::get_lowest_layer(s).socket();

  std::string open;
  wire::Encode(open, wire::TcpOpen{id, localPort, p->own_window()});
  if (!t->outbox().PushControl(std::move(open))) {
    AbortClose(sock);
    co_return;
  }
  auto opening = co_await (p->WaitOpened(Clock::now() + r.opts.reply_timeout) || PeerGone(sock));
  if (opening.index() == 1) {
    r.logf("{}: the visitor left before the stream opened", what);
    co_await t->SendStreamClose(id);
    AbortClose(sock);
    co_return;
  }
  switch (std::get<0>(opening)) {
    case StreamPipe::Opening::kOpened:
      break;
    case StreamPipe::Opening::kTimeout:
      r.logf("{}: not opened within {}, closed", what, base::FormatDuration(r.opts.reply_timeout));
      co_await t->SendStreamClose(id);
      AbortClose(sock);
      co_return;
    case StreamPipe::Opening::kTunnelGone:
      r.logf("{}: the tunnel closed before the stream opened", what);
      AbortClose(sock);
      co_return;
    default:
      // The client could not reach its local service: nothing more is said.
      r.logf("{}: the client could not open it", what);
      co_await closeOrderly(s);
      co_return;
  }
  r.logf("{} open{}", what, p->own_window() > 0 ? " (flow control)" : "");

  uint64_t written = 0;
  auto ended = co_await (toTunnel(s, *t, *p, std::move(early), written) ||
                         toVisitor(s, *t, *p, written) || p->WaitBroken());
  if (ended.index() == 0) {
    switch (std::get<0>(ended)) {
      case ToTunnel::kVisitorEnded:
        r.logf("{}: the visitor ended it", what);
        co_await t->SendStreamClose(id);
        co_await closeOrderly(s);
        co_return;
      case ToTunnel::kReadFailed:
        r.logf("{}: the visitor's connection broke", what);
        co_await t->SendStreamClose(id);
        AbortClose(sock);
        co_return;
      case ToTunnel::kTunnelGone:
        break;
    }
  } else if (ended.index() == 1) {
    switch (std::get<1>(ended)) {
      case ToVisitor::kClientClosed:
        r.logf("{}: the client ended it", what);
        co_await closeOrderly(s);
        co_return;
      case ToVisitor::kWriteFailed:
        r.logf("{}: the visitor's connection broke", what);
        co_await t->SendStreamClose(id);
        AbortClose(sock);
        co_return;
      default:
        break;
    }
  }
  if (p->end() == StreamPipe::End::kCut) {
    r.logf("{}: the visitor did not take its data ({} bytes queued at most), cut", what,
           p->own_window() > 0 ? static_cast<size_t>(p->own_window()) : kStreamQueueBytes);
    AbortClose(sock);
    co_await t->SendStreamClose(id);
    co_return;
  }
  r.logf("{}: the tunnel closed", what);
  AbortClose(sock);
}

std::shared_ptr<StreamPipe> openPipe(Relay::Impl& r, Tunnel& t, asio::any_io_executor ex,
                                     StreamTable::Admit* why) {
  if (r.stopping || t.Ended()) {
    *why = StreamTable::Admit::kGone;
    return nullptr;
  }
  return t.OpenStream(std::to_string(++r.exchangeIds), StreamPipe::Kind::kTcp, std::move(ex), why);
}

// One refusal line, then the end of the connection.
asio::awaitable<void> refuse(PlainStream& s, std::string_view line) {
  s.expires_after(kHandshakeTimeout);
  (void)co_await asio::async_write(s, asio::buffer(line), as_tuple(use_awaitable));
  co_await LingeringClose(s);
}

// The closer of an entry visitor that has not yet said what it is for.
template <class S>
std::function<void()> closerOf(S& s) {
  return [&s] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).socket().close(ignored);
  };
}

// The visitor named a service that is there: it no longer waits in the
// gate. False when the relay has no room for one more visitor.
bool proveVisitor(Relay::Impl& r, base::ConnGate::Slot& slot, int entryPort,
                  const std::string& ip) {
  if (r.gate.Prove(slot)) return true;
  r.logRefusal("TCP entry {}: visitor from {} refused: the relay is at its connection limit",
               entryPort, ip);
  return false;
}

asio::awaitable<void> servePlainEntry(Relay::Impl& r, tcp::socket sock, int entryPort,
                                      Clock::time_point deadline, std::string ip,
                                      base::ConnGate::SlotPtr slot) {
  PlainStream s(std::move(sock));
  r.gate.Watch(*slot, closerOf(s));
  s.expires_at(deadline);
  std::string line;
  size_t end = std::string::npos;
  while ((end = line.find("\r\n")) == std::string::npos && line.size() < kHandshakeLineMax) {
    char buf[kHandshakeLineMax];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf, kHandshakeLineMax - line.size()),
                                              as_tuple(use_awaitable));
    if (ec) co_return;  // silent, or gone: nothing to answer
    line.append(buf, n);
  }
  s.expires_never();
  if (end == std::string::npos) {
    r.logRefusal("TCP entry {}: visitor from {}: no handshake line, refused", entryPort, ip);
    co_await refuse(s, kErrBadHandshake);
    co_return;
  }
  std::string early = line.substr(end + 2);
  std::string_view text = std::string_view(line).substr(0, end);
  std::optional<EntryLine> parsed = ParseEntryLine(text);
  if (!parsed) {
    r.logRefusal("TCP entry {}: visitor from {}: malformed handshake, refused", entryPort, ip);
    co_await refuse(s, kErrBadHandshake);
    co_return;
  }
  const std::string label = std::move(parsed->label);
  const int port = parsed->port;
  std::shared_ptr<Tunnel> t = IsDNSLabel(label) ? r.registry.FindBySubdomain(label) : nullptr;
  if (!t) {
    r.logRefusal("TCP entry {}: visitor from {}: no tunnel connected for that name", entryPort, ip);
    co_await refuse(s, kErrNoTunnel);
    co_return;
  }
  int64_t localPort = t->SubdomainService(port);
  if (localPort == 0) {
    r.logf("TCP entry {}: visitor from {} for {}: no service on port {}", entryPort, ip, label,
           port);
    co_await refuse(s, kErrNoService);
    co_return;
  }
  if (!proveVisitor(r, *slot, entryPort, ip)) {
    co_await refuse(s, kErrBusy);
    co_return;
  }
  StreamTable::Admit why;
  auto p = openPipe(r, *t, s.get_executor(), &why);
  if (!p) {
    r.logf("TCP entry {}: visitor from {} for {}: {}", entryPort, ip, label,
           why == StreamTable::Admit::kFull ? "too many streams, busy" : "the tunnel is closing");
    co_await refuse(s, why == StreamTable::Admit::kFull ? kErrBusy : kErrNoTunnel);
    co_return;
  }
  s.expires_after(kHandshakeTimeout);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(kOK), as_tuple(use_awaitable));
  s.expires_never();
  if (wec) {
    t->streams().Remove(p.get());
    co_return;
  }
  co_await runStream(r, s, std::move(t), std::move(p), localPort, std::move(early));
}

asio::awaitable<void> serveTLSEntry(Relay::Impl& r, tcp::socket sock, int entryPort,
                                    Clock::time_point deadline, std::string ip,
                                    base::ConnGate::SlotPtr slot) {
  if (!r.entryTls) {
    r.logRefusal("TCP entry {}: TLS visitor from {} refused: no certificate for the TLS entry",
                 entryPort, ip);
    co_return;
  }
  TLSStream s(PlainStream(std::move(sock)), *r.entryTls);
  r.gate.Watch(*slot, closerOf(s));
  beast::get_lowest_layer(s).expires_at(deadline);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
  beast::get_lowest_layer(s).expires_never();
  if (ec) co_return;
  const char* sni = SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name);
  std::string name = sni ? SubdomainOf(r.opts, sni) : "";
  std::shared_ptr<Tunnel> t = name.empty() ? nullptr : r.registry.FindBySubdomain(name);
  int64_t localPort = t ? t->SubdomainService(entryPort) : 0;
  std::shared_ptr<StreamPipe> p;
  StreamTable::Admit why = StreamTable::Admit::kGone;
  if (localPort != 0 && !proveVisitor(r, *slot, entryPort, ip)) {
    co_await closeOrderly(s);
    co_return;
  }
  if (localPort != 0) p = openPipe(r, *t, s.get_executor(), &why);
  if (!p) {
    if (name.empty()) {
      r.logRefusal("TCP entry {}: TLS visitor from {}: no subdomain in the server name", entryPort,
                   ip);
    } else if (!t) {
      r.logf("TCP entry {}: TLS visitor from {} for {}: no tunnel connected", entryPort, ip, name);
    } else if (localPort == 0) {
      r.logf("TCP entry {}: TLS visitor from {} for {}: no service on this port", entryPort, ip,
             name);
    } else {
      r.logf("TCP entry {}: TLS visitor from {} for {}: refused ({})", entryPort, ip, name,
             why == StreamTable::Admit::kFull ? "too many streams" : "the tunnel is closing");
    }
    co_await closeOrderly(s);
    co_return;
  }
  std::string early;  // named: the GCC 12 co_await rule (README, Layout)
  co_await runStream(r, s, std::move(t), std::move(p), localPort, std::move(early));
}

// What the visitor sends first decides: a TLS record (a ClientHello begins
// with the handshake record type 0x16) or the plain handshake line. The
// byte is only peeked at, so the TLS engine reads it again.
asio::awaitable<void> serveEntry(Relay::Impl& r, tcp::socket sock, int entryPort, std::string ip,
                                 base::ConnGate::SlotPtr slot) {
  r.gate.Watch(*slot, [&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  const auto deadline = Clock::now() + kHandshakeTimeout;
  asio::steady_timer timer(sock.get_executor(), deadline);
  auto first = co_await (WaitReadable(sock) || timer.async_wait(as_tuple(use_awaitable)));
  if (first.index() == 1 || std::get<0>(first).state != Readable::kData) co_return;
  if (IsTLSRecordStart(std::get<0>(first).first)) {
    co_await serveTLSEntry(r, std::move(sock), entryPort, deadline, std::move(ip), std::move(slot));
  } else {
    co_await servePlainEntry(r, std::move(sock), entryPort, deadline, std::move(ip),
                             std::move(slot));
  }
}

// An exclusive port: every connection is a stream of its one service.
asio::awaitable<void> serveExclusive(Relay::Impl& r, tcp::socket sock, std::weak_ptr<Tunnel> owner,
                                     int64_t localPort, base::ConnGate::SlotPtr slot) {
  auto t = owner.lock();
  StreamTable::Admit why = StreamTable::Admit::kGone;
  // Its stream begins at once: it waits for nothing.
  if (!r.gate.Prove(*slot)) {
    AbortClose(sock);
    co_return;
  }
  auto p = t ? openPipe(r, *t, sock.get_executor(), &why) : nullptr;
  if (!p) {
    if (why == StreamTable::Admit::kFull) {
      r.logf("tunnel {}: too many streams, visitor of local port {} refused", t->identity().Key(),
             localPort);
    }
    AbortClose(sock);
    co_return;
  }
  PlainStream s(std::move(sock));
  std::string early;
  co_await runStream(r, s, std::move(t), std::move(p), localPort, std::move(early));
}

// Accepts until the acceptor is closed. `serve` starts one connection on
// the context `where` names.
template <class Where, class Serve>
asio::awaitable<void> acceptEach(Relay::Impl& r, std::shared_ptr<tcp::acceptor> acc, Where where,
                                 Serve serve) {
  for (;;) {
    auto [ec, accepted] =
        co_await acc->async_accept(where().get_executor(), as_tuple(use_awaitable));
    if (ec) {
      if (r.stopping || !acc->is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: give the running connections a moment.
      asio::steady_timer pause(acc->get_executor(), 50ms);
      co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    tcp::socket sock(std::move(accepted));
    std::string ip = PeerIP(sock);
    auto slot = r.admitConn(sock, ip, "a TCP entry");
    if (!slot) continue;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serve(std::move(sock), std::move(ip), std::move(slot)),
                   LogFault("TCP visitor"));
  }
}

}  // namespace

void Relay::Impl::startEntries() {
  for (const auto& e : entries) {
    int port = e.port;
    asio::co_spawn(
        *acceptorStrand,
        acceptEach(
            *this, e.acc, [this]() -> asio::io_context& { return pickIoc(); },
            [this, port](tcp::socket sock, std::string ip, base::ConnGate::SlotPtr slot) {
              return serveEntry(*this, std::move(sock), port, std::move(ip), std::move(slot));
            }),
        LogFault("TCP entry"));
  }
}

void Relay::Impl::closeEntries() {
  boost::system::error_code ignored;
  for (auto& e : entries) e.acc->close(ignored);
  for (auto& [port, x] : exclusive) x.acc->close(ignored);
  exclusive.clear();
}

void Relay::Impl::releaseTcp(const Tunnel* t) {
  for (auto it = exclusive.begin(); it != exclusive.end();) {
    if (it->second.owner.get() != t) {
      ++it;
      continue;
    }
    boost::system::error_code ignored;
    it->second.acc->close(ignored);
    it = exclusive.erase(it);
  }
}

wire::TcpRegistered Relay::Impl::registerTcp(
    const std::shared_ptr<Tunnel>& t, const std::vector<wire::TcpRegisterService>& services) {
  // A registration replaces the last one, exclusive ports and all.
  releaseTcp(t.get());
  const TunnelIdentity& id = t->identity();
  const bool sub = id.kind == TunnelKind::kSubdomain;
  wire::TcpRegistered reply;
  if (sub) reply.subdomain_host = subdomainHost(id.subdomain);
  if (t->Ended() || stopping) return reply;  // its ports would outlive it
  std::vector<int> ports;
  for (const auto& e : entries) ports.push_back(e.port);
  Placement placed = PlaceServices(sub, ports, services);
  for (const auto& why : placed.left_out) {
    logf("tunnel {}: TCP service left out: {}", id.Key(), why);
  }
  for (auto& s : placed.services) {
    if (s.routing == kRoutingSubdomain) {
      reply.services.push_back(std::move(s));
      continue;
    }
    int port = 0;
    for (int p = portRange ? portRange->lo : 1; portRange && p <= portRange->hi && !port; p++) {
      if (exclusive.contains(p)) continue;
      const std::string& h = portRange->host;
      std::string addr = h.empty()                          ? ":" + std::to_string(p)
                         : h.find(':') != std::string::npos ? "[" + h + "]:" + std::to_string(p)
                                                            : h + ":" + std::to_string(p);
      auto acc = BindListener(mainIoc(), addr);
      if (!acc) continue;  // another program holds it
      port = p;
      auto shared = std::shared_ptr<tcp::acceptor>(std::move(*acc));
      exclusive[p] = Exclusive{shared, t};
      std::weak_ptr<Tunnel> owner = t;
      int64_t localPort = s.local_port;
      asio::co_spawn(*acceptorStrand,
                     acceptEach(
                         *this, shared,
                         // The port's visitors are served beside their tunnel.
                         [this, owner]() -> asio::io_context& {
                           auto held = owner.lock();
                           auto* home = held ? homeOf(*held) : nullptr;
                           return home ? *home : pickIoc();
                         },
                         [this, owner, localPort](tcp::socket sock, std::string /*ip*/,
                                                  base::ConnGate::SlotPtr slot) {
                           return serveExclusive(*this, std::move(sock), owner, localPort,
                                                 std::move(slot));
                         }),
                     LogFault("exclusive port"));
    }
    if (port == 0) {
      logf("tunnel {}: TCP service for local port {} left out: {}", id.Key(), s.local_port,
           portRange ? fmt::format("no free port in {}-{}", portRange->lo, portRange->hi)
                     : std::string("no shared entry for it and no exclusive port range"));
      continue;
    }
    s.public_port = port;
    logf("tunnel {}: local port {} on exclusive port {}", id.Key(), s.local_port, port);
    reply.services.push_back(std::move(s));
  }
  t->Update([&](ClientState& st) { st.tcp_placed = reply.services; });
  return reply;
}

}  // namespace pelora::kaviorelay
