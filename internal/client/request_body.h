#pragma once
// A visitor's request body as it arrives through the tunnel (request-bodies
// extension): the service sends it in binary frames under the request's id,
// never more than the window we offered unacknowledged, then
// request_body_end. The body is handed to the local request as it comes
// (BodySource), and each piece the local service has taken is acknowledged
// (tcp_ack by request id), so a request holds at most one window here.
//
// Threads. Everything runs on the tunnel client's one io_context thread:
// the tunnel's reader calls the On* handlers inline (they never wait), the
// local exchange reads.
//
// Ownership. The tunnel connection the request came on keeps a table of
// them by id while the request is served; its end cancels them.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/client/local_http.h"

namespace pelora::client {

// The window offered in client_info: bytes of one request's body in flight
// towards the client at most.
inline constexpr int64_t kRequestBodyWindow = 256 * 1024;

class RequestBody : public BodySource {
 public:
  // Sends one control message (the acknowledgement) on the request's own
  // tunnel connection.
  using SendFn = std::function<boost::asio::awaitable<base::Status>(std::string& msg)>;

  RequestBody(boost::asio::any_io_executor ex, std::string id, int64_t window, SendFn send);

  // ---- the tunnel's reader; never waits ----
  // The next slice. More than the window unacknowledged breaks the body.
  void OnSlice(std::string_view payload);
  void OnEnd(bool aborted);
  // The tunnel connection ended: the body breaks off.
  void Cancel();

  // ---- the local exchange ----
  boost::asio::awaitable<base::Result<size_t>> read(std::string& out, size_t max) override;
  boost::asio::awaitable<void> written(size_t n) override;

 private:
  void breakOff(std::string why);

  const std::string id_;
  const int64_t window_;
  SendFn send_;
  std::deque<std::string> queue_;
  int64_t unacked_ = 0;  // received and not yet acknowledged
  bool ended_ = false;
  std::string broken_;  // why it broke off; empty while whole
  boost::asio::steady_timer wake_;
};

}  // namespace pelora::client
