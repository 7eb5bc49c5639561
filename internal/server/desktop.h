#pragma once
// One desktop as all its viewers see it: one capturer and one FrameFeed,
// shared by every viewer session of the server, so that N viewers cost one
// capture per tick and one encoding per preset and starting picture instead
// of N of each.
//
// Sessions hold it through Server::Impl::desktop() while they show frames;
// it is made for the first and closes its capturer after the last. Each
// session keeps its own pace and its own queue: it asks for a picture at
// each of its ticks, and a viewer that does not take its frames asks for
// nothing, so a stalled viewer costs no capture at all.
//
// Capture() and the feed's UpdateFor() block: call them on the worker pool.
// Viewers of the same pace tick at the same instants (Ticker keeps a common
// grid), so the first of them captures and the others take its picture.
//
// WebSocket viewers without video go further: they Join() the desktop's
// loop for their pace, one per pace and desktop, which captures once per
// tick, has each viewer's frame made (viewers holding the same picture at
// the same preset share one) and hands it to each viewer's own queue. A
// viewer then costs one queued message per frame, not a timer, a wait for
// the capture and a trip through its own loop at every tick.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/server/frame_feed.h"
#include "internal/server/internal.h"
#include "internal/server/session_common.h"

namespace pelora::server {

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  explicit Desktop(Server::Impl& srv) : srv_(srv) {}
  // Hands the capturer to the worker pool to be closed there (it may take a
  // display round trip), so the last holder may let go on any thread.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The newest picture, taken now unless a capture began at or after
  // `slot` (the instant the caller's tick was due), in which case the caller
  // shares that one. Nothing after logging a failure.
  //
  // Without damage reports, a screen that has not changed for kRestAfter
  // is looked at only every kRestPeriod: a still desktop then costs a few
  // captures a second instead of one per tick, and the first change after
  // the rest shows at most kRestPeriod later; from then on every tick
  // captures again. A capturer that reports damage never rests: its
  // capture of a still screen costs next to nothing.
  std::optional<uint64_t> Capture(std::chrono::steady_clock::time_point slot);
  static constexpr std::chrono::milliseconds kRestAfter{2000}, kRestPeriod{100};

  // What a viewer holding picture `have` gets at its tick `slot`, when
  // that needs no work: the picture of this tick was taken already (by
  // another viewer of the same pace) and what the viewer needs from it is
  // made (see FrameFeed::Ready). Never waits, so an I/O thread may call it;
  // nothing means: Capture and UpdateFor on the worker pool.
  std::optional<FrameFeed::Update> Ready(std::chrono::steady_clock::time_point slot, uint64_t have,
                                         protocol::Quality q, bool regions);

  // The viewers of one tick take turns without a trip to the workers each:
  // the first to claim the tick's slot (the lead) captures and makes its
  // frame on the workers, then calls Settle(); the others wait for that on
  // their own executors (Settled()) and then mostly find their frame made
  // (Ready). Before, every one of them went to the workers at once, where
  // all but one blocked on the capture's lock: two thread hand-offs and a
  // contended lock per viewer and tick.
  // True: the caller leads for slot and must call Settle() once (Lead does).
  bool Claim(std::chrono::steady_clock::time_point slot);
  void Settle();
  // Completes on the caller's executor once no lead is at work. Not
  // cancellable: a lead always settles, within one capture.
  asio::awaitable<void> Settled();
  // Settles on leaving scope, whatever ends the lead's work.
  class Lead {
   public:
    Lead(Desktop& d, bool led) : d_(led ? &d : nullptr) {}
    ~Lead() { Done(); }
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;
    void Done() {
      if (d_) std::exchange(d_, nullptr)->Settle();
    }

   private:
    Desktop* d_;
  };

  FrameFeed& feed() { return feed_; }

  // A change is on its way (input was just injected, or the capturer heard
  // of damage): the frame tickers of this desktop's viewers (those made
  // with waker()) tick now unless that would break their cap, and a
  // resting screen is looked at again at every tick. Any thread; never
  // waits.
  void Poke();
  TickWaker* waker() { return &waker_; }

  // A viewer served by a pace loop. The loop calls these on its own strand,
  // concurrently with the viewer's session: they must be thread-safe.
  class Viewer {
   public:
    virtual protocol::Quality Quality() const = 0;
    virtual bool Regions() const = 0;
    // Its queue has room for a frame; a viewer without room is skipped
    // (costs no capture and no encoding).
    virtual bool Room() const = 0;
    // Queues the frame; false when the queue refused it.
    virtual bool Deliver(const FrameFeed::Update& u) = 0;

   protected:
    ~Viewer() = default;
  };
  // Serves v at this pace from the next tick on, with a whole frame first.
  void Join(Viewer* v, std::chrono::nanoseconds period);
  // After Leave returns the loop no longer touches v. Idempotent.
  void Leave(Viewer* v);

 private:
  // One joined viewer. mu is held while the loop reads or feeds v, so that
  // Leave can wait for that to end.
  struct Member {
    std::mutex mu;
    Viewer* v = nullptr;
    ViewerState state;  // the loop's alone
  };
  struct Pace {
    std::vector<std::shared_ptr<Member>> members;
    bool running = false;  // a loop serves it
  };
  // True when it ended for want of viewers, having let go of its pace.
  asio::awaitable<bool> paceLoop(std::chrono::nanoseconds period);
  void startPace(std::chrono::nanoseconds period);
  std::mutex paceMu_;
  std::map<std::chrono::nanoseconds, Pace> paces_;

  struct Waiter {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> done;
  };
  std::mutex waitMu_;
  int leads_ = 0;                                    // leads at work
  std::chrono::steady_clock::time_point claimed_{};  // the newest slot claimed
  std::vector<Waiter> waiters_;

  Server::Impl& srv_;
  std::mutex mu_;  // one capture at a time; callers of the same slot wait for it
  std::unique_ptr<capture::Capturer> cap_;  // opened at the first capture
  std::chrono::steady_clock::time_point lastStart_{}, lastChange_{};
  // The newest slot Capture() answered, also with a picture it did not take
  // again (a resting screen): Ready() serves that slot too.
  std::chrono::steady_clock::time_point served_{};
  std::optional<uint64_t> last_;
  bool damage_ = false;             // the last capture came with a damage report
  std::atomic<bool> poked_{false};  // Poke() since the last capture: no rest
  TickWaker waker_;                 // declared before any ticker that listens to it ends
  FrameFeed feed_;
};

}  // namespace pelora::server
