#include "cmd/client/proxy_stream.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "cmd/client/proxy_platform.h"
#include "internal/base/offload.h"
#include "internal/client/console.h"

namespace pelora::clientcmd::proxy {
namespace {

using asio::as_tuple;
using asio::use_awaitable;

constexpr size_t kCopyBuffer = 64 * 1024;
constexpr auto kKeepAlive = std::chrono::seconds(30);

// One direction of a Splice: a to b until a ends or either side fails.
asio::awaitable<void> copy(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto [rec, n] = co_await from->Read(asio::buffer(buf));
    if (rec || n == 0) break;
    if (co_await to->Write(asio::buffer(buf.data(), n))) break;
  }
  to->CloseWrite();
}

}  // namespace

asio::awaitable<std::pair<error_code, size_t>> TcpStream::Read(asio::mutable_buffer buf) {
  if (!early_.empty()) {
    size_t n = asio::buffer_copy(buf, asio::buffer(early_));
    early_.erase(0, n);
    co_return std::pair{error_code(), n};
  }
  auto [ec, n] = co_await socket_.async_read_some(buf, as_tuple(use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> TcpStream::Write(asio::const_buffer data) {
  auto [ec, n] = co_await asio::async_write(socket_, data, as_tuple(use_awaitable));
  co_return ec;
}

void TcpStream::CloseWrite() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void TcpStream::Close() {
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<std::pair<error_code, size_t>> StdioStream::Read(asio::mutable_buffer buf) {
  long n = co_await base::offloadTo(
      in_.get_executor(), [&] { return ReadStdin(static_cast<char*>(buf.data()), buf.size()); });
  if (n > 0) co_return std::pair{error_code(), static_cast<size_t>(n)};
  co_return std::pair{n == 0 ? error_code(asio::error::eof) : error_code(asio::error::broken_pipe),
                      size_t{0}};
}

asio::awaitable<error_code> StdioStream::Write(asio::const_buffer data) {
  bool ok = co_await base::offloadTo(out_.get_executor(), [&] {
    return WriteStdout({static_cast<const char*>(data.data()), data.size()});
  });
  co_return ok ? error_code() : error_code(asio::error::broken_pipe);
}

asio::awaitable<base::Result<tcp::socket>> DialTCP(const std::string& host, const std::string& port,
                                                   std::chrono::nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + limit;
  auto timedOut = [] { return base::Error("i/o timeout"); };
  tcp::resolver resolver(ex);
  auto resolved =
      co_await Before(deadline, resolver.async_resolve(host, port, as_tuple(use_awaitable)));
  if (!resolved) co_return base::Fail(timedOut());
  auto [rec, endpoints] = std::move(*resolved);
  if (rec) co_return base::Fail(fmt::format("lookup {}: {}", host, rec.message()));
  tcp::socket sock(ex);
  auto connected =
      co_await Before(deadline, asio::async_connect(sock, endpoints, as_tuple(use_awaitable)));
  if (!connected) co_return base::Fail(timedOut());
  if (auto [cec, ep] = *connected; cec) co_return base::Fail(cec.message());
  co_return std::move(sock);
}

void RunToEnd(const std::function<asio::awaitable<int>()>& task) {
  asio::io_context io(1);
  int status = 1;
  asio::co_spawn(io, task(), [&](std::exception_ptr e, int st) {
    status = st;
    if (e) {
      status = 1;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        client::Errf("kavio-client: internal error: {}\n", x.what());
      }
    }
    io.stop();
  });
  io.run();
  std::_Exit(status);
}

void TuneSocket(tcp::socket& s) {
  SetKeepAlive(s, kKeepAlive);
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> Splice(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b,
                             std::chrono::nanoseconds afterAEnds,
                             std::chrono::nanoseconds afterBEnds) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the copies' completion handlers, which may run after this
  // coroutine has returned.
  struct State {
    explicit State(asio::any_io_executor ex) : wake(ex, Clock::time_point::max()) {}
    asio::steady_timer wake;
    int ended = 0;
    bool aFirst = false;
  };
  auto st = std::make_shared<State>(ex);
  auto start = [&](std::shared_ptr<Stream> from, std::shared_ptr<Stream> to, bool isA) {
    asio::co_spawn(ex, copy(std::move(from), std::move(to)), [st, isA](std::exception_ptr) {
      if (st->ended++ == 0) st->aFirst = isA;
      st->wake.cancel();
    });
  };
  start(a, b, true);
  start(b, a, false);
  // Each wait below is woken by a copy's end (cancel) or by its own expiry;
  // the counts say which.
  while (st->ended == 0) co_await st->wake.async_wait(as_tuple(use_awaitable));
  if (st->ended == 1) {
    st->wake.expires_after(st->aFirst ? afterAEnds : afterBEnds);
    while (st->ended == 1) {
      auto [ec] = co_await st->wake.async_wait(as_tuple(use_awaitable));
      if (!ec) break;  // the time is up
    }
  }
  a->Close();
  b->Close();
}

}  // namespace pelora::clientcmd::proxy
