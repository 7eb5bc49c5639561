#pragma once
// The server's public address: registers (or re-registers) its subdomain
// with the tunnel service when it has only an agent token, starts the
// tunnel client as its child, and logs the address, the access token and a
// ready link. Every failure is logged; the server always keeps serving
// locally.
//
// StartTunnel runs on a thread of its own (the "tunnel" thread of main), so
// the server answers signals while registration and the client's start take
// their time; requesting `stop` ends either early.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/config/config.h"
#include "internal/tunnel/tunnel.h"

namespace pelora::startup {

struct TunnelStartDeps {
  std::function<void(std::string)> setRelayURL;  // the server's SetRelayURL
  std::chrono::nanoseconds clientWait = std::chrono::seconds(90);
};

// Returns the running tunnel (nullptr when none was started); the caller
// keeps it for the server's life and destroys it to stop the client.
std::unique_ptr<tunnel::Tunnel> StartTunnel(int localPort, const std::string& agentToken,
                                            const config::Config& cfg, const TunnelStartDeps& deps,
                                            std::stop_token stop);

std::string GenerateSubdomain();
std::string Sanitize(std::string_view s);
std::string RandHex(size_t n);
std::string URLWithToken(const std::string& url, const std::string& token);

}  // namespace pelora::startup
