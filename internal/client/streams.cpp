// TCP and WebSocket streams of one tunnel connection.
#include "internal/client/streams.h"
#include "internal/base/grow.h"

#include <deque>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/text.h"
#include "internal/client/console.h"
#include "internal/client/forward.h"

namespace pelora::client {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kDrainLimit = 2s;         // queued bytes get this long to reach the local side
constexpr auto kDialPause = 500ms;       // between the three attempts of a local dial
constexpr auto kWSHandshakeLimit = 10s;  // the local WebSocket's opening
// A local WebSocket message must fit one tunnel message once in Base64.
constexpr size_t kWSMessageMax = wire::kMaxMessageBytes / 4 * 3 - 64 * 1024;

const std::map<int64_t, const char*> kPortNames = {
    {22, "ssh"},          {21, "ftp"},     {3306, "mysql"},
    {5432, "postgresql"}, {6379, "redis"}, {27017, "mongodb"},
};

std::string tcpClose(const std::string& id) {
  std::string s;
  wire::Encode(s, wire::TcpClose{id});
  return s;
}

std::string errText(const error_code& ec) {
  return ec == beast::error::timeout ? "i/o timeout" : ec.message();
}

// The visitor's headers for the local WebSocket's opening, less those that
// belong to this one hop and those that could not go on a request line.
std::vector<std::pair<std::string, std::string>> localWSHeaders(const wire::Headers& in) {
  static const std::set<std::string> kDropped = {"host",
                                                 "upgrade",
                                                 "connection",
                                                 "http2-settings",
                                                 "sec-websocket-key",
                                                 "sec-websocket-version",
                                                 "sec-websocket-protocol",
                                                 "sec-websocket-extensions"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : in) {
    if (kDropped.contains(base::ToLower(k))) continue;
    bool token = !k.empty() && k.find_first_of(" :\r\n\t") == std::string::npos;
    if (!token || v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    out.emplace_back(wire::CanonicalHeaderName(k), v);
  }
  return out;
}

}  // namespace

std::vector<wire::TcpRegisterService> buildTCPServices(std::string_view tcpPorts) {
  std::vector<wire::TcpRegisterService> out;
  while (!tcpPorts.empty()) {
    size_t comma = tcpPorts.find(',');
    std::string_view part = base::TrimSpace(tcpPorts.substr(0, comma));
    tcpPorts = comma == std::string_view::npos ? std::string_view() : tcpPorts.substr(comma + 1);
    std::string_view digits = part;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    int64_t port = std::stoll(std::string(digits)) * (neg ? -1 : 1);
    auto it = kPortNames.find(port);
    out.push_back({port, it != kPortNames.end() ? it->second : fmt::format("tcp-{}", port)});
  }
  return out;
}

std::string printConnectionHint(int64_t localPort, int64_t publicPort,
                                std::string_view subdomainHost) {
  int64_t bridge = publicPort + 10000;
  if (bridge > 65535) bridge = publicPort + 1000;
  std::string pub = fmt::format("        Public connect:  kavio tcp-proxy -l {} {} {}\n", bridge,
                                subdomainHost, publicPort);
  switch (localPort) {
    case 21:
      return pub + fmt::format("                         ftp 127.0.0.1 {}\n", bridge) +
             "        LAN connect:     ftp <local-ip> 21\n";
    case 22:
      return fmt::format("        Public connect:  ssh user@{}\n", subdomainHost) +
             "        (add to ~/.ssh/config:  ProxyCommand kavio ssh-proxy %h %p)\n"
             "        LAN connect:     ssh user@<local-ip>   (no kavio needed)\n";
    case 3306:
      return pub +
             fmt::format("                         mysql -h 127.0.0.1 -P {} -u user -p\n", bridge) +
             "        LAN connect:     mysql -h <local-ip> -P 3306 -u user -p\n";
    case 3389:
      return "        LAN connect:     mstsc /v:<local-ip>:3389   (or just mstsc /v:<hostname>)\n" +
             pub +
             fmt::format("                         mstsc /v:127.0.0.1:{}   (in another terminal)\n",
                         bridge);
    case 5432:
      return pub +
             fmt::format("                         psql -h 127.0.0.1 -p {} -U user\n", bridge) +
             "        LAN connect:     psql -h <local-ip> -p 5432 -U user\n";
    case 6379:
      return pub + fmt::format("                         redis-cli -h 127.0.0.1 -p {}\n", bridge) +
             "        LAN connect:     redis-cli -h <local-ip> -p 6379\n";
    case 27017:
      return pub +
             fmt::format("                         mongosh --host 127.0.0.1 --port {}\n", bridge) +
             "        LAN connect:     mongosh --host <local-ip> --port 27017\n";
    default:
      return pub +
             fmt::format("                         then connect your client to 127.0.0.1:{}\n",
                         bridge) +
             fmt::format("        LAN connect:     use <local-ip>:{} directly\n", localPort);
  }
}

std::string describeTCPRegistered(const wire::TcpRegistered& m) {
  std::string out;
  const std::string& host = m.subdomain_host;
  for (const auto& s : m.services) {
    std::string name = s.name.empty() ? "tcp" : s.name;
    if (s.routing == "subdomain" && !host.empty()) {
      out += fmt::format("  [TCP] {} -> localhost:{} (subdomain: {}:{})\n", name, s.local_port,
                         host, s.public_port);
      out += printConnectionHint(s.local_port, s.public_port, host);
    } else if (!host.empty()) {
      out += fmt::format(
          "  [TCP] {} -> localhost:{} (public: {}:{}) [Port conflict, fell back to range port]\n",
          name, s.local_port, host, s.public_port);
      out += fmt::format(
          "        Hint: Port {} is occupied by another subdomain, please use a different port\n",
          s.local_port);
    } else {
      out += fmt::format("  [TCP] {} -> localhost:{} (Public port: {})\n", name, s.local_port,
                         s.public_port);
    }
  }
  return out;
}

std::string describeSubdomainRegistered(const wire::SubdomainRegistered& m) {
  return fmt::format("  [Subdomain] localhost:{} -> {}\n", m.local_port, m.subdomain_url);
}

// ---- TCP streams ----

struct StreamTable::TcpStream {
  TcpStream(asio::io_context& io, std::string id)
      : id(std::move(id)), sock(io), credit(io), wake(io), drainLimit(io), done(io) {}
  std::string id;
  tcp::socket sock;
  std::deque<std::string> q;  // payloads for the local side
  size_t queuedBytes = 0;
  // Flow-control extension (peerWindow above 0): bytes sent to the service
  // and not yet acknowledged, and bytes written locally not yet acknowledged
  // to it.
  int64_t peerWindow = 0;
  int64_t inflight = 0;
  int64_t delivered = 0;
  asio::steady_timer credit;  // the local reader waits here for acknowledgements
  bool shut = false;          // nothing more is queued
  bool relayDone = false;
  bool writerDone = false;
  asio::steady_timer wake;        // the writer waits here for payloads
  asio::steady_timer drainLimit;  // ends a drain that takes too long
  asio::steady_timer done;        // waits for the relay and writer to end

