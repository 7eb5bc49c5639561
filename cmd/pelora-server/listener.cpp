#include "cmd/pelora-server/listener.h"

#include "internal/base/encoding.h"
#include "internal/base/host_port.h"
#include "internal/base/log.h"
#include "internal/base/text.h"

namespace pelora::startup {

std::string LocalLink(const std::string& boundAddr, const std::string& token) {
  auto hp = base::SplitHostPort(boundAddr, {.emptyHost = true});
  std::string host = hp ? hp->host : "127.0.0.1";
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  std::string port = hp ? hp->port : "8091";
  return "http://" + base::JoinHostPort(host, port) + "/?token=" + base::PercentEncode(token);
}

base::Result<Listener> pickListener(const std::string& address, int attempts) {
  // An address without a port is the default one; a port that is no number
  // (or 0) is the default port. Only the range is an error, below.
  auto hp = base::SplitHostPort(
      address, {.defaultPort = "", .emptyHost = true, .port = base::HostPortRules::Port::kText});
  std::string host = hp ? hp->host : "127.0.0.1";
  long long basePort = 0;
  if (!hp || !base::ParseInt(hp->port, &basePort) || basePort == 0) basePort = 8091;
  if (attempts < 1) attempts = 1;

  base::Error last("no attempt made");
  for (int i = 0; i < attempts; i++) {
    long long port = basePort + i;
    if (port < 1 || port > 65535) {
      last = base::Errorf("port {} out of valid range (1-65535)", port);
      break;
    }
    std::string addr = base::JoinHostPort(host, static_cast<int>(port));
    auto l = ListenOn(host, static_cast<int>(port), addr);
    if (l) return l;
    last = l.error();
    base::Logf("[pelora] address {} unavailable ({}); ", addr, last.message());
    if (i + 1 < attempts) {
      base::Logf("retrying on {}...", port + 1);
    } else {
      base::Logf("no more retries.");
    }
  }
  return base::Fail(base::Error::Wrap(
      base::Errorf("could not bind after {} attempts: {}", attempts, last.message()).message(),
      last));
}

}  // namespace pelora::startup
