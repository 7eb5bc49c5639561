#include "internal/httpcall/httpcall.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/base/host_port.h"
#include "internal/base/tls_trust.h"

namespace pelora::httpcall {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Message = http::request<http::string_body>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

ssl::context& tlsContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    base::UseSystemTrust(c.native_handle());  // SSL_CERT_FILE / SSL_CERT_DIR replace the system's
    c.set_verify_mode(ssl::verify_peer);
    c.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return c;
  }();
  return ctx;
}

base::Error why(const beast::error_code& ec, const Limits& limits) {
  if (ec == http::error::body_limit)
    return base::Error("reply larger than " + std::to_string(limits.maxBody) + " bytes");
  return base::Error(ec.message());
}

template <class Stream>
asio::awaitable<base::Result<Reply>> talk(Stream& s, Message& msg, const Limits& limits) {
  if (auto [ec, n] = co_await http::async_write(s, msg, kAwait); ec)
    co_return base::Fail(why(ec, limits));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(limits.maxBody);
  p.header_limit(static_cast<uint32_t>(limits.maxHeader));
  if (auto [ec, n] = co_await http::async_read(s, buf, p, kAwait); ec)
    co_return base::Fail(why(ec, limits));
  co_return Reply{static_cast<int>(p.get().result_int()), std::move(p.get().body())};
}

}  // namespace

asio::awaitable<base::Result<Reply>> Exchange(Request req, Limits limits,
                                              Clock::time_point deadline) {
  auto u = base::SplitURL(req.url, "http,https");
  if (!u) co_return base::Fail(u.error());
  Message msg;
  msg.method_string(req.method);
  msg.target(u->target);
  msg.version(11);
  msg.set(http::field::host, u->authority);
  for (const auto& [name, value] : req.headers) msg.set(name, value);
  msg.body() = std::move(req.body);
  msg.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto flags = limits.lookUpNames ? tcp::resolver::flags() : tcp::resolver::numeric_host;
  auto [rec, eps] = co_await resolver.async_resolve(u->hp.host, u->hp.port, flags, kAwait);
  if (rec) co_return base::Fail(why(rec, limits));
  const bool forever = deadline == Clock::time_point::max();
  if (u->scheme == "http") {
    beast::tcp_stream s(ex);
    if (!forever) s.expires_at(deadline);
    if (auto [ec, ep] = co_await s.async_connect(eps, kAwait); ec)
      co_return base::Fail(why(ec, limits));
    s.socket().set_option(tcp::no_delay(true));
    co_return co_await talk(s, msg, limits);
  }
  beast::ssl_stream<beast::tcp_stream> s(ex, tlsContext());
  if (!SSL_set_tlsext_host_name(s.native_handle(), u->hp.host.c_str())) {
    beast::error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    co_return base::Fail(why(ec, limits));
  }
  s.set_verify_callback(ssl::host_name_verification(u->hp.host));
  auto& lowest = beast::get_lowest_layer(s);
  if (!forever) lowest.expires_at(deadline);
  if (auto [ec, ep] = co_await lowest.async_connect(eps, kAwait); ec)
    co_return base::Fail(why(ec, limits));
  lowest.socket().set_option(tcp::no_delay(true));
  if (auto [ec] = co_await s.async_handshake(ssl::stream_base::client, kAwait); ec)
    co_return base::Fail(why(ec, limits));
  co_return co_await talk(s, msg, limits);
}

base::Result<Reply> Call(const Request& req, const Limits& limits, Clock::time_point deadline,
                         std::stop_token stop) {
  std::optional<base::Result<Reply>> outcome;
  // Declared after outcome, so gone first: whatever is still in flight at a
  // deadline or a stop is dropped with it, never run against a dead frame.
  asio::io_context io;
  asio::co_spawn(io, Exchange(req, limits, Clock::time_point::max()),
                 [&](std::exception_ptr e, base::Result<Reply> r) {
                   if (!e) {
                     outcome.emplace(std::move(r));
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     outcome.emplace(base::Fail(std::string(ex.what())));
                   }
                 });
  while (!outcome) {
    if (stop.stop_requested()) return base::Fail(std::string("cancelled"));
    auto now = Clock::now();
    if (now >= deadline) return base::Fail(std::string("timed out"));
    io.run_one_for(std::min<Clock::duration>(deadline - now, 50ms));
  }
  return std::move(*outcome);
}

}  // namespace pelora::httpcall
