#pragma once
// Waits of the tunnel session (back-off, standby, keepalive, silence and
// handshake limits) go through Scaled() so that tests can run them in
// milliseconds: the environment variable KAVIO_TEST_TIME_SCALE, a number in
// (0, 1], multiplies every such wait. It is for tests only; unset (or
// invalid) means 1. Printed durations always show the unscaled values, so the
// texts a test reads are the ones a user sees.
//
// Any thread; the variable is read once.
#include <chrono>

namespace pelora::client {

double TimeScale();

template <class Rep, class Period>
std::chrono::nanoseconds Scaled(std::chrono::duration<Rep, Period> d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(ns.count()) * TimeScale()));
}

// A measured (scaled) interval in the unscaled time users read.
inline double UnscaledSeconds(std::chrono::nanoseconds measured) {
  return std::chrono::duration<double>(measured).count() / TimeScale();
}

}  // namespace pelora::client
