#pragma once
// How the relay watches for and ends its visitors' connections. Called on
// the connection's context, by the files that serve connections (serve.cpp,
// visitor.cpp, tcp_entry.cpp).
#include <array>
#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace pelora::kaviorelay {

// The peer's address as text; an IPv4 peer of a dual-stack socket is shown
// as IPv4. Empty when the socket has none.
inline std::string PeerIP(const boost::asio::ip::tcp::socket& s) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// After an orderly end, what the peer still sends is read and dropped for
// at most this long and this much (see LingeringClose).
inline constexpr std::chrono::seconds kLingerTime{2};
inline constexpr size_t kLingerBytes = 4 << 20;

// Waits until the socket has something to read: the first byte waiting
// (only peeked at, so it stays in the stream), or the end of the stream or
// a failure. A wake-up with nothing to read (readiness the reactor saw for
// data that was read since) is waited out, never taken for an end.
struct Readable {
  enum State { kData, kEnd, kFailed } state = kFailed;
  unsigned char first = 0;  // kData
};
inline boost::asio::awaitable<Readable> WaitReadable(boost::asio::ip::tcp::socket& sock) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Readable{};
    Readable r;
    boost::system::error_code pec, ignored;
    sock.non_blocking(true, ignored);
    size_t n = sock.receive(asio::buffer(&r.first, 1), asio::ip::tcp::socket::message_peek, pec);
    sock.non_blocking(false, ignored);
    if (pec == asio::error::would_block || pec == asio::error::try_again ||
        pec == asio::error::interrupted) {
      continue;
    }
    r.state = !pec && n == 1            ? Readable::kData
              : pec == asio::error::eof ? Readable::kEnd
                                        : Readable::kFailed;
    co_return r;
  }
}

// Ends when the peer hangs up (end of stream, or a reset). A peer that
// sends something is not watched further; its leaving then shows in the
// next read or write. Only peeks, so no byte is taken from the stream.
inline boost::asio::awaitable<void> PeerGone(boost::asio::ip::tcp::socket& sock) {
  namespace asio = boost::asio;
  Readable r = co_await WaitReadable(sock);
  if (r.state != Readable::kData) co_return;
  asio::steady_timer never(sock.get_executor(), std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Our end of the connection, then whatever the peer still sends (a body the
// relay refused without reading it) is read and dropped for a moment: a
// socket closed with unread bytes sends a reset, which can destroy the
// answer before the peer has read it.
template <class Stream>
boost::asio::awaitable<void> LingeringClose(Stream& stream) {
  namespace asio = boost::asio;
  auto& lowest = boost::beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  lowest.expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  for (size_t total = 0; total < kLingerBytes;) {
    auto [ec, n] =
        co_await lowest.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
  }
  lowest.expires_never();
  lowest.socket().close(ignored);
}

// A reset, not an orderly end: the peer must see that the connection broke.
inline void AbortClose(boost::asio::ip::tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

}  // namespace pelora::kaviorelay
