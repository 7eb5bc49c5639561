#pragma once
// The tunnel client's HTTP client for the local service: keep-alive
// connections to one host and port, reused across requests, and the
// response body as a stream of decoded bytes.
//
// Used by the request forwarding (forward.cpp) on the client's one
// io_context thread; nothing here is thread-safe. A LocalHTTP outlives every
// Exchange it starts.
//
// Rules it keeps: a connection is dialled with a 10-second limit and
// TCP_NODELAY; at most kMaxIdle idle connections are kept, each for at most
// 90 seconds; redirects are never followed; there is no overall time-out on
// a request or its body. A request sent on a reused connection that fails
// before any byte of an answer came is sent once more on a new connection
// (the local service may have closed an idle one just then).
//
// Transparent gzip: when the caller asks for it, the request carries
// "Accept-Encoding: gzip" and a gzip answer is decompressed while it is
// read; its Content-Encoding and Content-Length then no longer describe the
// bytes handed on (Exchange::decoded tells).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/error.h"

namespace pelora::client {

// A request body that arrives while the request is being sent (a
// visitor's upload streamed through the tunnel). Read by one exchange,
// on the same thread.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends at most `max` bytes to out; 0 appended means the body has
  // ended. An error means it broke off: it must not reach the service as
  // a whole body.
  virtual boost::asio::awaitable<base::Result<size_t>> read(std::string& out, size_t max) = 0;
  // n bytes of what read handed out have been written to the service.
  virtual boost::asio::awaitable<void> written(size_t n) = 0;
};

struct LocalRequest {
  std::string method;                                        // already checked to be a token
  std::string target;                                        // path and query, beginning with "/"
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, checked values
  std::string body;
  bool has_body = false;   // a body member was given (even an empty one is sent with length 0)
  bool want_gzip = false;  // add Accept-Encoding: gzip and decode a gzip answer
  // A body that streams in instead of `body`: sent with source_length as
  // its Content-Length when known (the source must then give exactly that
  // many bytes), else chunked. Such a request cannot be sent a second
  // time, so it always goes on a new connection.
  std::shared_ptr<BodySource> source;
  std::optional<uint64_t> source_length;
};

// One request's answer, being read. Close() (any time, e.g. when the tunnel
// connection the request came on is gone) makes a pending read fail.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual int status() const = 0;
  // The answer's headers in the order received, names as the service sent them.
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // True when the body is gzip decoded on its way (Content-Encoding and
  // Content-Length of the answer then describe other bytes).
  virtual bool decoded() const = 0;
  // The body's length when it is known (Content-Length, not decoded).
  virtual std::optional<uint64_t> length() const = 0;
  // Appends at most `max` decoded body bytes to out; 0 appended means the
  // body has ended. A failure (connection lost, bad gzip, short body) is an
  // error. Only one read at a time.
  virtual boost::asio::awaitable<base::Result<size_t>> read(std::string& out, size_t max) = 0;
  virtual void Close() = 0;
};

class LocalHTTP {
 public:
  static constexpr size_t kMaxIdle = 20;
  static constexpr std::chrono::seconds kIdleLimit{90};
  static constexpr std::chrono::seconds kDialLimit{10};

  LocalHTTP(boost::asio::any_io_executor ex, std::string host, int port);
  ~LocalHTTP();

  // Sends the request and reads the answer's header. `started` is called
  // with the Exchange as soon as it exists, so that the caller can Close it
  // while the request is still on its way. A connection whose body was read
  // to the end goes back to the idle pool when the Exchange is destroyed.
  boost::asio::awaitable<base::Result<std::shared_ptr<Exchange>>> Do(
      const LocalRequest& req, const std::function<void(std::shared_ptr<Exchange>)>& started);

  size_t idleCount() const;

  struct Pool;

 private:
  boost::asio::awaitable<base::Result<std::shared_ptr<Exchange>>> doStreamed(
      const LocalRequest& req, const std::function<void(std::shared_ptr<Exchange>)>& started,
      bool head);
  std::shared_ptr<Pool> pool_;
};

}  // namespace pelora::client
