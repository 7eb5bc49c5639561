// One HTTP or HTTPS request on a private io_context, run on the calling
// thread in short slices so that the deadline and the stop token are
// honoured whatever the peer does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/base/format.h"
#include "internal/base/tls_trust.h"
#include "internal/kaviomgr/kaviomgr.h"

namespace pelora::kaviomgr {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;
};

base::Result<Target> parseURL(const std::string& url) {
  Target t;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    t.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return base::Fail("unsupported protocol scheme in " + base::Quote(url));
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) return base::Fail("no host in request URL " + base::Quote(url));
  t.hostHeader = std::string(authority);
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("invalid host in " + base::Quote(url));
    host = authority.substr(1, close - 1);
    if (authority.size() > close + 1 && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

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

template <class Stream>
asio::awaitable<HttpReply> exchange(Stream& s, http::request<http::string_body>& req,
                                    size_t maxBody) {
  co_await http::async_write(s, req, asio::use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(maxBody);
  p.header_limit(64 * 1024);
  co_await http::async_read(s, buf, p, asio::use_awaitable);
  HttpReply r;
  r.status = static_cast<int>(p.get().result_int());
  r.body = std::move(p.get().body());
  co_return r;
}

}  // namespace

base::Result<HttpReply> HttpCall(const Context& ctx, const std::string& method,
                                 const std::string& url, const std::string& contentType,
                                 const std::string& authorization, const std::string& body,
                                 const HttpOptions& opts) {
  auto target = parseURL(url);
  auto fail = [&](const std::string& why) {
    return base::Fail(method + " " + base::Quote(url) + ": " + why);
  };
  if (!target) return fail(target.error().message());

  http::request<http::string_body> req{http::string_to_verb(method), target->path, 11};
  req.set(http::field::host, target->hostHeader);
  if (!opts.userAgent.empty()) req.set(http::field::user_agent, opts.userAgent);
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  req.body() = body;
  req.prepare_payload();

  asio::io_context io;
  std::optional<base::Result<HttpReply>> outcome;
  auto run = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto eps = co_await resolver.async_resolve(target->host, target->port, asio::use_awaitable);
    if (target->tls) {
      beast::ssl_stream<beast::tcp_stream> s(ex, tlsContext());
      if (!SSL_set_tlsext_host_name(s.native_handle(), target->host.c_str())) {
        throw beast::system_error(beast::error_code(static_cast<int>(::ERR_get_error()),
                                                    asio::error::get_ssl_category()));
      }
      s.set_verify_callback(ssl::host_name_verification(target->host));
      co_await beast::get_lowest_layer(s).async_connect(eps, asio::use_awaitable);
      beast::get_lowest_layer(s).socket().set_option(tcp::no_delay(true));
      co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      outcome = co_await exchange(s, req, opts.maxBody);
    } else {
      beast::tcp_stream s(ex);
      co_await s.async_connect(eps, asio::use_awaitable);
      s.socket().set_option(tcp::no_delay(true));
      outcome = co_await exchange(s, req, opts.maxBody);
    }
  };
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const beast::system_error& se) {
      std::string why = se.code() == http::error::body_limit
                            ? "reply larger than " + std::to_string(opts.maxBody) + " bytes"
                            : se.code().message();
      outcome = fail(why);
    } catch (const std::exception& ex) {
      outcome = fail(ex.what());
    }
  });
  auto deadline = std::min(ctx.deadline, std::chrono::steady_clock::now() + opts.limit);
  while (!outcome) {
    if (ctx.stop.stop_requested()) return fail("cancelled");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("timed out");
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 50ms));
  }
  return std::move(*outcome);
}

}  // namespace pelora::kaviomgr
