#pragma once
// The remote-desktop server object behind the HTTP listener. Built once by
// the program's main, then shared by every request: SetRelayURL may be called
// from any thread (the tunnel integration), the configuration is fixed.
//
// Serving runs on an io_context driven by a small thread pool; CPU-heavy and
// blocking work (capture, encoding, platform calls) runs on a separate worker
// pool so I/O threads never stall. Beast stays out of this header.
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

namespace pelora::server {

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

  // Starts serving HTTP on an already listening socket (native handle, the
  // server takes ownership) with `threads` I/O threads. Returns at once.
  // on_fatal is called (from an I/O thread) if serving fails for any reason
  // other than Shutdown.
  base::Status Serve(int listen_fd, bool ipv6, int threads,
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
