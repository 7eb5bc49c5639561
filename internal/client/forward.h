#pragma once
// HTTP forwarding: every `request` the tunnel service sends is a visitor's
// request; it is replayed against the local HTTP service and the answer goes
// back as one `response`, or as response_start / response_chunk... /
// response_end (a known total size, or streamed as it arrives).
//
// Threads. Everything runs on the tunnel client's one io_context thread:
// TunnelClient starts Serve in a task of its own per request, so a slow
// request never holds up the reader or other requests. Rewriting a held
// body runs on a worker thread (it may take a while for a large page).
//
// Ownership. TunnelClient owns the Forwarder. Each request belongs to the
// tunnel connection it came on: it sends only through that connection's
// SendFn, and it registers with that connection's CancelScope, which closes
// its local exchange when the connection ends (nothing is ever sent for it on
// a newer connection).
//
// Memory. A visitor's body that comes in frames (request-bodies extension,
// request_body.h) streams into the local request as it arrives. A reply
// body is held whole only when it must be rewritten, and then at
// most kMaxHeldBody bytes, with at most kMaxHeldBodies held at once; every
// other body goes out as it is read. At most kMaxInFlight requests are
// served at once; more are answered 503.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "internal/base/error.h"
#include "internal/client/local_http.h"
#include "internal/wire/wire.h"

namespace pelora::client {

// Sends one whole message on the request's own tunnel connection; `bulk`
// picks the queue's bulk lane (bodies) over its control lane (small replies);
// `binary` sends it as a binary frame (a body slice, when the service asked
// for binary bodies) rather than as text. Fails with "WebSocket not
// connected" once that connection is gone.
using SendFn =
    std::function<boost::asio::awaitable<base::Status>(std::string& msg, bool bulk, bool binary)>;

// The requests of one tunnel connection, so that its end can stop them.
class CancelScope {
 public:
  uint64_t Add(std::function<void()> cancel) {
    if (cancelled_) {
      cancel();
      return 0;
    }
    fns_.emplace(++next_, std::move(cancel));
    return next_;
  }
  void Remove(uint64_t id) { fns_.erase(id); }
  void CancelAll() {
    cancelled_ = true;
    auto fns = std::move(fns_);
    fns_.clear();
    for (auto& [id, fn] : fns) fn();
  }
  bool cancelled() const { return cancelled_; }
  size_t size() const { return fns_.size(); }

 private:
  std::map<uint64_t, std::function<void()>> fns_;
  uint64_t next_ = 0;
  bool cancelled_ = false;
};

// The streaming decision: event streams, NDJSON and JSON sequences are sent
// as they arrive, unless the status has no body. contentType in lower case.
bool shouldStreamResponse(std::string_view contentType, int status);

// The checks a request passes before anything is sent to the local service:
// a url that begins with "/" and holds no CR, LF, space or other control
// character; a method and header names that are HTTP tokens; header values
// free of CR, LF and NUL. The error says what is wrong.
base::Status checkRequest(const wire::Request& r);

class Forwarder {
 public:
  static constexpr size_t kMaxInFlight = 256;
  static constexpr size_t kMaxHeldBody = 16 << 20;
  static constexpr size_t kMaxHeldBodies = 4;
  static constexpr size_t kStreamPiece = 4096;

  // localPort 0 or less: TCP-only mode (every request is answered 503).
  Forwarder(boost::asio::io_context& io, std::string localHost, int localPort);
  ~Forwarder();

  // Serves one request and sends its reply; never throws. tunnelCode is the
  // code the service gave the connection (rewriting uses it). A request
  // whose body comes in frames (body_window) takes it from `body`, fed by
  // the connection's reader.
  boost::asio::awaitable<void> Serve(wire::Request req, std::string tunnelCode, SendFn send,
                                     std::shared_ptr<CancelScope> scope,
                                     std::shared_ptr<BodySource> body = nullptr);

  size_t inFlight() const { return inFlight_; }

 private:
  struct Ctx;
  boost::asio::awaitable<base::Status> proxyRequest(Ctx& c);
  boost::asio::awaitable<base::Status> proxyRequestStreaming(Ctx& c, Exchange& ex,
                                                             const wire::Headers& headers);
  boost::asio::awaitable<base::Status> sendSliced(Ctx& c, Exchange& ex, int status,
                                                  const wire::Headers& headers);
  boost::asio::awaitable<void> acquireHeld();
  void releaseHeld();

  boost::asio::io_context& io_;
  std::string localHost_;
  int localPort_;
  std::unique_ptr<LocalHTTP> http_;
  boost::asio::thread_pool rewritePool_{1};
  size_t inFlight_ = 0;
  size_t held_ = 0;
  boost::asio::steady_timer heldFreed_;
};

}  // namespace pelora::client
