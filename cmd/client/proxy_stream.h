#pragma once
// The byte streams that the proxy subcommands join, and the joining itself.
//
// Everything here runs on one io_context driven by the main thread, except
// the console: reads of standard input and writes of standard output block,
// so StdioStream makes them on two threads of its own and resumes its caller
// on the io_context. Those calls cannot be cancelled (a read of a terminal or
// pipe cannot be woken portably), so a program that uses a StdioStream ends
// with std::_Exit instead of waiting for them.
//
// A Splice shares its two streams (std::shared_ptr) with its two copy
// directions, which may still be finishing after the Splice has returned.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/error.h"

namespace pelora::clientcmd::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes into buf: {ok, n > 0}, or an error (asio::error::eof at the end).
  virtual asio::awaitable<std::pair<error_code, size_t>> Read(asio::mutable_buffer buf) = 0;
  // All of data, or an error.
  virtual asio::awaitable<error_code> Write(asio::const_buffer data) = 0;
  // Nothing more will be written: a TCP connection sends its end of stream
  // and stays open for reading; the other streams have no such half and
  // ignore it.
  virtual void CloseWrite() {}
  // Ends the stream; its pending socket operations complete with an error.
  virtual void Close() = 0;
};

class TcpStream final : public Stream {
 public:
  // early: bytes that came in with the handshake reply; Read returns them
  // before anything else.
  explicit TcpStream(tcp::socket s, std::string early = "")
      : socket_(std::move(s)), early_(std::move(early)) {}
  asio::awaitable<std::pair<error_code, size_t>> Read(asio::mutable_buffer buf) override;
  asio::awaitable<error_code> Write(asio::const_buffer data) override;
  void CloseWrite() override;
  void Close() override;

 private:
  tcp::socket socket_;
  std::string early_;
};

// This process's standard input (Read) and standard output (Write).
class StdioStream final : public Stream {
 public:
  StdioStream() = default;
  asio::awaitable<std::pair<error_code, size_t>> Read(asio::mutable_buffer buf) override;
  asio::awaitable<error_code> Write(asio::const_buffer data) override;
  void Close() override {}  // the console stays; the program is about to end

 private:
  asio::thread_pool in_{1}, out_{1};
};

// Connects to host:port (a number or a service name), trying each address
// in turn, all within `limit`. An error names the cause only ("Connection
// refused", "i/o timeout", "lookup <host>: ..."); callers add the address.
asio::awaitable<base::Result<tcp::socket>> DialTCP(const std::string& host, const std::string& port,
                                                   std::chrono::nanoseconds limit);

// TCP keep-alive every 30 seconds, and Nagle's algorithm off: the streams
// carry interactive sessions (SSH, RDP) whose small writes must go out at once.
void TuneSocket(tcp::socket& s);

// Copies a to b and b to a. When one direction ends, the stream it wrote to
// gets CloseWrite() and the other direction may go on for `afterAEnds` (when
// reading a ended first) or `afterBEnds`; then both streams are closed.
// Returns once both directions ended or that time ran out.
asio::awaitable<void> Splice(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b,
                             std::chrono::nanoseconds afterAEnds,
                             std::chrono::nanoseconds afterBEnds);

// Runs task on an io_context of its own on this thread and ends the process
// with the status it returns (1 when it throws).
[[noreturn]] void RunToEnd(const std::function<asio::awaitable<int>()>& task);

// Awaits op unless the deadline passes first; then op is cancelled (and
// awaited) and the result is nullopt. op must report errors as values
// (as_tuple), not exceptions.
template <class T>
asio::awaitable<std::optional<T>> Before(Clock::time_point deadline, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

}  // namespace pelora::clientcmd::proxy
