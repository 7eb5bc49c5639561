#pragma once
// How many files and sockets this process may hold open. Called once at
// start-up by a program's main (RaiseFileLimit) and by the server when it
// sizes its connection cap (FileLimit); both are thread-safe.
#include <cstddef>

namespace pelora::base {

// Raises the soft limit on open descriptors to the hard limit (a server with
// many viewers and idle visitors needs more than the usual 1,024). Returns
// the limit now in force.
size_t RaiseFileLimit();

// The limit now in force.
size_t FileLimit();

}  // namespace pelora::base
