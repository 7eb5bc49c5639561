#pragma once
// Where a tunnel's TCP services are offered. A registered subdomain's
// service goes on a shared TCP entry, routed by the subdomain's name: the
// entry whose port equals the service's local port when there is one, else
// the first entry. When that public port is already given to another
// service of the same tunnel (or the relay has no entry), the service falls
// back to an exclusive port from the range, where visitors connect without
// a handshake. Free tunnels get exclusive ports only.
//
// Pure functions, any thread; the exclusive ports themselves are bound by
// the caller (tcp_entry.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wire/wire.h"

namespace pelora::kaviorelay {

// Routing of a service on an exclusive port (the client prints any value
// other than "subdomain" as the fell-back case).
inline constexpr std::string_view kRoutingPort = "port";
inline constexpr std::string_view kRoutingSubdomain = "subdomain";
// Services one registration may hold; the rest are left out.
inline constexpr size_t kMaxTcpServices = 32;

// "[HOST:]LO-HI": exclusive ports LO to HI, bound on HOST (every interface
// when it is left out).
struct PortRange {
  std::string host;
  int lo = 0, hi = 0;
};
std::optional<PortRange> ParsePortRange(std::string_view text);

struct Placement {
  // In the order of the registration. Routing "subdomain" with the entry's
  // port as public port, or kRoutingPort with public port 0: an exclusive
  // port is still to be taken.
  std::vector<wire::TcpService> services;
  std::vector<std::string> left_out;  // why a service was left out, for the log
};
Placement PlaceServices(bool subdomain, const std::vector<int>& entry_ports,
                        const std::vector<wire::TcpRegisterService>& services);

}  // namespace pelora::kaviorelay
