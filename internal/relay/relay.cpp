#include "internal/relay/relay.h"

#include "internal/base/text.h"

namespace pelora::relay {

protocol::ConnMode parseMode(std::string_view text) {
  std::string m = base::ToLower(base::TrimSpace(text));
  if (m == "p2p") return protocol::kModeP2P;
  if (m == "relay") return protocol::kModeRelay;
  return protocol::kModeAuto;
}

bool IsPublic(const boost::asio::ip::address& a) {
  if (a.is_unspecified() || a.is_loopback()) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 10) return false;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    return true;
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped())
    return IsPublic(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  return true;
}

Decision Picker::DecideFor(const std::vector<boost::asio::ip::address>& addrs) const {
  if (Preferred == protocol::kModeP2P) return {protocol::kModeP2P, true};
  if (Preferred == protocol::kModeRelay) return {protocol::kModeRelay, false};
  for (const auto& a : addrs) {
    if (!a.is_loopback() && IsPublic(a)) return {protocol::kModeP2P, true};
  }
  return {protocol::kModeRelay, false};
}

Decision Picker::Decide() const {
  if (Preferred != protocol::kModeAuto) return DecideFor({});
  return DecideFor(InterfaceAddresses());
}

}  // namespace pelora::relay
