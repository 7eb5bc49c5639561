#include "internal/kaviorelay/placement.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/host_port.h"
#include "internal/base/text.h"

namespace pelora::kaviorelay {

namespace {

bool parsePort(std::string_view s, int* out) {
  long long n = 0;
  if (s.empty() || !base::ParseInt(s, &n) || n < 1 || n > 65535) return false;
  *out = static_cast<int>(n);
  return true;
}

}  // namespace

std::optional<PortRange> ParsePortRange(std::string_view text) {
  PortRange r;
  std::string range(text);
  if (text.find(':') != std::string_view::npos) {  // "host:lo-hi", "[v6]:lo-hi"
    auto hp = base::SplitHostPort(
        text, {.defaultPort = "", .emptyHost = false, .port = base::HostPortRules::Port::kText});
    if (!hp) return std::nullopt;
    r.host = std::move(hp->host);
    range = std::move(hp->port);
  }
  text = range;
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!parsePort(text.substr(0, dash), &r.lo) || !parsePort(text.substr(dash + 1), &r.hi) ||
      r.lo > r.hi) {
    return std::nullopt;
  }
  return r;
}

Placement PlaceServices(bool subdomain, const std::vector<int>& entry_ports,
                        const std::vector<wire::TcpRegisterService>& services) {
  Placement out;
  std::set<int64_t> taken;  // public ports of this tunnel's services on the entries
  for (const auto& s : services) {
    if (s.local_port < 1 || s.local_port > 65535) {
      out.left_out.push_back(fmt::format("local port {} is not a port", s.local_port));
      continue;
    }
    if (out.services.size() == kMaxTcpServices) {
      out.left_out.push_back(
          fmt::format("local port {}: more than {} services", s.local_port, kMaxTcpServices));
      continue;
    }
    wire::TcpService placed{s.name, s.local_port, 0, std::string(kRoutingPort)};
    if (subdomain && !entry_ports.empty()) {
      auto same = std::find(entry_ports.begin(), entry_ports.end(), s.local_port);
      int64_t port = same != entry_ports.end() ? *same : entry_ports.front();
      if (taken.insert(port).second) {
        placed.public_port = port;
        placed.routing = std::string(kRoutingSubdomain);
      }
    }
    out.services.push_back(std::move(placed));
  }
  return out;
}

}  // namespace pelora::kaviorelay