  void kick() { wake.cancel(); }
  // Ends at once: the socket closes and queued payloads are dropped.
  void shutdownNow() {
    shut = true;
    error_code ignored;
    sock.close(ignored);
    kick();
    credit.cancel();
  }
  // Ends once the queue is written, or after the drain limit.
  void shutdownAfterDrain() {
    if (shut) return;
    shut = true;
    kick();
    drainLimit.expires_after(kDrainLimit);
    drainLimit.async_wait([this](error_code ec) {
      if (!ec) shutdownNow();
    });
  }
};

StreamTable::StreamTable(asio::io_context& io, std::string localHost, int localPort,
                         std::vector<int64_t> tcpPorts, SendFn send)
    : io_(io),
      localHost_(std::move(localHost)),
      localPort_(localPort),
      tcpPorts_(std::move(tcpPorts)),
      send_(std::move(send)) {}

StreamTable::~StreamTable() = default;

void StreamTable::spawn(const char* what, std::function<asio::awaitable<void>()> fn) {
  asio::co_spawn(
      io_,
      [self = shared_from_this(), fn = std::move(fn)]() -> asio::awaitable<void> { co_await fn(); },
      [what](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          Outf("  [TCP] {} panic: {}\n", what, x.what());
        }
      });
}

asio::awaitable<void> StreamTable::sendClose(std::string id) {
  std::string msg = tcpClose(id);
  const std::string key = wire::StreamKey(id);  // named: see Outbox::Push on temporaries
  (void)co_await send_(msg, false, key);
}

