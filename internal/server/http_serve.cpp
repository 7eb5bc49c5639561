// The HTTP/1.1 listener: accepts connections, reads requests one after the
// other on each (keep-alive), hands each to handleHTTP and writes its reply.
// Each connection runs as one coroutine on its own strand. No read, write or
// idle time limits: long polls and event streams stay open as long as needed.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/server/internal.h"

namespace pelora::server {

using namespace asio::experimental::awaitable_operators;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Request bodies are small (input messages, clipboard texts); this bounds
// what a misbehaving client can make the server buffer.
constexpr uint64_t kBodyLimit = 32 * 1024 * 1024;

bool temporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::connection_reset || ec == e::interrupted ||
         ec == e::try_again || ec == e::would_block;
}

}  // namespace

void Server::Impl::requestStarted() {
  std::lock_guard lock(activeMu);
  active++;
}

void Server::Impl::requestEnded() {
  {
    std::lock_guard lock(activeMu);
    active--;
  }
  activeCv.notify_all();
}

asio::awaitable<void> Server::Impl::accept() {
  for (;;) {
    auto result =
        co_await (acceptor->async_accept(asio::make_strand(ioc), as_tuple(use_awaitable)) ||
                  shutdownLatch->async_receive(as_tuple(use_awaitable)));
    if (result.index() == 1 || stopping) break;
    auto [ec, sock] = std::move(std::get<0>(result));
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      if (temporaryAcceptError(ec)) {
        asio::steady_timer t(ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(as_tuple(use_awaitable));
        continue;
      }
      if (on_fatal) on_fatal(base::Error(ec.message()));
      break;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, serveConn(std::move(sock)), asio::detached);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

asio::awaitable<void> Server::Impl::serveConn(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(64 * 1024);
    // Waiting for the next request is the idle state: an orderly stop ends it.
    auto got = co_await (http::async_read(stream, buffer, parser, as_tuple(use_awaitable)) ||
                         shutdownLatch->async_receive(as_tuple(use_awaitable)));
    if (got.index() == 1) break;
    auto [ec, n] = std::get<0>(got);
    if (ec) {
      if (ec == http::error::body_limit) {
        Response res{http::status::payload_too_large, 11};
        SetTextError(res, http::status::payload_too_large, "request body too large");
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, as_tuple(use_awaitable));
      }
      break;
    }

    requestStarted();
    bool counted = true;
    Request req = parser.release();
    Exchange ex{req, stream, buffer, {}, {}, Response{}, false, {}};
    ex.hijack = [&] {
      if (counted) {
        counted = false;
        requestEnded();
      }
    };
    std::string_view target = req.target();
    auto q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) ex.query = std::string(target.substr(q + 1));
    // Only the path's percent escapes are decoded ('+' stays a plus here).
    ex.path = PercentDecode(rawPath, false);
    // Absolute-form targets ("http://host/path") carry the path after the host.
    if (ex.path.rfind("http://", 0) == 0 || ex.path.rfind("https://", 0) == 0) {
      auto slash = ex.path.find('/', ex.path.find("//") + 2);
      ex.path = slash == std::string::npos ? "/" : ex.path.substr(slash);
    }
    ex.res.version(req.version());

    try {
      co_await handleHTTP(ex);
    } catch (const std::exception& e) {
      // A fault in one handler ends that request only.
      base::Logf("http: handler for {}: {}", ex.path, e.what());
      if (!ex.taken) SetTextError(ex.res, http::status::internal_server_error, "internal error");
    }
    if (ex.taken) {
      if (counted) requestEnded();
      co_return;
    }
    bool keep = req.keep_alive() && !stopping;
    ex.res.keep_alive(keep);
    ex.res.prepare_payload();
    auto r_wec = co_await http::async_write(stream, ex.res, as_tuple(use_awaitable));
    auto& wec = std::get<0>(r_wec);
    if (counted) requestEnded();
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

base::Status Server::Serve(int listen_fd, bool ipv6, int threads,
                           std::function<void(const base::Error&)> on_fatal) {
  Impl& s = *impl_;
  s.on_fatal = std::move(on_fatal);
  s.shutdownLatch = std::make_unique<Impl::Latch>(s.ioc.get_executor(), 0);
  boost::system::error_code ec;
  s.acceptor.emplace(s.ioc);
  s.acceptor->assign(ipv6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  if (ec) return base::Fail(ec.message());
  asio::co_spawn(s.ioc, s.accept(), asio::detached);
  for (int i = 0; i < std::max(1, threads); i++) {
    s.threads.emplace_back([&s] {
      auto guard = asio::make_work_guard(s.ioc);
      s.ioc.run();
    });
  }
  return {};
}

void Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (s.threads.empty()) return;
  s.stopping = true;
  if (s.shutdownLatch) s.shutdownLatch->close();
  {
    std::unique_lock lock(s.activeMu);
    s.activeCv.wait_for(lock, limit, [&] { return s.active <= 0; });
  }
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.workers.join();
}

}  // namespace pelora::server
