#include "internal/client/control_url.h"

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace pelora::client {

std::string ControlQuery(std::string_view key, std::string_view clientID) {
  if (!key.empty()) {
    std::string q = "key=" + base::PercentEncode(key);
    if (!clientID.empty()) q += "&client_id=" + base::PercentEncode(clientID);
    return q;
  }
  if (!clientID.empty()) return "client_id=" + base::PercentEncode(clientID);
  return "";
}

base::Result<ControlURL> BuildControlURL(std::string_view server, std::string_view key,
                                         std::string_view clientID) {
  std::string s(base::TrimSpace(server));
  std::string lower = base::ToLower(s);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) s = "http://" + s;
  s = "ws" + s.substr(4);
  ControlURL u;
  u.tls = base::ToLower(s.substr(0, 4)) == "wss:";
  std::string rest = s.substr(u.tls ? 6 : 5);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (authority.empty())
    return base::Fail(base::Errorf("invalid server address {}", base::Quote(server)));
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) {
      return base::Fail(base::Errorf("invalid server address {}", base::Quote(server)));
    }
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        return base::Fail(base::Errorf("invalid server address {}", base::Quote(server)));
      }
      u.port = authority.substr(close + 2);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  long long port = 0;
  if (u.host.empty() || !base::ParseInt(u.port, &port) || port < 1 || port > 65535) {
    return base::Fail(base::Errorf("invalid server address {}", base::Quote(server)));
  }
  u.base = std::string(u.tls ? "wss://" : "ws://") + authority + path;
  u.target = path + "/ws?" + ControlQuery(key, clientID);
  u.url = u.base + "/ws?" + ControlQuery(key, clientID);
  return u;
}

}  // namespace pelora::client
