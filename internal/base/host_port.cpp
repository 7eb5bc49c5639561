#include "internal/base/host_port.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace pelora::base {
namespace {

using Port = HostPortRules::Port;

// The port's value under the rules; -1 when it does not pass.
int portValue(std::string_view port, Port rule) {
  if (rule == Port::kText) return port.empty() ? -1 : 0;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  long long n = 0;
  if (!ParseInt(port, &n) || n > 65535) return -1;
  if (n == 0 && rule != Port::kNumberOrZero) return -1;
  return static_cast<int>(n);
}

// Host and port text as written: brackets taken off, no checks yet.
Result<std::pair<std::string_view, std::string_view>> cut(std::string_view text, bool* given) {
  *given = false;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos)
      return Fail(Errorf("missing ']' in address {}", Quote(text)));
    std::string_view host = text.substr(1, close - 1), rest = text.substr(close + 1);
    if (rest.empty()) return std::pair{host, rest};
    if (rest.front() != ':') return Fail(Errorf("invalid address {}", Quote(text)));
    *given = rest.size() > 1;
    return std::pair{host, rest.substr(1)};
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::pair{text, std::string_view{}};  // no port, or a bare IPv6 address
  *given = colon + 1 < text.size();
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

const Error kErrMissingPort = Error::Sentinel("missing port");

Result<HostPort> SplitHostPort(std::string_view text, const HostPortRules& rules) {
  bool given = false;
  auto parts = cut(text, &given);
  if (!parts) return Fail(parts.error());
  auto [host, port] = *parts;
  if (host.find_first_of("[]") != std::string_view::npos)
    return Fail(Errorf("invalid address {}", Quote(text)));
  if (host.empty() && !rules.emptyHost)
    return Fail(Errorf("missing host in address {}", Quote(text)));
  if (!given) port = rules.defaultPort;
  if (port.empty()) {
    return Fail(Error::Wrap("missing port in address " + Quote(text), kErrMissingPort));
  }
  int number = portValue(port, rules.port);
  if (number < 0) return Fail(Errorf("invalid port {} in address {}", Quote(port), Quote(text)));
  return HostPort{std::string(host), std::string(port), number, given};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, int port) {
  return JoinHostPort(host, std::to_string(port));
}

Result<URLParts> SplitURL(std::string_view url, std::string_view schemes, HostPortRules rules) {
  URLParts u;
  size_t sep = url.find("://");
  if (sep != std::string_view::npos) u.scheme = ToLower(url.substr(0, sep));
  bool known = false;
  for (size_t at = 0; sep != std::string_view::npos && at <= schemes.size();) {
    size_t comma = std::min(schemes.find(',', at), schemes.size());
    known = known || schemes.substr(at, comma - at) == u.scheme;
    at = comma + 1;
  }
  if (!known) return Fail("unsupported protocol scheme in " + Quote(url));
  std::string_view rest = url.substr(sep + 3);
  size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  u.authority = std::string(rest.substr(0, end));
  std::string_view target = rest.substr(end);
  target = target.substr(0, target.find('#'));  // a fragment is never sent
  u.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  if (u.authority.empty()) return Fail("no host in request URL " + Quote(url));
  // Bare, "http://::1:80/" could be either; a URL writes IPv6 in brackets.
  if (!u.authority.starts_with('[') && std::count(u.authority.begin(), u.authority.end(), ':') > 1)
    return Fail("invalid host in " + Quote(url) + ": IPv6 address without brackets");
  if (rules.defaultPort.empty()) {
    rules.defaultPort = u.scheme == "https" || u.scheme == "wss" ? "443"
                        : u.scheme == "http" || u.scheme == "ws" ? "80"
                                                                 : "";
  }
  auto hp = SplitHostPort(u.authority, rules);
  if (!hp) return Fail(Wrapf(hp.error(), "invalid host in {}", Quote(url)));
  u.hp = std::move(*hp);
  return u;
}

}  // namespace pelora::base