void StreamTable::OnTCPOpen(const wire::TcpOpen& m) {
  if (m.stream_id.empty() || m.local_port == 0) return;
  const std::string& id = m.stream_id;
  bool registered = std::find(tcpPorts_.begin(), tcpPorts_.end(), m.local_port) != tcpPorts_.end();
  bool taken = tcp_.contains(id) || ws_.contains(id);
  if (closed_ || !registered || taken || id.size() > wire::kMaxStreamIdBytes) {
    if (!registered) Outf("  [TCP] Refused stream to unregistered local port {}\n", m.local_port);
    if (taken) Outf("  [TCP] Refused stream {}: the id is already open\n", id);
    // The refusal leaves a stream that is open under that id as it is.
    spawn("tcp_close", [this, id]() { return sendClose(id); });
    return;
  }
  // Hold the id while dialling, so that a second open for it is refused.
  tcp_[id] = nullptr;
  spawn("handleTCPOpen",
        [this, id, port = m.local_port, window = m.window]() { return openTCP(id, port, window); });
}

asio::awaitable<void> StreamTable::openTCP(std::string id, int64_t port, int64_t window) {
  auto release = [&] {
    auto it = tcp_.find(id);
    if (it != tcp_.end() && !it->second) tcp_.erase(it);
  };
  std::string addr = fmt::format("{}:{}", localHost_, port);
  tcp::resolver resolver(io_);
  auto [rec, results] =
      co_await resolver.async_resolve(localHost_, std::to_string(port), as_tuple(use_awaitable));
  if (rec) {
    Outf("  [TCP] Address parse failed {}: {}\n", addr, rec.message());
    release();
    co_await sendClose(id);
    co_return;
  }
  // IPv4 first, as local services most often listen there.
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) eps.push_back(r.endpoint());
  }
  for (const auto& r : results) {
    if (!r.endpoint().address().is_v4()) eps.push_back(r.endpoint());
  }
  auto st = std::make_shared<TcpStream>(io_, id);
  error_code last;
  bool ok = false;
  for (int attempt = 1; attempt <= 3 && !closed_; attempt++) {
    if (attempt > 1) {
      asio::steady_timer pause(io_, kDialPause);
      co_await pause.async_wait(as_tuple(use_awaitable));
    }
    error_code ignored;
    st->sock.close(ignored);
    auto [cec, ep] = co_await asio::async_connect(st->sock, eps, as_tuple(use_awaitable));
    if (!cec) {
      ok = true;
      break;
    }
    last = cec;
    Outf("  [TCP] Connect to local port {} failed (attempt {}/3): {}\n", port, attempt,
         cec.message());
  }
  if (!ok) {
    if (!closed_)
      Outf("  [TCP] Connect to local port {} failed after 3 attempts: {}\n", port, last.message());
    release();
    co_await sendClose(id);
    co_return;
  }
  if (closed_) {
    release();
    co_return;
  }
  error_code ignored;
  st->sock.set_option(tcp::no_delay(true), ignored);
  st->peerWindow = std::max<int64_t>(window, 0);
  tcp_[id] = st;
  // The writer may start at once; the local side is read only once the
  // service knows the stream is open.
  spawn("tcpStreamWriter", [this, st]() { return tcpStreamWriter(st); });
  std::string opened;
  wire::Encode(opened, wire::TcpOpened{id});
  const std::string key = wire::StreamKey(id);
  if (!co_await send_(opened, false, key)) {
    st->shutdownNow();
    removeTCP(st);
    co_return;
  }
  spawn("tcpLocalRelay", [this, st]() { return tcpLocalRelay(st); });
}

void StreamTable::removeTCP(const std::shared_ptr<TcpStream>& st) {
  auto it = tcp_.find(st->id);
  if (it != tcp_.end() && it->second == st) tcp_.erase(it);
}

