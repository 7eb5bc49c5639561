#pragma once
// At most one log line per period for a kind of event that outsiders can
// cause at will (refused tokens, refused connections): the line that is
// written says how many were left out since the last one, so a flood shows
// as its size instead of flooding the log. Thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace pelora::base {

class SparseLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SparseLog(Clock::duration every = std::chrono::seconds(10)) : every_(every) {}

  // A line may be written now: how many events were left out before it.
  // Nothing: leave this one out (it is counted).
  std::optional<uint64_t> Allow(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (logged_ && now - *logged_ < every_) {
      suppressed_++;
      return std::nullopt;
    }
    logged_ = now;
    uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }

 private:
  const Clock::duration every_;
  std::mutex mu_;
  std::optional<Clock::time_point> logged_;
  uint64_t suppressed_ = 0;
};

}  // namespace pelora::base
