#include "internal/cdp/testdata/fake_browser.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace pelora::cdp::testdata {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

struct FakeBrowser::Impl {
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string addr;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  Seen seen;

  template <class F>
  void record(F f) {
    std::lock_guard lk(mu);
    f(seen);
    cv.notify_all();
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto r = co_await acceptor.async_accept(kAwait);
      if (std::get<0>(r)) co_return;
      asio::co_spawn(ioc, serve(std::move(std::get<1>(r))), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto r = co_await http::async_read(stream, buf, req, kAwait);
      if (std::get<0>(r)) co_return;
      std::string target(req.target());
      record([&](Seen& s) { s.targets.push_back(target); });
      if (websocket::is_upgrade(req)) {
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        auto a = co_await ws.async_accept(req, kAwait);
        if (std::get<0>(a)) co_return;
        record([&](Seen& s) { s.ws_paths.push_back(target); });
        beast::flat_buffer wb;
        for (;;) {
          auto rr = co_await ws.async_read(wb, kAwait);
          if (std::get<0>(rr)) co_return;
          std::string frame(static_cast<const char*>(wb.data().data()), wb.size());
          wb.consume(wb.size());
          record([&](Seen& s) { s.frames.push_back(std::move(frame)); });
        }
      }
      Reply rep = handler(target, addr);
      if (rep.hang) {
        // Keep the connection open and quiet until the client gives up.
        co_await http::async_read(stream, buf, req, kAwait);
        record([](Seen& s) { s.hung_closed++; });
        co_return;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, rep.content_type);
      for (auto& [k, v] : rep.headers) res.set(k, v);
      res.body() = std::move(rep.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto w = co_await http::async_write(stream, res, kAwait);
      if (std::get<0>(w) || !req.keep_alive()) co_return;
    }
  }
};

FakeBrowser::FakeBrowser(Handler h) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(h);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->addr = "127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] { i->ioc.run(); });
}

FakeBrowser::~FakeBrowser() {
  impl_->ioc.stop();
  impl_->thread.join();
}

const std::string& FakeBrowser::addr() const { return impl_->addr; }

bool FakeBrowser::WaitFor(const std::function<bool(const Seen&)>& pred,
                          std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return pred(impl_->seen); });
}

FakeBrowser::Seen FakeBrowser::seen() {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

}  // namespace pelora::cdp::testdata
