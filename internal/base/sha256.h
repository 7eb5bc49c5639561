#pragma once
// SHA-256 of a byte string, without the crypto library: the tunnel client
// only needs it to name its lock files, and loading the library's providers
// for that would cost it megabytes of memory for its whole run.
#include <array>
#include <cstdint>
#include <string_view>

namespace pelora::base {

std::array<uint8_t, 32> Sha256(std::string_view data);

}  // namespace pelora::base
