#pragma once
// What visitors' requests may cost the relay before their tunnel's client
// has taken them: bytes held (ByteBudget, BodyHold) and requests in flight
// (RequestSlots). Anyone on the internet can send a free tunnel requests,
// so both are bounded per tunnel and the bytes for the whole relay too.
//
// The visitor entry (visitor.cpp) takes a slot before it reads anything of
// a request's body, then a hold for what it will keep of it (the body being
// read, its `request` message or body slices waiting in the tunnel's
// outbox); the hold moves with the message into the outbox and is given
// back, exactly once, when the tunnel's writer has passed the message on or
// the message is dropped, however the exchange ends. The slot is given back
// when the exchange ends.
//
// Any thread; no lock is held across a suspension. A ByteBudget or
// RequestSlots outlives every hold and slot taken from it (the tunnel's own
// are members of the Tunnel, which its visitors and its outbox keep alive;
// the relay's lives in Relay::Impl).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace pelora::kaviorelay {

// Requests one tunnel has in flight towards its client at most: as many as
// kavio-client runs at once (it answers more with 503), so that the relay
// never queues for a client what the client would refuse anyway.
inline constexpr size_t kMaxRequestsInFlight = 256;
// Visitors that wait for one of those (holding only their connection, their
// body unread) beyond which more get 503 at once.
inline constexpr size_t kMaxRequestsWaiting = 64;
// What a refused visitor is told to wait before it tries again (seconds).
inline constexpr int kBusyRetryAfterSeconds = 5;

// A count of bytes against a limit.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // Takes n when held + n stays within the limit.
  bool TryTake(size_t n);
  // Takes n whatever the limit (what is held already must be counted).
  void Take(size_t n) {
    held_.fetch_add(n, std::memory_order_relaxed);
    taken_.fetch_add(n, std::memory_order_relaxed);
  }
  void Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  // All bytes ever taken: tells whether anything passed since a moment.
  uint64_t Taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> taken_{0};
  const size_t limit_;
};

// Bytes held against a tunnel's budget and the relay's at once; given back
// when the hold is destroyed (or Resize(0)). Move-only.
class BodyHold {
 public:
  BodyHold() = default;
  // n bytes of both, or nothing when either would go past its limit.
  static std::optional<BodyHold> Take(ByteBudget& tunnel, ByteBudget& relay, size_t n);
  BodyHold(BodyHold&& o) noexcept { *this = std::move(o); }
  BodyHold& operator=(BodyHold&& o) noexcept;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { Resize(0); }

  // The hold becomes n bytes: what it gives back, or takes whatever the
  // limits (it already holds them).
  void Resize(size_t n);
  size_t bytes() const { return n_; }

 private:
  ByteBudget* tunnel_ = nullptr;
  ByteBudget* relay_ = nullptr;
  size_t n_ = 0;
};

// The requests of one tunnel in flight, at most `max`; up to `max_waiting`
// more wait for a place in turn.
class RequestSlots {
 public:
  using Clock = std::chrono::steady_clock;
  RequestSlots(size_t max, size_t max_waiting) : max_(max), max_waiting_(max_waiting) {}

  // One place; given back when destroyed. Move-only.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(RequestSlots* owner) : owner_(owner) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    RequestSlots* owner_ = nullptr;
  };

  // A place at once when one is free and nobody waits; else an empty slot.
  Slot TryAcquire();

  enum class Outcome { kGranted, kQueueFull, kTimeout, kGone };
  struct Result {
    Outcome outcome = Outcome::kGone;
    Slot slot;  // kGranted
  };
  // A place now, or after the visitors ahead; kQueueFull at once when too
  // many wait, kTimeout at the deadline, kGone once the tunnel has ended.
  // The executor is the caller's. A wait that is cancelled (or whose frame
  // is destroyed) leaves the queue and passes on a place it was given.
  boost::asio::awaitable<Result> Acquire(boost::asio::any_io_executor ex,
                                         Clock::time_point deadline);

  // The tunnel ended: waiting visitors and later ones get kGone.
  void Shutdown();
  size_t InFlight() const;
  size_t Waiting() const;

 private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex) : bell(std::move(ex), 1) {}
    Bell bell;
    bool granted = false;  // under mu_: a leaving visitor handed it its place
  };
  void release();
  // Under no lock: w leaves the queue; a place it was given goes on.
  void leave(const std::shared_ptr<Waiter>& w);

  const size_t max_, max_waiting_;
  mutable std::mutex mu_;
  size_t busy_ = 0;
  // A list: an empty one allocates nothing (every idle tunnel has one).
  std::list<std::shared_ptr<Waiter>> waiting_;
  bool shut_ = false;
};

}  // namespace pelora::kaviorelay
