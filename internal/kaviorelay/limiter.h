#pragma once
// Failed authentications per client address: a token bucket that holds
// `per_minute` failures and refills at that rate. An address whose bucket is
// empty is refused (HTTP 429) before its credentials are even looked at, so
// guessing tokens costs a minute per `per_minute` guesses.
//
// Any thread.
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelora::kaviorelay {

class FailLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // per_minute 0 turns the limit off.
  explicit FailLimiter(int per_minute) : per_minute_(per_minute) {}

  bool Blocked(const std::string& addr, Clock::time_point now);
  void Fail(const std::string& addr, Clock::time_point now);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  Bucket& refill(const std::string& addr, Clock::time_point now);  // under mu_
  const int per_minute_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace pelora::kaviorelay
