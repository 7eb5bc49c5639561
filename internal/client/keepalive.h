#pragma once
// The keepalive's two-strike rule, apart from the timers so that it can be
// tested alone. A failed ping counts only while the service has also been
// silent for the stale limit; two such failures in a row mean the path is
// dead both ways. A failure during recent inbound traffic leaves the count
// as it is; a ping that goes out clears it.
#include <chrono>

namespace pelora::client {

class StaleCounter {
 public:
  enum class Verdict { kIgnore, kStrike, kDead };
  Verdict failed(std::chrono::nanoseconds inboundAge, std::chrono::nanoseconds staleLimit) {
    if (inboundAge < staleLimit) return Verdict::kIgnore;
    return ++fails_ >= 2 ? Verdict::kDead : Verdict::kStrike;
  }
  void succeeded() { fails_ = 0; }
  int fails() const { return fails_; }

 private:
  int fails_ = 0;
};

}  // namespace pelora::client
