#pragma once
// Durations as people write them in options: "90s", "1m30s", "250ms",
// "1.5h" (units ns, us or µs, ms, s, m, h; a sign is allowed; "0" alone is
// zero). Any thread.
#include <chrono>
#include <string_view>

namespace pelora::base {

// False (and *out untouched) for text that is not a duration or overflows.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

}  // namespace pelora::base
