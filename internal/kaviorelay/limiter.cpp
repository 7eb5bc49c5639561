#include "internal/kaviorelay/limiter.h"

#include <algorithm>

namespace pelora::kaviorelay {

namespace {
// Past this many addresses, full buckets (addresses that stopped failing)
// are forgotten, so a spread of sources cannot grow the table for ever.
constexpr size_t kPruneAbove = 4096;
}  // namespace

FailLimiter::Bucket& FailLimiter::refill(const std::string& addr, Clock::time_point now) {
  auto [it, fresh] = buckets_.try_emplace(addr, Bucket{static_cast<double>(per_minute_), now});
  Bucket& b = it->second;
  if (!fresh) {
    double minutes = std::chrono::duration<double>(now - b.at).count() / 60.0;
    b.tokens = std::min<double>(per_minute_, b.tokens + minutes * per_minute_);
    b.at = now;
  }
  return b;
}

bool FailLimiter::Blocked(const std::string& addr, Clock::time_point now) {
  if (per_minute_ <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = buckets_.find(addr);
  if (it == buckets_.end()) return false;
  return refill(addr, now).tokens < 1;
}

void FailLimiter::Fail(const std::string& addr, Clock::time_point now) {
  if (per_minute_ <= 0) return;
  std::lock_guard lock(mu_);
  if (buckets_.size() > kPruneAbove) {
    std::erase_if(buckets_, [&](auto& kv) {
      double minutes = std::chrono::duration<double>(now - kv.second.at).count() / 60.0;
      return kv.second.tokens + minutes * per_minute_ >= per_minute_;
    });
  }
  Bucket& b = refill(addr, now);
  b.tokens = std::max(0.0, b.tokens - 1);
}

}  // namespace pelora::kaviorelay
