/*
 * Counts attempts per source with no timer: a bucket is brought up to date only when a call
 * touches it. Take, Refund and RetryAfter each lock mu_, turn the address into its source key and
 * go through refill, so they share one table. A limit of zero or less returns before any of that,
 * which also keeps RetryAfter from dividing by zero.
 */
#include "internal/kaviorelay/limiter.h"

#include <algorithm>
#include <cmath>

#include "internal/base/conn_gate.h"

namespace pelora::kaviorelay {

namespace {
// Past this many sources, full buckets (sources that stopped trying) are
// forgotten, so a spread of sources cannot grow the table for ever.
constexpr size_t kPruneAbove = 4096;
}  // namespace

AddressLimiter::Bucket& AddressLimiter::refill(const std::string& key, Clock::time_point now) {
  const double full = per_minute_;
  // Prune before the lookup, since erasing later could leave the returned reference dangling. A
  // full bucket loses nothing: its source starts full again.
  if (buckets_.size() > kPruneAbove) {
    std::erase_if(buckets_, [&](auto& kv) {
      double minutes = std::chrono::duration<double>(now - kv.second.at).count() / 60.0;
      return kv.second.places + minutes * full >= full;
    });
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{full, now});
  Bucket& b = it->second;
  if (!fresh) {
    double minutes = std::chrono::duration<double>(now - b.at).count() / 60.0;
    // With 10 per minute, 2 places and 30 seconds gone give 7. A now before b.at adds nothing.
    b.places = std::min(full, b.places + std::max(0.0, minutes) * full);
    b.at = now;
  }
  return b;
}

bool AddressLimiter::Take(const std::string& ip, Clock::time_point now) {
  if (per_minute_ <= 0) return true;
  std::lock_guard lock(mu_);
  Bucket& b = refill(base::SourceKey(ip), now);
  if (b.places < 1) return false;
  b.places -= 1;
  return true;
}

void AddressLimiter::Refund(const std::string& ip, Clock::time_point now) {
  if (per_minute_ <= 0) return;
  std::lock_guard lock(mu_);
  Bucket& b = refill(base::SourceKey(ip), now);
  b.places = std::min<double>(per_minute_, b.places + 1);
}

int AddressLimiter::RetryAfter(const std::string& ip, Clock::time_point now) {
  if (per_minute_ <= 0) return 0;
  std::lock_guard lock(mu_);
  Bucket& b = refill(base::SourceKey(ip), now);
  if (b.places >= 1) return 0;
  // Rounded up so the wait is long enough: 0.25 places at 10 per minute is 4.5 seconds, given as
  // 5.
  return static_cast<int>(std::ceil((1 - b.places) * 60.0 / per_minute_));
}

}  // namespace pelora::kaviorelay
