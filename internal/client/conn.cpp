#include "internal/client/conn.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/gofmt.h"
#include "internal/base/tls_trust.h"
#include "internal/wire/wire.h"

namespace pelora::client {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;

// Messages go out as one frame each (no 4 KB fragments); masking works
// through a buffer of this size.
constexpr size_t kWriteBufferBytes = 256 * 1024;
// The largest message the service may send, with room to spare.
constexpr size_t kReadMessageMax = wire::kMaxMessageBytes + 64 * 1024;
constexpr size_t kRefusalBodyBytes = 512;

ssl::context& tlsContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    base::UseSystemTrust(c.native_handle());
    c.set_verify_mode(ssl::verify_peer);
    c.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return c;
  }();
  return ctx;
}

template <class Next>
class WsConn : public Conn {
 public:
  template <class... A>
  explicit WsConn(asio::any_io_executor ex, A&&... a) : resolver_(ex), ws_(std::forward<A>(a)...) {}

  asio::awaitable<HandshakeResult> open(const ControlURL& u) override {
    HandshakeResult r;
    auto [rec, results] = co_await resolver_.async_resolve(u.host, u.port, as_tuple(use_awaitable));
    if (rec) {
      r.ec = rec;
      co_return r;
    }
    auto& sock = beast::get_lowest_layer(ws_).socket();
    auto [cec, ep] = co_await asio::async_connect(sock, results, as_tuple(use_awaitable));
    if (cec) {
      r.ec = cec;
      co_return r;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
        r.ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        co_return r;
      }
      tls.set_verify_callback(ssl::host_name_verification(u.host));
      auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
      if (tec) {
        r.ec = tec;
        co_return r;
      }
    }
    ws_.read_message_max(kReadMessageMax);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    bool defaultPort = u.port == (u.tls ? "443" : "80");
    std::string hostHeader = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!defaultPort) hostHeader += ":" + u.port;
    websocket::response_type res;
    auto [hec] = co_await ws_.async_handshake(res, hostHeader, u.target, as_tuple(use_awaitable));
    if (hec) {
      r.ec = hec;
      // The response counts only when the service answered it; a failed read
      // leaves res as it was constructed.
      if (hec == websocket::error::upgrade_declined) {
        r.status = static_cast<int>(res.result_int());
        const std::string& b = res.body();
        r.body = b.substr(0, std::min(b.size(), kRefusalBodyBytes));
      }
      co_return r;
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && control_) control_();
    });
    co_return r;
  }

  asio::awaitable<std::pair<error_code, bool>> read() override {
    buf_.clear();
    // Drop a large buffer once it has served, so one big message does not
    // keep its memory for the life of the connection.
    if (buf_.capacity() > 1 << 20) buf_.shrink_to_fit();
    auto [ec, n] = co_await ws_.async_read(buf_, as_tuple(use_awaitable));
    co_return std::pair{ec, ws_.got_text()};
  }

  std::string_view data() const override {
    auto d = buf_.data();
    return {static_cast<const char*>(d.data()), d.size()};
  }

  asio::awaitable<error_code> write(bool binary, std::string_view data) override {
    ws_.binary(binary);
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(data.data(), data.size()), as_tuple(use_awaitable));
    co_return ec;
  }

  asio::awaitable<error_code> ping(std::string_view payload) override {
    websocket::ping_data p(payload.begin(), payload.end());
    auto [ec] = co_await ws_.async_ping(p, as_tuple(use_awaitable));
    co_return ec;
  }

  asio::awaitable<void> close(uint16_t code) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code), as_tuple(use_awaitable));
    (void)ec;
  }

  void closeNow() override {
    error_code ignored;
    resolver_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  uint16_t closeCode() const override { return ws_.reason().code; }
  std::string closeReason() const override { return std::string(ws_.reason().reason.c_str()); }
  bool closedByPeer(const error_code& ec) const override { return ec == websocket::error::closed; }
  void onControlFrame(std::function<void()> fn) override { control_ = std::move(fn); }

 private:
  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buf_;
  std::function<void()> control_;
};

}  // namespace

std::shared_ptr<Conn> MakeConn(asio::any_io_executor ex, bool tls) {
  if (tls) {
    return std::make_shared<WsConn<beast::ssl_stream<beast::tcp_stream>>>(ex, ex, tlsContext());
  }
  return std::make_shared<WsConn<beast::tcp_stream>>(ex, ex);
}

}  // namespace pelora::client
