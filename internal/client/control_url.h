#pragma once
// Where the tunnel connection goes: the control endpoint's address (as given
// with -s, "host:port" or an http/https URL) turned into the WebSocket
// address and its parts. Pure functions, any thread.
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelora::client {

struct ControlURL {
  bool tls = false;    // wss
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // "80"/"443" when the address names none
  std::string target;  // path + "/ws?" + query
  std::string url;     // the whole ws(s) URL, for messages
  std::string base;    // ws(s)://authority + path prefix: identifies the service
};

// Only "http://" and "https://" count as schemes (a host such as
// "httpbin.lan" is a host): anything else gets "http://" in front; then the
// leading "http" becomes "ws". Token and client id are percent-encoded.
base::Result<ControlURL> BuildControlURL(std::string_view server, std::string_view key,
                                         std::string_view clientID);

// The query of the handshake: "key=K&client_id=C", "key=K", "client_id=C" or "".
std::string ControlQuery(std::string_view key, std::string_view clientID);

}  // namespace pelora::client
