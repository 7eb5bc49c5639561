#include "internal/kaviorelay/direct.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/host_port.h"

namespace pelora::kaviorelay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Parsed {
  asio::ip::address addr;
  int port = 0;
};

// "http://host:port" with an address literal (IPv6 in brackets, without a
// zone: a zone names an interface of the client's own host, which means
// nothing to a visitor, and "%" is no valid host byte in the Location a
// visitor is sent to) and nothing after the port.
std::optional<Parsed> Parse(std::string_view url) {
  auto u = base::SplitURL(url, "http");
  if (!u || !u->hp.given) return std::nullopt;
  const std::string whole = "http://" + u->authority;
  if (url != whole && url != whole + "/") return std::nullopt;
  if (u->hp.host.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(u->hp.host, ec);
  if (ec) return std::nullopt;
  return Parsed{a, u->hp.number};
}

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string Base(const Parsed& p) {
  return p.addr.is_v6() ? fmt::format("http://[{}]:{}", p.addr.to_string(), p.port)
                        : fmt::format("http://{}:{}", p.addr.to_string(), p.port);
}

}  // namespace

std::optional<std::string> AcceptableDirect(const wire::P2pUrl& u, std::string_view clientIP) {
  auto p = Parse(u.url);
  if (!p) return std::nullopt;
  if (u.type == "upnp") {
    boost::system::error_code ec;
    auto client = asio::ip::make_address(std::string(clientIP), ec);
    if (ec || !p->addr.is_v4() || Unmapped(client) != p->addr) return std::nullopt;
    return Base(*p);
  }
  if (u.type == "ipv6") {
    if (!p->addr.is_v6() || p->addr.to_v6().is_v4_mapped()) return std::nullopt;
    auto bytes = p->addr.to_v6().to_bytes();
    if ((bytes[0] & 0xE0) != 0x20) return std::nullopt;  // global unicast is 2000::/3
    boost::system::error_code ec;
    auto client = Unmapped(asio::ip::make_address(std::string(clientIP), ec));
    if (ec || !client.is_v6()) return std::nullopt;
    auto own = client.to_v6().to_bytes();
    if (!std::equal(bytes.begin(), bytes.begin() + 8, own.begin())) return std::nullopt;
    return Base(*p);
  }
  return std::nullopt;
}

std::string DirectLocation(std::string_view base, std::string_view pathAndQuery) {
  std::string out(base);
  if (!pathAndQuery.starts_with('/')) out += '/';
  out += pathAndQuery;
  return out;
}

bool VisitorHasIPv6(std::string_view visitorIP) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(visitorIP), ec);
  return !ec && Unmapped(a).is_v6();
}

asio::awaitable<bool> Reachable(std::string base) {
  using namespace asio::experimental::awaitable_operators;
  auto p = Parse(base);
  if (!p) co_return false;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  asio::steady_timer timer(ex, std::chrono::seconds(3));
  auto result = co_await (sock.async_connect(tcp::endpoint(p->addr, uint16_t(p->port)),
                                             asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() != 0) co_return false;
  auto [ec] = std::get<0>(result);
  co_return !ec;
}

}  // namespace pelora::kaviorelay
