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
namespace ssl = asio::ssl;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace beast = boost::beast;
namespace http = beast::http;
using Message = http::request<http::string_body>;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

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

// Each await stands in a statement of its own and takes named objects, not
// temporaries: the GCC 12 co_await rule (README, Layout).
template <class Stream>
asio::awaitable<base::Result<Reply>> talk(Stream& s, Message& msg, const Limits& limits) {
  auto [wec, wn] = co_await http::async_write(s, msg, kAwait);
  if (wec) co_return base::Fail(why(wec, limits));
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(limits.maxBody);
  p.header_limit(static_cast<uint32_t>(limits.maxHeader));
  auto [rec, rn] = co_await http::async_read(s, buf, p, kAwait);
  if (rec) co_return base::Fail(why(rec, limits));
  Reply r{static_cast<int>(p.get().result_int()), std::move(p.get().body())};
  co_return r;
}

using Endpoints = tcp::resolver::results_type;

asio::awaitable<base::Result<Reply>> plain(Message& msg, const Endpoints& eps, const Limits& limits,
                                           Clock::time_point deadline) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  if (deadline != Clock::time_point::max()) s.expires_at(deadline);
  auto [ec, ep] = co_await s.async_connect(eps, kAwait);
  if (ec) co_return base::Fail(why(ec, limits));
  s.socket().set_option(tcp::no_delay(true));
  auto r = co_await talk(s, msg, limits);
  co_return r;
}

asio::awaitable<base::Result<Reply>> secure(Message& msg, const Endpoints& eps,
                                            const std::string& host, const Limits& limits,
                                            Clock::time_point deadline) {
  beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, tlsContext());
  if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) {
    beast::error_code ec(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    co_return base::Fail(why(ec, limits));
  }
  s.set_verify_callback(ssl::host_name_verification(host));
  auto& lowest = beast::get_lowest_layer(s);
  if (deadline != Clock::time_point::max()) lowest.expires_at(deadline);
  auto [cec, ep] = co_await lowest.async_connect(eps, kAwait);
  if (cec) co_return base::Fail(why(cec, limits));
  lowest.socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await s.async_handshake(ssl::stream_base::client, kAwait);
  if (hec) co_return base::Fail(why(hec, limits));
  auto r = co_await talk(s, msg, limits);
  co_return r;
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

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto flags = limits.lookUpNames ? tcp::resolver::flags() : tcp::resolver::numeric_host;
  auto [rec, eps] = co_await resolver.async_resolve(u->hp.host, u->hp.port, flags, kAwait);
  if (rec) co_return base::Fail(why(rec, limits));
  if (u->scheme == "http") {
    auto r = co_await plain(msg, eps, limits, deadline);
    co_return r;
  }
  auto r = co_await secure(msg, eps, u->hp.host, limits, deadline);
  co_return r;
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
