#include "cmd/pelora-server/listener.h"

#include "internal/base/text.h"
#include "internal/base/log.h"

namespace pelora::startup {
namespace {

// Splits "host:port" / "[v6]:port". False when there is no port part.
bool splitHostPort(const std::string& a, std::string* host, std::string* port) {
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string::npos || close + 1 >= a.size() || a[close + 1] != ':') return false;
    *host = a.substr(1, close - 1);
    *port = a.substr(close + 2);
    return true;
  }
  auto colon = a.rfind(':');
  if (colon == std::string::npos) return false;
  if (a.find(':') != colon) return false;  // a bare IPv6 address needs brackets
  *host = a.substr(0, colon);
  *port = a.substr(colon + 1);
  return true;
}

}  // namespace

base::Result<Listener> pickListener(const std::string& address, int attempts) {
  std::string host, portText;
  if (!splitHostPort(address, &host, &portText)) {
    host = "127.0.0.1";
    portText.clear();
  }
  long long basePort = 0;
  if (!base::ParseInt(portText, &basePort) || basePort == 0) basePort = 8091;
  if (attempts < 1) attempts = 1;

  base::Error last("no attempt made");
  for (int i = 0; i < attempts; i++) {
    long long port = basePort + i;
    if (port < 1 || port > 65535) {
      last = base::Errorf("port {} out of valid range (1-65535)", port);
      break;
    }
    std::string addr = host.find(':') != std::string::npos
                           ? "[" + host + "]:" + std::to_string(port)
                           : host + ":" + std::to_string(port);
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
