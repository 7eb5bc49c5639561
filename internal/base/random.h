#pragma once
// The operating system's cryptographic random source (getrandom on Linux,
// BCryptGenRandom on Windows). Never a seeded pseudo-random generator.
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace pelora::base {

Status RandomBytes(std::span<uint8_t> out);

}  // namespace pelora::base
