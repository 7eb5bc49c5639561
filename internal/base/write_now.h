#pragma once
// WriteHttpNow writes one HTTP message. On a plain TCP stream it first goes
// out at once as far as the socket takes it (a small message nearly always
// fits), which spares the round through the scheduler that an asynchronous
// write costs even when it completes on the spot; only what the socket did
// not take is written asynchronously, within `limit` when one is given. On
// any other stream (TLS) the whole write is asynchronous.
#include <chrono>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace pelora::base {

template <class Stream, bool isRequest, class Body, class Fields>
boost::asio::awaitable<boost::system::error_code> WriteHttpNow(
    Stream& s, boost::beast::http::serializer<isRequest, Body, Fields>& sr,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
    boost::system::error_code ec;
    if (!s.socket().non_blocking()) s.socket().non_blocking(true, ec);
    if (!ec) http::write(s, sr, ec);
    if (sr.is_done() || (ec && ec != asio::error::would_block)) co_return ec;
  }
  auto& lowest = boost::beast::get_lowest_layer(s);
  if (limit) lowest.expires_after(*limit);
  auto [ec, n] = co_await http::async_write(s, sr, asio::as_tuple(asio::use_awaitable));
  if (limit) lowest.expires_never();
  co_return ec;
}

}  // namespace pelora::base