asio::awaitable<void> StreamTable::tcpLocalRelay(std::shared_ptr<TcpStream> st) {
  const size_t head = 1 + st->id.size();
  const std::string key = wire::StreamKey(st->id);
  bool localEOF = false;
  for (;;) {
    // With the extension, no more than the service's window in flight.
    while (st->peerWindow > 0 && st->inflight >= st->peerWindow && st->sock.is_open()) {
      st->credit.expires_at(Clock::time_point::max());
      co_await st->credit.async_wait(as_tuple(use_awaitable));
    }
    size_t room = kTCPReadBytes;
    if (st->peerWindow > 0) {
      room = std::min(room, static_cast<size_t>(st->peerWindow - st->inflight));
    }
    // Wait for data before taking a buffer: an idle stream holds none.
    auto [wec] = co_await st->sock.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    if (wec) break;
    std::string frame;
    base::GrowUninitialized(frame, head + room);
    frame[0] = static_cast<char>(st->id.size());
    std::memcpy(frame.data() + 1, st->id.data(), st->id.size());
    auto [ec, n] = co_await st->sock.async_read_some(asio::buffer(frame.data() + head, room),
                                                     as_tuple(use_awaitable));
    if (ec || n == 0) {
      localEOF = ec == asio::error::eof;
      break;
    }
    frame.resize(head + n);
    st->inflight += static_cast<int64_t>(n);
    if (!co_await send_(frame, true, key)) break;
  }
  if (localEOF && !st->shut) {
    // The local side said all it had to say; what it is still owed goes out
    // first.
    st->shutdownAfterDrain();
    while (!st->writerDone) {
      st->done.expires_after(kDrainLimit + 100ms);
      co_await st->done.async_wait(as_tuple(use_awaitable));
    }
  }
  st->relayDone = true;
  removeTCP(st);
  st->shutdownNow();
  co_await sendClose(st->id);
}

asio::awaitable<void> StreamTable::tcpStreamWriter(std::shared_ptr<TcpStream> st) {
  const std::string ahead;  // acknowledgements go ahead of stream data
  auto acknowledge = [&]() -> asio::awaitable<void> {
    std::string ack;
    wire::Encode(ack, wire::TcpAck{st->id, std::exchange(st->delivered, 0)});
    (void)co_await send_(ack, false, ahead);
  };
  for (;;) {
    while (st->q.empty() && !st->shut) {
      // A small remainder is acknowledged once nothing more came for a
      // moment; a kick (more data, the end) cancels the wait.
      const bool owed = st->peerWindow > 0 && st->delivered > 0;
      st->wake.expires_at(owed ? Clock::now() + kAckDelay : Clock::time_point::max());
      auto [ec] = co_await st->wake.async_wait(as_tuple(use_awaitable));
      if (!ec && owed && st->q.empty() && !st->shut && st->delivered > 0) co_await acknowledge();
    }
    if (st->q.empty()) break;  // shut and drained
    std::string p = std::move(st->q.front());
    st->q.pop_front();
    st->queuedBytes -= p.size();
    auto [ec, n] = co_await asio::async_write(st->sock, asio::buffer(p), as_tuple(use_awaitable));
    if (ec) {
      Outf("  [TCP] stream {} local write failed: {}\n", st->id, ec.message());
      st->shutdownNow();
      removeTCP(st);
      break;
    }
    if (st->peerWindow > 0) {
      // Credit back once half a window is through, or enough of it when the
      // queue has run empty (a smaller remainder waits above).
      st->delivered += static_cast<int64_t>(p.size());
      if (st->delivered >= kStreamWindow / 2 || (st->q.empty() && st->delivered >= kAckAtLeast)) {
        co_await acknowledge();
      }
    }
  }
  st->writerDone = true;
  st->drainLimit.cancel();
  // Drained: the local side gets its end of stream, and the relay its end.
  error_code ignored;
  st->sock.shutdown(tcp::socket::shutdown_send, ignored);
  if (!st->relayDone) st->sock.close(ignored);
  st->credit.cancel();
  st->done.cancel();
}

