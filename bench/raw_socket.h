#pragma once
// Raw loopback sockets for the benchmarks' attackers and witnesses, which
// speak bytes rather than a client library. Blocking calls; any thread.
#include <chrono>
#include <string>
#include <utility>

namespace pelora::bench {

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Closing then sends a reset: nothing waits in TIME_WAIT afterwards.
void SetAbortive(int fd);

// A non-blocking socket from the loopback address src whose connect to
// 127.0.0.1:port has begun (the port is chosen per destination, so that
// thousands of connections share the ephemeral range); invalid when it
// could not begin. rcvbuf > 0 sets the receive buffer first.
Fd StartConnect(const std::string& src, int port, int rcvbuf = 0);

// A blocking connection from src to 127.0.0.1:port made within limit; its
// sends and receives then time out after io. Invalid on failure.
Fd ConnectFrom(const std::string& src, int port, std::chrono::milliseconds limit,
               std::chrono::milliseconds io, int rcvbuf = 0);

// Writes all of it (false when the peer went away or a send timed out).
bool SendAll(int fd, const char* p, size_t n);
inline bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }
// Reads exactly n bytes (false at the end of the stream, an error or a time-out).
bool RecvAll(int fd, char* p, size_t n);

}  // namespace pelora::bench
