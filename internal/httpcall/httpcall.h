#pragma once
// One HTTP/1.1 request and its reply, over plain TCP or TLS: the tunnel
// service's management API, the tray's screenshot fetch, the UPnP gateway
// and the DevTools target list all go through here.
//
// Two faces of one exchange:
//   - Exchange, a coroutine on the caller's executor (the DevTools client
//     runs it on its own I/O thread); the deadline bounds connect, write and
//     read through the socket's expiry.
//   - Call, which blocks the calling thread: a private io_context run in
//     short slices, so that the deadline and the stop token are honoured
//     whatever the peer does.
// Errors carry the reason alone ("Connection refused", "timed out"); callers
// put their own words (which request it was) in front.
#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/base/error.h"

namespace pelora::httpcall {

using Clock = std::chrono::steady_clock;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://; Host is its authority as written
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // with a Content-Length where the method has a body
};

struct Limits {
  size_t maxBody = 1 << 20;      // a longer reply is a failure
  size_t maxHeader = 64 * 1024;  // the reply's status line and headers
  bool lookUpNames = true;       // false: the host must be an address
};

struct Reply {
  int status = 0;
  std::string body;
};

// From a coroutine, pass named objects: the GCC 12 co_await rule (README, Layout).
boost::asio::awaitable<base::Result<Reply>> Exchange(Request req, Limits limits,
                                                     Clock::time_point deadline);

// Ends by the reply, the deadline ("timed out") or a stop ("cancelled").
base::Result<Reply> Call(const Request& req, const Limits& limits, Clock::time_point deadline,
                         std::stop_token stop = {});

}  // namespace pelora::httpcall
