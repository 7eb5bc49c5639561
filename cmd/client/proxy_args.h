#pragma once
// Argument helpers shared by the proxy subcommands (proxy.h). Pure; any thread.
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/wire/endpoints.h"

namespace pelora::clientcmd::proxy {

// A whole number from 1 to 65535 (an optional sign, as the option parser
// allows it).
inline bool ParsePort(std::string_view text, int* port) {
  long long n = 0;
  if (!base::ParseInt(text, &n) || n < 1 || n > 65535) return false;
  *port = static_cast<int>(n);
  return true;
}

// The host the usage texts show: a subdomain under the service's domain.
inline std::string ExampleHost() { return "myapp." + wire::CurrentEndpoints().domain_base; }

}  // namespace pelora::clientcmd::proxy
