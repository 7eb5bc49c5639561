#pragma once
// Which of a name lookup's results the listener binds, for both platforms'
// listener files. Include it after the platform's socket headers (netdb.h,
// or winsock2.h and ws2tcpip.h), which declare addrinfo and the families.

namespace pelora::startup {

// For every interface (an empty host) the last IPv6 result, which makes a
// dual-stack socket; for a named host the first IPv4 one; else the first.
inline const addrinfo* PreferredAddress(const addrinfo* res, bool anyHost) {
  const addrinfo* pick = res;
  for (const addrinfo* r = res; r; r = r->ai_next) {
    if (anyHost && r->ai_family == AF_INET6) pick = r;
    if (!anyHost && r->ai_family == AF_INET) return r;
  }
  return pick;
}

}  // namespace pelora::startup
