#pragma once
// One connected tunnel: who it is (free path code or registered subdomain,
// the client's id and address), the outbox in front of its single writer,
// the replies its client owes visitors, and what its client told about
// itself. Shared between the connection that owns it and the registry's
// lookups (visitor entries find it there and hold it while they wait); the
// connection's coroutines are the only ones that touch its WebSocket.
//
// Any thread; the recorded client state has its own lock.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/kaviorelay/outbox.h"
#include "internal/kaviorelay/pending.h"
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
  std::vector<wire::TcpRegisterService> tcp_services;
  wire::P2pInfo p2p;
};

class Tunnel {
 public:
  Tunnel(TunnelIdentity id, boost::asio::any_io_executor ex, size_t bulk_limit_bytes)
      : id_(std::move(id)), outbox_(std::move(ex), bulk_limit_bytes) {
    Touch();
  }

  const TunnelIdentity& identity() const { return id_; }
  Outbox& outbox() { return outbox_; }
  PendingReplies& pending() { return pending_; }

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

 private:
  const TunnelIdentity id_;
  Outbox outbox_;
  PendingReplies pending_;
  std::atomic<std::chrono::steady_clock::rep> last_inbound_{0};
  mutable std::mutex mu_;
  ClientState state_;
};

}  // namespace pelora::kaviorelay
