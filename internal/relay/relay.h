#pragma once
// The connection-mode chooser: labels a viewer session as direct (P2P) or
// relayed. Asked once per session at hello; stateless apart from the
// preferred mode fixed at start-up, so any thread may call it.
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "internal/protocol/protocol.h"

namespace pelora::relay {

// After trimming blanks and lowering the case: "p2p" 1, "relay" 2, else 0 (auto).
protocol::ConnMode parseMode(std::string_view text);

// Public unless loopback, link-local (169.254/16, fe80::/10) or private
// (10/8, 172.16/12, 192.168/16, fc00::/7). Unspecified addresses count as
// not public too: they are never an interface's real address.
bool IsPublic(const boost::asio::ip::address& a);

struct Decision {
  protocol::ConnMode mode;
  bool p2p;
};

class Picker {
 public:
  explicit Picker(protocol::ConnMode preferred = protocol::kModeAuto) : Preferred(preferred) {}
  // Auto mode looks at the addresses of all interfaces that are up.
  Decision Decide() const;
  // The same rule over a given address list (loopback entries are ignored).
  Decision DecideFor(const std::vector<boost::asio::ip::address>& addrs) const;

  protocol::ConnMode Preferred;
};

// Addresses of the interfaces that are up, loopback left out; empty when the
// interfaces cannot be listed.
std::vector<boost::asio::ip::address> InterfaceAddresses();

}  // namespace pelora::relay
