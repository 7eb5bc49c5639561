#pragma once
// The relay's own complete HTTP replies (API answers, refusals, the pages
// visitors get when a tunnel cannot answer), written on any of its streams.
// Called on the connection's context. Beast inside: included only by the
// files that serve connections (serve.cpp, visitor.cpp).
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/base/write_now.h"
#include "internal/kaviorelay/internal.h"

namespace pelora::kaviorelay {

// One write to a client or visitor that takes longer ends its connection.
inline constexpr std::chrono::seconds kWriteTimeout{30};

// Writes one HTTP message (at once when the socket takes it); false when
// the write failed (the connection is then of no further use).
template <class Stream, class Message>
asio::awaitable<bool> WriteMessage(Stream& s, Message& m) {
  namespace http = boost::beast::http;
  http::serializer<Message::is_request::value, typename Message::body_type,
                   typename Message::fields_type>
      sr(m);
  auto ec = co_await base::WriteHttpNow(s, sr, kWriteTimeout);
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
