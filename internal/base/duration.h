#pragma once
// Durations as people write them in options: "90s", "1m30s", "250ms",
// "1.5h" (units ns, us or µs, ms, s, m, h; a sign is allowed; "0" alone is
// zero), and rendered the same way in message texts. Any thread.
#include <chrono>
#include <string>
#include <string_view>

namespace pelora::base {

// False (and *out untouched) for text that is not a duration or overflows.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

// "0s", "1.5µs", "150ms", "2.5s", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pelora::base
