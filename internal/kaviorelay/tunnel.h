#pragma once
// One connected tunnel: who it is (free path code or registered subdomain,
// the client's id and address), the outbox in front of its single writer,
// the replies its client owes visitors, its visitors' streams, and what its
// client told about itself. Shared between the connection that owns it and the registry's
// lookups (visitor entries find it there and hold it while they wait); the
// connection's coroutines are the only ones that touch its WebSocket.
//
// Any thread; the recorded client state has its own lock.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "internal/kaviorelay/budget.h"
#include "internal/kaviorelay/outbox.h"
#include "internal/kaviorelay/pending.h"
#include "internal/kaviorelay/streams.h"
#include "internal/wire/wire.h"

namespace pelora::kaviorelay {

enum class TunnelKind { kFree, kSubdomain };

struct TunnelIdentity {
  TunnelKind kind = TunnelKind::kFree;
  std::string code;       // free tunnels: the path code
  std::string subdomain;  // subdomain tunnels: the registered name
  std::string client_id;  // as the client gave it; may be empty
  std::string client_ip;
  // The registry key: one connection per tunnel.
  std::string Key() const {
    return kind == TunnelKind::kFree ? "free:" + code : "sub:" + subdomain;
  }
};

// What the client announced (client_info, tcp_register, p2p_info).
struct ClientState {
  std::string local_host;
  int64_t local_port = 0;
  int64_t stream_window = 0;   // > 0: the client offered the flow-control extension
  bool binary_bodies = false;  // the client offered to send reply bodies as binary frames
  // > 0: the client takes request bodies as binary frames, this much of
  // one in flight (at most kMaxRequestBodyWindow)
  int64_t request_body_window = 0;
  std::vector<wire::TcpRegisterService> tcp_services;
  // Where the relay offers them (the last tcp_registered).
  std::vector<wire::TcpService> tcp_placed;
  wire::P2pInfo p2p;
  // The direct addresses the relay has checked (direct.h), as
  // "http://host:port"; which report they belong to.
  std::string direct_v4, direct_v6;
  uint64_t p2p_report = 0;
  // The reported addresses that can be the client's, as (type, base), for
  // the next round of checks; a round is scheduled; when the last began.
  std::vector<std::pair<std::string, std::string>> direct_candidates;
  bool direct_check_due = false;
  std::optional<std::chrono::steady_clock::time_point> direct_checked_at;
};

class Tunnel {
 public:
  Tunnel(TunnelIdentity id, boost::asio::any_io_executor ex, size_t bulk_limit_bytes,
         size_t body_budget_bytes = 16 << 20)
      : id_(std::move(id)),
        home_(&boost::asio::query(ex, boost::asio::execution::context)),
        bodies_(body_budget_bytes),
        outbox_(std::move(ex), bulk_limit_bytes) {
    Touch();
  }

  // The execution context its connection runs on.
  boost::asio::execution_context& home() const { return *home_; }

  const TunnelIdentity& identity() const { return id_; }
  Outbox& outbox() { return outbox_; }
  PendingReplies& pending() { return pending_; }
  StreamTable& streams() { return streams_; }
  // Its visitors' request bytes held in the relay, and its requests in
  // flight towards the client (budget.h).
  ByteBudget& bodies() { return bodies_; }
  RequestSlots& requests() { return requests_; }

  // A new stream under id, in the table; nothing (and why) when the tunnel
  // has ended or has too many. TCP streams of a client that offered a
  // stream window use the flow-control extension.
  std::shared_ptr<StreamPipe> OpenStream(std::string id, StreamPipe::Kind kind,
                                         boost::asio::any_io_executor ex, StreamTable::Admit* why) {
    int64_t peer = kind == StreamPipe::Kind::kTcp ? State().stream_window : 0;
    auto p = std::make_shared<StreamPipe>(std::move(id), kind, std::move(ex), peer,
                                          peer > 0 ? kStreamWindow : 0);
    *why = streams_.Add(p);
    return *why == StreamTable::Admit::kAdded ? p : nullptr;
  }

  // The stream's tcp_close, under the stream's own key in the outbox: it
  // goes after the data the stream has queued, never ahead of it.
  boost::asio::awaitable<void> SendStreamClose(std::string id) {
    Outbox::Item item{Outbox::Item::kText, {}, 0, wire::StreamKey(id)};
    wire::Encode(item.data, wire::TcpClose{id});
    (void)co_await outbox_.PushBulk(std::move(item));
  }

  // The local port of the service offered on the shared entries under this
  // port, or 0.
  int64_t SubdomainService(int64_t public_port) const {
    std::lock_guard lock(mu_);
    for (const auto& s : state_.tcp_placed) {
      if (s.routing == "subdomain" && s.public_port == public_port) return s.local_port;
    }
    return 0;
  }

  // The connection has ended (set once by its owner).
  void MarkEnded() { ended_.store(true); }
  bool Ended() const { return ended_.load(); }

  // Inbound traffic of any kind (messages, ping and pong frames).
  void Touch() {
    last_inbound_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point LastInbound() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_inbound_.load(std::memory_order_relaxed)));
  }

  void Update(const std::function<void(ClientState&)>& f) {
    std::lock_guard lock(mu_);
    f(state_);
  }
  ClientState State() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  // One member, without copying the whole state (asked once per request).
  bool BinaryBodies() const {
    std::lock_guard lock(mu_);
    return state_.binary_bodies;
  }
  int64_t RequestBodyWindow() const {
    std::lock_guard lock(mu_);
    return state_.request_body_window;
  }
  // The checked direct addresses, IPv4 then IPv6 ("" none).
  std::pair<std::string, std::string> DirectBases() const {
    std::lock_guard lock(mu_);
    return {state_.direct_v4, state_.direct_v6};
  }

 private:
  const TunnelIdentity id_;
  boost::asio::execution_context* const home_;
  // Before the outbox: the holds of the messages in it come back here.
  ByteBudget bodies_;
  Outbox outbox_;
  RequestSlots requests_{kMaxRequestsInFlight, kMaxRequestsWaiting};
  PendingReplies pending_;
  StreamTable streams_;
  std::atomic<bool> ended_{false};
  std::atomic<std::chrono::steady_clock::rep> last_inbound_{0};
  mutable std::mutex mu_;
  ClientState state_;
};

}  // namespace pelora::kaviorelay
