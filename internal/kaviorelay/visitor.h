#pragma once
// The visitors' HTTP entry. serveConn (serve.cpp) reads a request's header
// on a visitor route and hands the exchange over: ServeVisitor finds the
// tunnel (a free tunnel by the path code, a registered subdomain by Host),
// reads the body (at most kMaxUploadBytes), sends one `request` message
// through the tunnel's outbox, and writes the client's reply to the visitor
// as it arrives: one `response`, or `response_start` (a known total size, or
// a stream) followed by its chunks and `response_end`. A WebSocket upgrade
// becomes a stream of the tunnel instead (`ws_upgrade`, the 101 once the
// client has opened its side, then `ws_data` both ways) for as long as the
// connection lasts.
//
// Runs on the visitor connection's context; the stream and buffer belong to
// serveConn, which goes on with the connection as the result says. Beast
// inside: included only by serve.cpp and visitor.cpp.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "internal/kaviorelay/internal.h"

namespace pelora::kaviorelay {

enum class VisitorEnd {
  kKeep,   // answered in full: the connection takes the next request
  kClose,  // answered, but the connection ends (close it cleanly)
  kCut,    // the reply broke off: reset the connection, so the visitor
           // cannot take a partial body for a whole one
};

struct VisitorConn {
  std::string ip;       // the visitor's address
  bool secure = false;  // came through the TLS listener
};

template <class Stream>
asio::awaitable<VisitorEnd> ServeVisitor(
    Relay::Impl& r, Stream& s, boost::beast::flat_buffer& buf,
    boost::beast::http::request_parser<boost::beast::http::empty_body>& header, Route route,
    const VisitorConn& conn);

extern template asio::awaitable<VisitorEnd> ServeVisitor(
    Relay::Impl&, boost::beast::tcp_stream&, boost::beast::flat_buffer&,
    boost::beast::http::request_parser<boost::beast::http::empty_body>&, Route, const VisitorConn&);
extern template asio::awaitable<VisitorEnd> ServeVisitor(
    Relay::Impl&, boost::beast::ssl_stream<boost::beast::tcp_stream>&, boost::beast::flat_buffer&,
    boost::beast::http::request_parser<boost::beast::http::empty_body>&, Route, const VisitorConn&);

}  // namespace pelora::kaviorelay
