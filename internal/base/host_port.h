#pragma once
// Splitting "host:port" texts and http/ws URLs into their parts, one way for
// every program: listen addresses, DevTools and relay addresses, Host
// headers, tunnel-service URLs, direct-access URLs.
//
// Pure functions of their input; any thread. The callers differ on a few
// points only, and say which through HostPortRules:
//   - a default port for a text without one (none: the port is required);
//   - whether the host may be empty (":8080", all interfaces);
//   - how the port is checked: a number 1-65535, 0-65535 (a listen address,
//     0 asks for any free port), or text the caller reads itself (a range);
// and on what never differs:
//   - an IPv6 address takes brackets to carry a port ("[::1]:8080"); a bare
//     "::1" (two or more colons, no brackets) is all host, never split at
//     its last colon ("::1:80" is itself an address);
//   - "host:" is "host" (an empty port is the default, or missing);
//   - hosts come back without brackets.
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelora::base {

struct HostPortRules {
  enum class Port {
    kNumber,        // decimal 1-65535
    kNumberOrZero,  // decimal 0-65535
    kText,          // any non-empty text; number stays 0
  };
  std::string_view defaultPort;  // empty: a port must be given
  bool emptyHost = false;
  Port port = Port::kNumber;
};

struct HostPort {
  std::string host;    // without brackets
  std::string port;    // as written, or the default
  int number = 0;      // the port's value (Port::kText: 0)
  bool given = false;  // the text named a port (not the default)
};

// What a text without a port (and no default) fails with: Is() tells it
// from a bad one.
extern const Error kErrMissingPort;

Result<HostPort> SplitHostPort(std::string_view text, const HostPortRules& rules = {});

// host:port with brackets around a host that has a colon (IPv6) and has
// none yet.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

struct URLParts {
  std::string scheme;     // lower case
  std::string authority;  // as written ("[::1]:8080"): what a Host header carries
  HostPort hp;
  std::string target;  // path and query, "/" when none; never a fragment
};

// "scheme://authority[/path][?query]". The scheme must be one of `schemes`
// (lower case, comma-separated: "http,https"); rules.defaultPort, when empty,
// is the scheme's own (http and ws 80, https and wss 443). Unlike a bare
// host:port text, a URL's IPv6 host must be in brackets.
Result<URLParts> SplitURL(std::string_view url, std::string_view schemes, HostPortRules rules = {});

}  // namespace pelora::base
