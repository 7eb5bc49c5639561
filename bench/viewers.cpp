#include "bench/viewers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <stdexcept>

namespace pelora::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Viewers::Impl {
  asio::io_context ioc;
};

namespace {

tcp::endpoint loopback(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

asio::awaitable<void> wsViewer(const ViewerOptions& opt, std::atomic<long>& frames,
                               std::atomic<long>& acked, Clock::time_point end) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  beast::get_lowest_layer(ws).expires_after(10s);
  co_await beast::get_lowest_layer(ws).async_connect(loopback(opt.port), asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(64 * 1024 * 1024);
  boost::json::object hello{{"type", "hello"}, {"version", 1},      {"quality", 0},
                            {"width", 0},      {"height", 0},       {"mode", 0},
                            {"fps", opt.fps},  {"token", opt.token}};
  std::string text = boost::json::serialize(hello);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  if (!opt.read) {
    acked++;
    asio::steady_timer t(ex, end);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  beast::flat_buffer buf;
  bool seenAck = false;
  while (Clock::now() < end) {
    buf.clear();
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (ws.got_binary()) {
      frames++;
    } else if (!seenAck &&
               beast::buffers_to_string(buf.data()).find("\"hello_ack\"") != std::string::npos) {
      seenAck = true;
      acked++;
    }
  }
}

asio::awaitable<void> pollViewer(const ViewerOptions& opt, std::atomic<long>& frames,
                                 std::atomic<long>& acked, Clock::time_point end) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  s.expires_after(10s);
  co_await s.async_connect(loopback(opt.port), asio::use_awaitable);
  beast::flat_buffer buf;
  int64_t seq = 0;
  bool seenAck = false;
  while (Clock::now() < end) {
    http::request<http::string_body> req{http::verb::post, "/poll?token=" + opt.token, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = "{\"seq\":" + std::to_string(seq) + ",\"inputs\":[]}";
    req.prepare_payload();
    s.expires_after(10s);
    co_await http::async_write(s, req, asio::use_awaitable);
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    co_await http::async_read(s, buf, p, asio::use_awaitable);
    if (p.get().result_int() != 200) throw std::runtime_error("poll: " + p.get().body());
    auto v = boost::json::parse(p.get().body());
    if (v.as_object().contains("error")) throw std::runtime_error("poll: " + p.get().body());
    if (!seenAck && v.as_object().contains("ack")) {
      seenAck = true;
      acked++;
    }
    seq = v.at("seq").as_int64();
    if (v.as_object().contains("frame")) frames++;
  }
}

}  // namespace

Viewers::Viewers(ViewerOptions opt) : opt_(std::move(opt)), impl_(std::make_unique<Impl>()) {
  auto end = Clock::now() + opt_.length;
  auto done = [this](std::exception_ptr e) {
    if (e) failed_++;
  };
  for (int i = 0; i < opt_.websocket; i++) {
    asio::co_spawn(impl_->ioc, wsViewer(opt_, frames_, acked_, end), done);
  }
  for (int i = 0; i < opt_.poll; i++) {
    asio::co_spawn(impl_->ioc, pollViewer(opt_, frames_, acked_, end), done);
  }
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

Viewers::~Viewers() {
  impl_->ioc.stop();
  if (thread_.joinable()) thread_.join();
}

bool Viewers::WaitStarted(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  const long all = opt_.websocket + opt_.poll;
  // The counters are bumped on the viewers' thread and nothing signals a
  // change; a short poll with a deadline is the plain way to wait here.
  while (acked_ + failed_ < all) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void Viewers::Join() {
  if (thread_.joinable()) thread_.join();
}

double MeasureFps(Viewers& v, std::chrono::milliseconds window) {
  std::this_thread::sleep_for(1s);
  long f0 = v.Frames();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  long f1 = v.Frames();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(f1 - f0) / s;
}

}  // namespace pelora::bench
