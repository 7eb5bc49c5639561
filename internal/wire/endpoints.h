#pragma once
// Where the tunnel service lives, as the client and the server see it: the
// one place for these addresses. Each has a build default (CMake cache
// variables KAVIO_DEFAULT_SERVER, KAVIO_DEFAULT_API_BASE,
// KAVIO_DEFAULT_DOMAIN_BASE, KAVIO_DEFAULT_FREE_HOST) and an environment
// override read here and nowhere else:
//
//   KAVIO_SERVER       control endpoint, "host:port" or an http(s) URL
//   KAVIO_API_BASE     management API base URL, no trailing slash
//   KAVIO_DOMAIN_BASE  base domain of registered subdomains
//   KAVIO_FREE_HOST    host (and port) of free tunnels' path-code URLs
//
// The built-in defaults name a reserved example domain, which never resolves:
// a build meant for use sets its own, and tests and benchmarks always point
// the variables at a relay on loopback.
//
// Any thread; reads the environment at each call.
#include <string>

namespace pelora::wire {

struct Endpoints {
  std::string server;
  std::string api_base;
  std::string domain_base;
  std::string free_host;
};

// The build defaults, without the environment.
Endpoints BuiltinEndpoints();
// The build defaults with the environment's overrides (an empty variable
// counts as unset).
Endpoints CurrentEndpoints();

}  // namespace pelora::wire
