// Fuzz target: the direct addresses a tunnel client reports. The input is
// "<client address>\n<message>": the message is decoded as the relay
// decodes what a client sends, and every URL of a p2p_info is judged
// against that address, its IPv4-mapped form and a fixed public address.
// An accepted address is "http://<address literal>:<port>" that is accepted
// again as itself, with no IPv6 zone (a visitor's browser is sent there: a
// zone names an interface of the client's own host), a UPnP one is the client's own IPv4 address,
// an IPv6 one is global unicast (2000::/3) in the /64 of the client's own
// IPv6 address; visitors are sent to it followed by their path.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/kaviorelay/direct.h"
#include "internal/wire/wire.h"

namespace {

using namespace pelora;
namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

void checkAccepted(const wire::P2pUrl& u, std::string_view clientIP, const std::string& base) {
  FUZZ_CHECK(u.type == "upnp" || u.type == "ipv6");
  FUZZ_CHECK(kaviorelay::AcceptableDirect({base, u.type}, clientIP) == base);
  constexpr std::string_view kScheme = "http://";
  FUZZ_CHECK(base.starts_with(kScheme));
  const size_t colon = base.rfind(':');
  FUZZ_CHECK(colon > kScheme.size());
  std::string host = base.substr(kScheme.size(), colon - kScheme.size());
  const std::string port = base.substr(colon + 1);
  FUZZ_CHECK(!port.empty() && port.size() <= 5 &&
             port.find_first_not_of("0123456789") == port.npos && port.front() != '0' &&
             std::stoi(port) <= 65535);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const ip::address a = ip::make_address(host, ec);
  FUZZ_CHECK(!ec && a.to_string() == host && bracketed == a.is_v6());
  FUZZ_CHECK(host.find('%') == std::string::npos);
  if (u.type == "upnp") {
    const ip::address client = ip::make_address(std::string(clientIP), ec);
    FUZZ_CHECK(!ec && a.is_v4() && unmapped(client) == a);
  } else {
    FUZZ_CHECK(a.is_v6() && (a.to_v6().to_bytes()[0] & 0xE0) == 0x20);
    // ... in the /64 the tunnel came from, over IPv6.
    const ip::address client = unmapped(ip::make_address(std::string(clientIP), ec));
    FUZZ_CHECK(!ec && client.is_v6());
    auto own = client.to_v6().to_bytes(), got = a.to_v6().to_bytes();
    FUZZ_CHECK(std::equal(own.begin(), own.begin() + 8, got.begin()));
  }
  FUZZ_CHECK(kaviorelay::DirectLocation(base, "/a?b") == base + "/a?b");
  FUZZ_CHECK(kaviorelay::DirectLocation(base, "?b") == base + "/?b");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string client(in.substr(0, nl));
  auto m = wire::DecodeFromClient(in.substr(nl + 1));
  if (!m) return 0;
  const auto* info = std::get_if<wire::P2pInfo>(&*m);
  if (!info) return 0;
  if (kaviorelay::VisitorHasIPv6(client)) {
    boost::system::error_code ec;
    const ip::address a = ip::make_address(client, ec);
    FUZZ_CHECK(!ec && unmapped(a).is_v6());
  }
  for (const auto& u : info->urls) {
    for (const std::string& ip : {client, "::ffff:" + client, std::string("203.0.113.7")}) {
      if (auto base = kaviorelay::AcceptableDirect(u, ip)) checkAccepted(u, ip, *base);
    }
  }
  return 0;
}
