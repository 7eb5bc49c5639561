#pragma once
// Binding the server's listener, with fall-back to the next ports.
// Start-up only (single thread). The address rules and the fall-back are
// shared (listener.cpp); binding one address is per platform
// (posix_listener.cpp, win_listener.cpp).
#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace pelora::startup {

struct Listener {
  std::intptr_t fd = -1;  // a descriptor; a SOCKET handle on Windows
  bool ipv6 = false;
  std::string addr;  // the address text that was bound, e.g. "127.0.0.1:8092"
};

// Tries base port, base+1, ... (at least one attempt). Logs each failure.
base::Result<Listener> pickListener(const std::string& address, int attempts);

// The page's address on this host for a bound address (Listener::addr) with
// the access token in it: every-interface hosts become the loopback one,
// since the link is for a browser on this host.
std::string LocalLink(const std::string& boundAddr, const std::string& token);

// Binds and listens on one address; an empty host means every interface.
// `addr` is the text used in errors and kept in the result.
base::Result<Listener> ListenOn(const std::string& host, int port, const std::string& addr);

// Blocks the stop requests (Ctrl+C, termination) before any thread starts,
// then WaitForStop returns once one arrives.
void PrepareStop();
void WaitForStop();

}  // namespace pelora::startup
