#pragma once
// One WebSocket to the tunnel service, plain (ws) or TLS (wss), behind a
// small interface so that the session code needs no Beast headers.
//
// Owned by one connection of TunnelClient (shared with its writer and
// keepalive coroutines); every call runs on the client's io_context thread.
// The rules of the WebSocket layer hold: at most one read, one write, one
// ping and one close outstanding at a time, and these four may overlap.
// closeNow() may be called at any time and makes every pending operation
// finish with an error; it is how deadlines and Close end a connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "internal/client/control_url.h"

namespace pelora::client {

struct HandshakeResult {
  boost::system::error_code ec;
  int status = 0;    // HTTP status when the service answered but refused the upgrade
  std::string body;  // the refusal's first 512 bytes
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Resolve, connect (TCP_NODELAY), TLS with host-name verification for
  // wss, then the upgrade to u.target with no subprotocol, no compression
  // and no extra headers.
  virtual boost::asio::awaitable<HandshakeResult> open(const ControlURL& u) = 0;
  // The next whole message; its bytes stay valid until the next read.
  // Returns the error and whether the message is text.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, bool>> read() = 0;
  virtual std::string_view data() const = 0;
  // One whole message (one frame).
  virtual boost::asio::awaitable<boost::system::error_code> write(bool binary,
                                                                  std::string_view data) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> ping(std::string_view payload) = 0;
  // Sends a close frame with the code and no reason, then waits for the
  // service's close frame; callers bound the wait and then closeNow().
  virtual boost::asio::awaitable<void> close(uint16_t code) = 0;
  virtual void closeNow() = 0;
  // After a read failed with the service's close frame: its code and reason.
  virtual uint16_t closeCode() const = 0;
  virtual std::string closeReason() const = 0;
  // True when the last read error was the service's close frame.
  virtual bool closedByPeer(const boost::system::error_code& ec) const = 0;
  // Called for every ping and pong frame from the service (the layer answers
  // pings itself).
  virtual void onControlFrame(std::function<void()> fn) = 0;
};

std::shared_ptr<Conn> MakeConn(boost::asio::any_io_executor ex, bool tls);

}  // namespace pelora::client
