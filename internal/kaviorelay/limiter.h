#pragma once
// Attempts per source address: a token bucket per source (base::SourceKey:
// an IPv4 address or an IPv6 /64) that holds `per_minute` places and
// refills at that rate. Used for failed authentications (a place is taken
// before the credentials are looked up and given back when they were
// right, so concurrent guesses cannot slip past the count, and a correct
// token from an address that failed before still gets in) and for new free
// tunnels.
//
// Any thread.
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelora::kaviorelay {

class AddressLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // per_minute 0 turns the limit off.
  explicit AddressLimiter(int per_minute) : per_minute_(per_minute) {}

  // Takes one place for an attempt from ip; false when it has none left.
  bool Take(const std::string& ip, Clock::time_point now);
  // Gives a place taken back (the attempt did not count after all).
  void Refund(const std::string& ip, Clock::time_point now);
  // Whole seconds until ip has a place again (0 when it has one).
  int RetryAfter(const std::string& ip, Clock::time_point now);

 private:
  struct Bucket {
    double places;
    Clock::time_point at;
  };
  Bucket& refill(const std::string& key, Clock::time_point now);  // under mu_
  const int per_minute_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace pelora::kaviorelay
