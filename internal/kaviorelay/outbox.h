#pragma once
// The one queue in front of a tunnel connection's single writer. Whole
// messages go in; the writer takes them out one at a time, so messages never
// interleave. Lanes and keys mean what wire.h says: the control lane
// (connected, ping, errors, stream open/close, acknowledgements) goes ahead
// of the bulk lane (requests, stream bytes), and bulk data is grouped by key
// (wire::StreamKey, wire::RequestKey), the writer taking the keys in turn,
// one message each, so one stream's bulk transfer cannot hold back a
// keystroke of another for longer than one message.
//
// The relay's own bounds: the queue is bounded by the bytes of bulk data it
// holds: PushBulk waits for room (back-pressure on the visitor that produced
// the data). A key with nothing queued may always add one message while the
// queue holds less than twice the bound, so an interactive stream never
// waits behind a bulk one for room either. PushControl never waits (control
// messages are small and few), and a close goes out ahead of both lanes.
//
// Any thread may push or close; only the connection's writer coroutine calls
// Next. No lock is held across a suspension.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "internal/kaviorelay/budget.h"

namespace pelora::kaviorelay {

class Outbox {
 public:
  struct Item {
    enum Kind { kText, kBinary, kClose };
    Item(Kind k = kText, std::string d = {}, uint16_t c = 0, std::string key = {})
        : kind(k), data(std::move(d)), code(c), key(std::move(key)) {}
    Kind kind = kText;
    std::string data;   // the message, or the close reason
    uint16_t code = 0;  // kClose
    std::string key;    // bulk only: whose data this is
    // What the message holds of a visitor's request budget (budget.h):
    // given back when the writer is done with it or it is dropped.
    BodyHold hold;
  };

  Outbox(boost::asio::any_io_executor ex, size_t bulk_limit_bytes);

  // False once the outbox is closed or shut down. Callers of PushBulk pass
  // a named item: the GCC 12 co_await rule (README, Layout).
  bool PushControl(std::string text);
  boost::asio::awaitable<bool> PushBulk(Item item);
  // PushBulk without the wait: true when queued (item moved from), false
  // once closed, nothing when it would have to wait for room (item kept).
  std::optional<bool> TryPushBulk(Item& item);

  // Drops what the key still has queued (a visitor's request whose
  // visitor is gone): true when there was something.
  bool DropKey(const std::string& key);

  // Ends the connection with this close code: the close goes out next and
  // whatever is still queued is dropped. The first close wins.
  void Close(uint16_t code, std::string reason);
  // The connection is gone: Next returns nothing and waiting pushers false.
  void Shutdown();

  // The next item for the writer (a close first, then control, then bulk
  // from the keys in turn), or nothing after Shutdown.
  boost::asio::awaitable<std::optional<Item>> Next();

  size_t BulkBytes() const;

 private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void ring(Bell& b) { b.try_send(boost::system::error_code{}); }
  void clearBulk();  // under mu_

  mutable std::mutex mu_;
  std::deque<std::string> control_;
  std::unordered_map<std::string, std::deque<Item>> byKey_;  // keys with queued items
  std::deque<std::string> turns_;                            // those keys, in turn order
  size_t bulk_bytes_ = 0;
  const size_t limit_;
  std::optional<Item> close_;
  bool close_taken_ = false;
  bool shut_ = false;
  Bell work_;  // rung when there is something for the writer
  Bell room_;  // rung when bulk bytes left the queue
};

}  // namespace pelora::kaviorelay