void StreamTable::OnBinary(std::string_view data) {
  auto f = wire::ParseFrame(data);
  if (!f) return;
  auto it = tcp_.find(std::string(f->stream_id));
  if (it == tcp_.end() || !it->second) return;
  auto st = it->second;
  if (st->shut) return;
  // With the extension the service keeps within our window; without it, a
  // stream whose local side does not keep up is dropped.
  bool full = st->peerWindow > 0
                  ? st->queuedBytes + f->payload.size() > static_cast<size_t>(kStreamWindow)
                  : st->q.size() >= kTCPQueuePayloads;
  if (full) {
    Outf("  [TCP] stream {} write queue full (slow local app), dropping stream\n", st->id);
    st->shutdownNow();
    removeTCP(st);
    return;
  }
  st->queuedBytes += f->payload.size();
  st->q.emplace_back(f->payload);
  st->kick();
}

void StreamTable::OnTCPAck(const wire::TcpAck& m) {
  auto it = tcp_.find(m.stream_id);
  if (it == tcp_.end() || !it->second || it->second->peerWindow <= 0 || m.bytes <= 0) return;
  auto& st = it->second;
  st->inflight = std::max<int64_t>(0, st->inflight - m.bytes);
  st->credit.cancel();
}

// ---- WebSocket streams ----

struct StreamTable::WsStream {
  WsStream(asio::io_context& io, std::string id) : id(std::move(id)), ws(io), wake(io) {}
  std::string id;
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::pair<int64_t, std::string>> q;
  bool readerDone = false;
  bool stop = false;      // the service closed it, or the connection ended
  bool overflow = false;  // the visitor sent faster than the local side took
  asio::steady_timer wake;
  void kick() { wake.cancel(); }
};

void StreamTable::OnWSUpgrade(wire::WsUpgrade m) {
  spawn("handleWSUpgrade",
        [this, m = std::move(m)]() mutable { return handleWSUpgrade(std::move(m)); });
}

asio::awaitable<void> StreamTable::handleWSUpgrade(wire::WsUpgrade m) {
  if (!co_await admitWS(m)) co_return;
  auto st = co_await dialWS(m);
  if (!st) co_return;
  ws_[st->id] = st;
  std::string opened;
  wire::Encode(opened, wire::TcpOpened{st->id});
  const std::string key = wire::StreamKey(st->id);
  (void)co_await send_(opened, false, key);
  spawn("ws reader", [this, st]() { return wsLocalReader(st); });
  co_await wsLocalWriter(st);
}

