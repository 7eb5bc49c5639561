#pragma once
// The relay's own complete HTTP replies (API answers, refusals, the pages
// visitors get when a tunnel cannot answer), written on any of its streams.
// Called on the connection's context. Beast inside: included only by the
// files that serve connections (serve.cpp, visitor.cpp).
#include <chrono>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/kaviorelay/internal.h"

namespace pelora::kaviorelay {

// One write to a client or visitor that takes longer ends its connection.
inline constexpr std::chrono::seconds kWriteTimeout{30};

// Writes one HTTP message; false when the write failed (the connection is
// then of no further use). On a plain connection it first goes out at once
// if the socket takes it (a small reply nearly always does), which spares a
// round through the scheduler for every reply; only what the socket did not
// take is written asynchronously, under the time limit.
template <class Stream, class Message>
asio::awaitable<bool> WriteMessage(Stream& s, Message& m) {
  namespace http = boost::beast::http;
  http::serializer<Message::is_request::value, typename Message::body_type,
                   typename Message::fields_type>
      sr(m);
  if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
    boost::system::error_code ec;
    if (!s.socket().non_blocking()) s.socket().non_blocking(true, ec);
    if (!ec) http::write(s, sr, ec);
    if (sr.is_done()) co_return !ec;
    if (ec && ec != asio::error::would_block) co_return false;
  }
  boost::beast::get_lowest_layer(s).expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(s, sr, asio::as_tuple(asio::use_awaitable));
  boost::beast::get_lowest_layer(s).expires_never();
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> WriteReply(Stream& s, unsigned version, bool keep, const Reply& r) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "kavio-relay");
  res.set(http::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.keep_alive(keep);
  res.body() = r.body;
  res.prepare_payload();
  co_return co_await WriteMessage(s, res);
}

}  // namespace pelora::kaviorelay
