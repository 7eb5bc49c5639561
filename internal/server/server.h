#pragma once
// The remote-desktop server object behind the HTTP listener. Built once by
// the program's main, then shared by every request: SetRelayURL may be called
// from any thread (the tunnel integration), the configuration is fixed.
//
// Serving runs on an io_context driven by a small thread pool; CPU-heavy and
// blocking work (capture, encoding, platform calls) runs on a separate worker
// pool so I/O threads never stall. Beast stays out of this header.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

namespace pelora::server {

// What one connection may cost before and after it proves the token. The
// defaults are the product's; tests shorten the times and shrink the caps.
struct Limits {
  // A request's header must arrive this soon after the connection opens or
  // its first byte arrives; a keep-alive connection may wait `idle` for it.
  std::chrono::milliseconds header{10'000};
  std::chrono::milliseconds idle{60'000};
  // A request body must arrive this soon after its header.
  std::chrono::milliseconds body{60'000};
  // One response, event or WebSocket message must be taken by the peer
  // this soon, or the connection ends.
  std::chrono::milliseconds write{30'000};
  // A WebSocket viewer must say hello this soon.
  std::chrono::milliseconds hello{10'000};
  // Open connections at once (0: from the descriptor limit), and of them
  // those that have not yet passed a token check or a hello. Beyond the
  // second cap the oldest unproven connection is closed, so that an idle
  // crowd cannot keep a real viewer out.
  size_t maxConns = 0;
  size_t maxUnproven = 256;
};

class Server {
 public:
  // relayURL is the public address ("" until the tunnel integration knows it).
  Server(std::string relayURL, config::Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetRelayURL(std::string url);
  std::string RelayURL() const;
  const config::Config& Config() const;

  // Verbose session log: "[pelora] " + message, only when Verbose is on.
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (Config().Verbose) base::LogLine("[pelora] " + fmt::format(f, std::forward<A>(a)...));
  }

  // Replaces the connection limits (the product's defaults until then);
  // call before Serve.
  void SetLimits(const Limits& l);

  // Starts serving HTTP on an already listening socket with `threads` I/O
  // threads (at least one) and returns at once. listen_fd is the socket's
  // native handle (a SOCKET on Windows) of the family `ipv6` says; the server
  // takes ownership of it. on_fatal is called (from an I/O thread) if
  // serving fails for any reason other than Shutdown. An error when the
  // socket cannot be taken over; nothing is served then.
  base::Status Serve(std::intptr_t listen_fd, bool ipv6, int threads,
                     std::function<void(const base::Error&)> on_fatal);

  // Orderly stop: stop accepting, close idle connections, wait for running
  // requests to end for at most `limit`; upgraded WebSockets are not waited
  // for. Then stops the I/O threads and joins them.
  void Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::server
