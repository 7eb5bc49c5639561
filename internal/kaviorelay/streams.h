#pragma once
// The streams of one tunnel: visitors' TCP connections through the TCP
// entries (tcp_entry.cpp) and visitors' WebSockets on the HTTP entry
// (visitor.cpp), each named by a relay-unique stream id.
//
// A StreamPipe carries what the tunnel's client sends towards one visitor:
// the tunnel's reader (serve.cpp) hands it the stream's messages (opened,
// closed, refused, data, acknowledgements) without ever waiting, and the
// visitor's coroutines take them out. What waits for a slow visitor is
// bounded: without the flow-control extension, a stream whose queue goes
// above kStreamQueueBytes is cut (its visitor is closed and the client gets
// tcp_close); with it, the client never has more than the relay's window
// unacknowledged, and the visitor side acknowledges what it has written.
// The visitor-to-client direction goes through the tunnel's Outbox; with
// the extension it is also bounded by the credit the client's window gives.
//
// Any thread. Each pipe has one producer (the tunnel's reader) and, on the
// visitor's side, one coroutine waiting for data and one for credit; no
// lock is held across a suspension.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace pelora::kaviorelay {

// Bytes (or WebSocket message bytes) queued for one visitor before a stream
// without the extension is cut as too slow.
inline constexpr size_t kStreamQueueBytes = 8 << 20;
// The relay's window on a stream with the extension: the client keeps at
// most this many payload bytes sent and not yet acknowledged.
inline constexpr int64_t kStreamWindow = 1 << 20;
// Streams one tunnel may have open at once; more are refused (busy).
inline constexpr size_t kMaxStreamsPerTunnel = 1024;
// What one queued WebSocket message costs of the bound beyond its bytes, so
// that empty messages cannot pile up without limit.
inline constexpr size_t kStreamMessageCost = 64;
// Acknowledgements with the extension: at once for half the window, or
// for at least kAckAtLeast when the queue has run empty; a smaller
// remainder (a keystroke, a short reply) waits kAckDelay for more to join
// it, so that interactive traffic does not cost an acknowledgement per
// message in each direction.
inline constexpr int64_t kAckAtLeast = 64 * 1024;
inline constexpr std::chrono::milliseconds kAckDelay{50};

class StreamPipe {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { kTcp, kWebSocket };
  enum class End {
    kNone,
    kClosed,      // the client's tcp_close: what is queued still goes out
    kRefused,     // the client's ws_close
    kCut,         // the queue went above its bound: dropped at once
    kTunnelGone,  // the tunnel connection ended: dropped at once
  };
  enum class Opening { kOpened, kClosed, kRefused, kTunnelGone, kTimeout };
  struct Chunk {
    int64_t type = 0;  // TCP: 0; WebSocket: 1 text, 2 binary
    std::string data;
    // Bytes of data before the payload: a TCP frame moves here whole, as it
    // was read, and its head (the stream id) is skipped instead of copied
    // away.
    size_t skip = 0;
    std::string_view payload() const { return std::string_view(data).substr(skip); }
  };

  // peer_window > 0: the client offered the extension; the visitor side
  // sends at most that many bytes ahead of its acknowledgements.
  // own_window > 0: the relay's window (in tcp_open); it is the queue's
  // bound then, and the visitor side acknowledges what it writes.
  StreamPipe(std::string id, Kind kind, boost::asio::any_io_executor ex, int64_t peer_window,
             int64_t own_window);

  const std::string& id() const { return id_; }
  Kind kind() const { return kind_; }
  int64_t own_window() const { return own_window_; }

  // ---- the tunnel's reader; never waits ----
  void Opened();
  void Closed();
  void Refused(std::string reason);
  // False when it would take the queue above its bound: the pipe is then
  // cut and the caller logs it. Data of an ended pipe is dropped (true).
  bool Push(Chunk c);
  void Ack(int64_t bytes);
  void TunnelGone();

  // ---- the visitor's side ----
  // How the opening ended; kTimeout at the deadline.
  boost::asio::awaitable<Opening> WaitOpened(Clock::time_point deadline);
  // The next chunk for the visitor, in order; nothing once the stream has
  // ended and its queue is empty (end() says how).
  boost::asio::awaitable<std::optional<Chunk>> Next();
  // Returns once a chunk is queued or the stream has ended; takes nothing,
  // so it may be cancelled (raced against a timer) without losing data.
  boost::asio::awaitable<void> WaitReady();
  End end() const;
  std::string reason() const;
  // Ends once the stream is broken (cut, or its tunnel gone): the visitor
  // is then closed at once, even in the middle of a write it does not take.
  boost::asio::awaitable<void> WaitBroken();
  // Bytes the visitor side may send now: waits while the client's window is
  // full; 0 once the stream has ended. Without the extension, unbounded.
  boost::asio::awaitable<int64_t> Credit();
  void Spend(int64_t n);
  // The visitor side wrote n bytes: the acknowledgement to send now (0:
  // none yet; see kAckAtLeast).
  int64_t Delivered(size_t n);
  // What is written and not yet acknowledged, now to be acknowledged: the
  // remainder once kAckDelay has passed without more.
  int64_t TakeUnacked();
  // Payload bytes the client has sent so far.
  uint64_t Received() const;

 private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  static void ring(Bell& b) { b.try_send(boost::system::error_code{}); }
  void finish(End e);  // the first end wins

  const std::string id_;
  const Kind kind_;
  const int64_t peer_window_, own_window_;
  const size_t limit_;
  size_t cost(const Chunk& c) const;  // of the queue's bound
  mutable std::mutex mu_;
  std::deque<Chunk> queue_;
  size_t bytes_ = 0;
  bool opened_ = false;
  End end_ = End::kNone;
  std::string reason_;
  int64_t credit_;
  int64_t unacked_ = 0;  // written to the visitor, not yet acknowledged
  uint64_t received_ = 0;
  Bell ready_;  // data or a state change for the visitor side
  Bell credit_bell_;
  Bell broken_bell_;
};

// The pipes of one tunnel by stream id.
class StreamTable {
 public:
  enum class Admit { kAdded, kFull, kGone };
  Admit Add(const std::shared_ptr<StreamPipe>& p);
  std::shared_ptr<StreamPipe> Find(std::string_view id) const;
  // Removes p when the table still maps its id to it.
  void Remove(const StreamPipe* p);
  // The tunnel ended: every pipe learns it, and Add refuses.
  void Shutdown();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<StreamPipe>> by_id_;
  bool shut_ = false;
};

}  // namespace pelora::kaviorelay
