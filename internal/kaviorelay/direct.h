#pragma once
// Direct addresses a tunnel client reports (p2p_info): which the relay will
// send visitors to, and where. An address is taken only when it can belong
// to that client: a UPnP address must be the client's own public IPv4 (the
// one its tunnel connection came from), an IPv6 address must be global
// unicast in the /64 its tunnel connection came from (so a client can never
// make the relay connect to, or send visitors to, a third party); and only
// once the relay itself has reached it. Everything else keeps relaying.
// Pure functions apart from Reachable.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/wire/wire.h"

namespace pelora::kaviorelay {

// "http://<host>:<port>" for an address the relay may redirect to, or
// nothing. clientIP is the tunnel connection's address as the relay saw it.
std::optional<std::string> AcceptableDirect(const wire::P2pUrl& u, std::string_view clientIP);

// Where a visitor goes: the direct base followed by the path and query the
// local service would have been asked for.
std::string DirectLocation(std::string_view base, std::string_view pathAndQuery);

// Whether a visitor at this address can use an IPv6 direct address (it came
// over IPv6 itself).
bool VisitorHasIPv6(std::string_view visitorIP);

// A TCP connection to the base's host and port within 3 seconds.
boost::asio::awaitable<bool> Reachable(std::string base);

}  // namespace pelora::kaviorelay
