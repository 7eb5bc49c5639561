#pragma once
// The replies a tunnel's client owes visitors, by request id. The visitor
// entry (visitor.cpp) adds an entry before it sends its `request` and
// removes it when the exchange ends, however it ends; the tunnel's reader
// (handleText in serve.cpp) delivers the client's response messages into
// it; the visitor's coroutine takes them out in order. A message for an id
// nobody waits for is dropped.
//
// Each entry's queue is bounded by the bytes it holds. When a visitor does
// not keep up, the reader waits for room at most the table's room wait and
// then cuts that visitor (its later messages are dropped): one stalled
// visitor never holds the tunnel's reader, and with it every other visitor
// of the tunnel, for longer than that.
//
// Any thread. Each entry has one producer (the reader) and one consumer
// (the visitor's coroutine); no lock is held across a suspension.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "internal/wire/wire.h"

namespace pelora::kaviorelay {

// Body bytes (as they travel, in Base64) one pending reply may hold.
inline constexpr size_t kPendingReplyBytes = 8 << 20;
// A visitor's connection is watched for a hang-up only once its reply has
// taken this long (see PendingReply::Next).
inline constexpr std::chrono::milliseconds kWatchAfter{200};
// How long the reader waits for room in one pending reply before it cuts
// that visitor.
inline constexpr std::chrono::milliseconds kPendingRoomWait{5000};

// Request-bodies extension: the largest window the relay takes from a
// client (a larger offer is used as this much), and the most body bytes
// it sends in one frame.
inline constexpr int64_t kMaxRequestBodyWindow = 1 << 20;
inline constexpr size_t kRequestBodySlice = 64 * 1024;

// The next slice of a reply's body as the client's binary frame carried it
// (binary-bodies extension): the whole received message, moved here
// without copying, and where the payload begins in it.
struct BodySlice {
  std::string message;
  size_t skip = 0;
  std::string_view payload() const { return std::string_view(message).substr(skip); }
};

using ReplyMessage = std::variant<wire::Response, wire::ResponseStart, wire::ResponseChunk,
                                  wire::ResponseEnd, BodySlice>;

// The request id and the message, when m answers a visitor's request.
std::optional<std::pair<std::string, ReplyMessage>> AsReply(wire::ClientMessage& m);

enum class Delivery {
  kQueued,   // the visitor will get it
  kDropped,  // nobody waits for this id (any more)
  kCut,      // no room in time: the visitor was cut
};

class PendingReply : public std::enable_shared_from_this<PendingReply> {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Status { kMessage, kTimeout, kCut, kTunnelGone, kWatchedPeerGone };
  struct Taken {
    Status status = Status::kTimeout;
    ReplyMessage message;  // kMessage
  };

  PendingReply(boost::asio::any_io_executor ex, size_t limit_bytes);

  // Visitor side. The next message in order; once none is queued: kCut
  // after the reader cut this visitor, kTunnelGone after the tunnel ended
  // (what arrived before is still handed out first), kTimeout at the
  // deadline. With a socket to watch (the visitor's; it must run on the
  // caller's context and have no other wait outstanding), kWatchedPeerGone
  // when its peer hangs up while nothing is queued, noticed from
  // kWatchAfter into the wait on (as PeerGone tells it: a peer that sends
  // something is not watched further). One wait, without parallel groups:
  // this is on every request's path.
  boost::asio::awaitable<Taken> Next(Clock::time_point deadline,
                                     boost::asio::ip::tcp::socket* watch = nullptr);

  // Reader side. Queues m, which costs `cost` bytes of the bound; an empty
  // queue takes any one message. Waits for room until room_deadline; kCut
  // when it did not come (the caller cuts), kDropped when the entry no
  // longer takes messages.
  boost::asio::awaitable<Delivery> Push(ReplyMessage m, size_t cost,
                                        Clock::time_point room_deadline);

  // Request-bodies extension: the client's window for this request's body
  // (set before the request goes out). Credit waits while the window is
  // used up and gives 0 once the entry takes nothing more (cut, closed, or
  // the tunnel gone); the visitor side spends what it sends and the
  // reader adds what the client acknowledges (never beyond the window).
  void SetWindow(int64_t window);
  boost::asio::awaitable<int64_t> Credit();
  void Spend(int64_t n);
  void Ack(int64_t n);

  void Cut();         // queued messages go; Next reports kCut
  void TunnelGone();  // Next reports kTunnelGone once the queue is empty
  void Close();       // the visitor takes nothing more; a waiting Push drops

 private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  static void ring(Bell& b) { b.try_send(boost::system::error_code{}); }
  enum class State { kOpen, kCut, kGone, kClosed };
  // A queued message or a final state, taken under the lock; false to wait.
  bool take(Taken& t);
  void watchPeer(boost::asio::ip::tcp::socket& sock, uint64_t wait);

  // The wait in progress (0: none), and the waits whose deadline passed or
  // whose watched peer left. Set by completion handlers on the caller's
  // context, read by Next.
  std::atomic<uint64_t> waiting_{0}, expired_{0}, peerGone_{0};
  uint64_t waits_ = 0;

  std::mutex mu_;
  std::deque<std::pair<ReplyMessage, size_t>> queue_;
  size_t bytes_ = 0;
  const size_t limit_;
  State state_ = State::kOpen;
  Bell ready_;  // rung when a message or a state change is there for the visitor
  Bell room_;   // rung when bytes left the queue or the entry closed
  int64_t window_ = 0, credit_ = 0;
  Bell credit_bell_;  // rung by acknowledgements and state changes
};

class PendingReplies {
 public:
  explicit PendingReplies(std::chrono::milliseconds room_wait = kPendingRoomWait,
                          size_t limit_bytes = kPendingReplyBytes)
      : room_wait_(room_wait), limit_(limit_bytes) {}

  // A new entry whose waits run on ex; nothing once the tunnel has ended.
  std::shared_ptr<PendingReply> Add(const std::string& id, boost::asio::any_io_executor ex);
  // Removes and closes the entry (the visitor's exchange is over).
  void Remove(const std::string& id);

  // The reader's side: m for the entry of id. A cut entry leaves the table.
  boost::asio::awaitable<Delivery> Deliver(std::string_view id, ReplyMessage m, size_t cost);

  // The reader's side: the client acknowledged `bytes` of id's body.
  void Ack(std::string_view id, int64_t bytes);

  // The tunnel ended: every entry learns it, and Add gives nothing.
  void Shutdown();
  size_t Size() const;

 private:
  const std::chrono::milliseconds room_wait_;
  const size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PendingReply>> by_id_;
  bool shut_ = false;
};

}  // namespace pelora::kaviorelay
