#include "internal/client/control_url.h"

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/host_port.h"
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
  auto parts = base::SplitURL(s, "ws,wss");
  if (!parts) return base::Fail(base::Errorf("invalid server address {}", base::Quote(server)));
  ControlURL u;
  u.tls = parts->scheme == "wss";
  u.host = parts->hp.host;
  u.port = parts->hp.port;
  const std::string& authority = parts->authority;
  std::string path = parts->target;
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.base = std::string(u.tls ? "wss://" : "ws://") + authority + path;
  u.target = path + "/ws?" + ControlQuery(key, clientID);
  u.url = u.base + "/ws?" + ControlQuery(key, clientID);
  return u;
}

}  // namespace pelora::client
