#include "internal/client/conn.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/base/tls_trust.h"
#include "internal/wire/wire.h"
#include "internal/wslink/wslink.h"

namespace pelora::client {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;

// The largest message the service may send, with room to spare.
constexpr size_t kReadMessageMax = wire::kMaxMessageBytes + 64 * 1024;
// Bytes a write leaves queued in the link before it waits for the socket:
// small messages gather into one write while the socket is busy.
constexpr size_t kQueueBytes = 256 * 1024;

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

// The upgrade goes through our own request; from then on the connection is
// framed by wslink (see wslink.h for why not Beast's stream).
template <class Next>
class WsConn : public Conn {
 public:
  template <class... A>
  explicit WsConn(asio::any_io_executor ex, A&&... a)
      : resolver_(ex), next_(std::forward<A>(a)...), peerClosed_(ex, Clock::time_point::max()) {}

  asio::awaitable<HandshakeResult> open(const ControlURL& u) override {
    HandshakeResult r;
    auto [rec, results] = co_await resolver_.async_resolve(u.host, u.port, as_tuple(use_awaitable));
    if (rec) {
      r.ec = rec;
      co_return r;
    }
    auto& sock = beast::get_lowest_layer(next_).socket();
    auto [cec, ep] = co_await asio::async_connect(sock, results, as_tuple(use_awaitable));
    if (cec) {
      r.ec = cec;
      co_return r;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      if (!SSL_set_tlsext_host_name(next_.native_handle(), u.host.c_str())) {
        r.ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        co_return r;
      }
      next_.set_verify_callback(ssl::host_name_verification(u.host));
      auto [tec] =
          co_await next_.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
      if (tec) {
        r.ec = tec;
        co_return r;
      }
    }
    bool defaultPort = u.port == (u.tls ? "443" : "80");
    std::string hostHeader = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!defaultPort) hostHeader += ":" + u.port;
    wslink::Upgrade up = co_await wslink::ClientUpgrade(next_, hostHeader, u.target);
    if (up.ec) {
      r.ec = up.ec;
      r.status = up.status;
      r.body = std::move(up.body);
      co_return r;
    }
    wslink::Options o{wslink::Role::kClient, kReadMessageMax};
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      link_ = wslink::Link::Plain(std::move(next_), o, std::move(up.early));
    } else {
      link_ = wslink::Link::Tls(std::move(next_), o, std::move(up.early));
    }
    if (closedNow_) link_->Cancel();
    link_->OnControl([this] {
      if (control_) control_();
    });
    co_return r;
  }

  asio::awaitable<std::pair<error_code, bool>> read() override {
    if (!link_) co_return std::pair{error_code(asio::error::not_connected), false};
    auto ec = co_await link_->Read();
    if (ec) {
      readEnded_ = true;
      peerClosed_.cancel();  // a close() in progress is answered (or never will be)
      co_return std::pair{ec, false};
    }
    co_return std::pair{ec, link_->Text()};
  }

  std::string_view data() const override { return link_ ? link_->Message() : std::string_view(); }

  // Usually the socket takes the message at once and this returns without
  // waiting; else it waits while more than kQueueBytes are queued.
  asio::awaitable<error_code> write(bool binary, std::string_view data) override {
    if (!link_) co_return asio::error::not_connected;
    link_->Send(binary, data);
    co_return co_await link_->WaitQueuedBelow(kQueueBytes);
  }

  // Done when the ping frame itself has gone to the socket.
  asio::awaitable<error_code> ping(std::string_view payload) override {
    if (!link_) co_return asio::error::not_connected;
    link_->Ping(payload);
    co_return co_await link_->WaitWritten(link_->Accepted());
  }

  // The reader sees the service's answer (its read ends with the close) and
  // ends the wait.
  asio::awaitable<void> close(uint16_t code) override {
    if (!link_) co_return;
    link_->Close(code, "");
    if (readEnded_ || closedNow_) co_return;
    auto [ec] = co_await peerClosed_.async_wait(as_tuple(use_awaitable));
    (void)ec;
  }

  void closeNow() override {
    error_code ignored;
    closedNow_ = true;
    resolver_.cancel();
    peerClosed_.cancel();
    if (link_) {
      link_->Cancel();
      return;
    }
    auto& sock = beast::get_lowest_layer(next_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  uint16_t closeCode() const override { return link_ ? link_->PeerCloseCode() : 0; }
  std::string closeReason() const override { return link_ ? link_->PeerCloseReason() : ""; }
  bool closedByPeer(const error_code& ec) const override { return ec == wslink::Error::kClosed; }
  void onControlFrame(std::function<void()> fn) override { control_ = std::move(fn); }

 private:
  using Clock = std::chrono::steady_clock;
  tcp::resolver resolver_;
  Next next_;  // until the upgrade; then the link holds it
  std::shared_ptr<wslink::Link> link_;
  asio::steady_timer peerClosed_;  // never expires; cancelled when reading ends
  bool closedNow_ = false, readEnded_ = false;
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
