#pragma once
// Binding the server's listener, with fall-back to the next ports.
// Start-up only (single thread).
#include <string>

#include "internal/base/error.h"

namespace pelora::startup {

struct Listener {
  int fd = -1;
  bool ipv6 = false;
  std::string addr;  // the address text that was bound, e.g. "127.0.0.1:8092"
};

// Tries base port, base+1, ... (at least one attempt). Logs each failure.
base::Result<Listener> pickListener(const std::string& address, int attempts);

}  // namespace pelora::startup