asio::awaitable<bool> StreamTable::admitWS(const wire::WsUpgrade& m) {
  const std::string& id = m.stream_id;
  if (localPort_ <= 0) {
    std::string msg;
    wire::Encode(msg, wire::WsClose{id, "no local HTTP service configured"});
    const std::string key = wire::StreamKey(id);
    (void)co_await send_(msg, false, key);
    co_return false;
  }
  if (id.empty()) co_return false;
  if (closed_ || tcp_.contains(id) || ws_.contains(id) || id.size() > wire::kMaxStreamIdBytes) {
    co_await sendClose(id);
    co_return false;
  }
  if (!m.url.starts_with("/") ||
      m.url.find_first_of(std::string_view(" \r\n\0", 4)) != std::string::npos) {
    Outf("  [WS proxy] Connect to local WebSocket failed: {}\n", "invalid URL");
    co_await sendClose(id);
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::shared_ptr<StreamTable::WsStream>> StreamTable::dialWS(
    const wire::WsUpgrade& m) {
  const std::string& id = m.stream_id;
  auto st = std::make_shared<WsStream>(io_, id);
  ws_[id] = nullptr;  // held while the local handshake runs
  auto fail = [&](const std::string& why) -> asio::awaitable<void> {
    Outf("  [WS proxy] Connect to local WebSocket failed: {}\n", why);
    auto it = ws_.find(id);
    if (it != ws_.end() && !it->second) ws_.erase(it);
    co_await sendClose(id);
  };
  tcp::resolver resolver(io_);
  auto [rec, results] = co_await resolver.async_resolve(localHost_, std::to_string(localPort_),
                                                        as_tuple(use_awaitable));
  if (rec) {
    co_await fail(rec.message());
    co_return nullptr;
  }
  auto& lower = beast::get_lowest_layer(st->ws);
  lower.expires_after(kWSHandshakeLimit);
  auto [cec, ep] = co_await lower.async_connect(results, as_tuple(use_awaitable));
  if (cec) {
    co_await fail(errText(cec));
    co_return nullptr;
  }
  error_code ignored;
  lower.socket().set_option(tcp::no_delay(true), ignored);
  st->ws.set_option(websocket::stream_base::decorator(
      [headers = localWSHeaders(m.headers)](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
      }));
  st->ws.read_message_max(kWSMessageMax);
  std::string host = m.host;
  if (host.empty() || host.find_first_of(" \r\n") != std::string::npos) {
    host = fmt::format("{}:{}", localHost_, localPort_);
  }
  auto [hec] = co_await st->ws.async_handshake(host, m.url, as_tuple(use_awaitable));
  lower.expires_never();
  if (hec) {
    co_await fail(errText(hec));
    co_return nullptr;
  }
  if (closed_) {
    ws_.erase(id);
    co_return nullptr;
  }
  co_return st;
}

asio::awaitable<void> StreamTable::wsLocalReader(std::shared_ptr<WsStream> st) {
  const std::string key = wire::StreamKey(st->id);
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await st->ws.async_read(buf, as_tuple(use_awaitable));
    if (ec) break;
    std::string msg;
    auto data = buf.cdata();
    wire::EncodeWsData(msg, st->id, st->ws.got_text() ? 1 : 2,
                       std::string_view(static_cast<const char*>(data.data()), data.size()));
    (void)co_await send_(msg, false, key);
  }
  st->readerDone = true;
  st->kick();
}

asio::awaitable<void> StreamTable::wsLocalWriter(std::shared_ptr<WsStream> st) {
  auto& lower = beast::get_lowest_layer(st->ws);
  for (;;) {
    while (st->q.empty() && !st->readerDone && !st->stop && !st->overflow) {
      st->wake.expires_at(Clock::time_point::max());
      co_await st->wake.async_wait(as_tuple(use_awaitable));
    }
    if (st->overflow) {
      Outf("  [WS proxy] stream {}: the local side reads too slowly, closing it\n", st->id);
      lower.expires_after(kDrainLimit);
      (void)co_await st->ws.async_close(websocket::close_code::internal_error,
                                        as_tuple(use_awaitable));
      break;
    }
    if (st->readerDone) break;
    if (st->q.empty()) {  // stopped by the service or the connection's end
      lower.expires_after(kDrainLimit);
      (void)co_await st->ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
      break;
    }
    auto [type, data] = std::move(st->q.front());
    st->q.pop_front();
    st->ws.text(type == 1);
    auto [ec, n] = co_await st->ws.async_write(asio::buffer(data), as_tuple(use_awaitable));
    if (ec) break;
  }
  auto it = ws_.find(st->id);
  if (it != ws_.end() && it->second == st) ws_.erase(it);
  st->q.clear();
  error_code ignored;
  lower.socket().close(ignored);
  co_await sendClose(st->id);
}

void StreamTable::OnWSData(wire::WsData m) {
  // Only text and binary messages, and only data that decoded.
  if ((m.msg_type != 1 && m.msg_type != 2) || !m.base64_ok) return;
  auto it = ws_.find(m.stream_id);
  if (it == ws_.end() || !it->second) return;
  auto st = it->second;
  if (st->stop || st->overflow) return;
  if (st->q.size() >= kWSQueueMessages) {
    st->overflow = true;
    st->kick();
    return;
  }
  st->q.emplace_back(m.msg_type, std::move(m.data));
  st->kick();
}

void StreamTable::OnTCPClose(const std::string& id) {
  if (auto it = tcp_.find(id); it != tcp_.end() && it->second) {
    auto st = it->second;
    tcp_.erase(it);
    st->shutdownAfterDrain();
    return;
  }
  if (auto it = ws_.find(id); it != ws_.end() && it->second) {
    it->second->stop = true;
    it->second->kick();
  }
}

void StreamTable::CloseAll() {
  closed_ = true;
  auto tcp = std::move(tcp_);
  tcp_.clear();
  for (auto& [id, st] : tcp) {
    if (st) st->shutdownAfterDrain();
  }
  for (auto& [id, st] : ws_) {
    if (!st) continue;
    st->stop = true;
    st->kick();
  }
}

}  // namespace pelora::client
