#pragma once
// The one queue in front of a tunnel connection's single writer. Whole
// messages go in; the writer takes them out one at a time, so messages never
// interleave. Control messages (connected, ping, errors, stream open/close)
// go ahead of bulk data (bodies, stream bytes). The queue is bounded by the
// bytes of bulk data it holds: PushBulk waits for room (back-pressure on the
// visitor that produced the data); PushControl never waits (control
// messages are small and few).
//
// Any thread may push or close; only the connection's writer coroutine calls
// Next. No lock is held across a suspension.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace pelora::kaviorelay {

class Outbox {
 public:
  struct Item {
    enum Kind { kText, kBinary, kClose };
    Kind kind = kText;
    std::string data;   // the message, or the close reason
    uint16_t code = 0;  // kClose
  };

  Outbox(boost::asio::any_io_executor ex, size_t bulk_limit_bytes);

  // False once the outbox is closed or shut down. Callers of PushBulk pass
  // a named item: GCC 12 destroys temporaries inside a co_await expression
  // twice.
  bool PushControl(std::string text);
  boost::asio::awaitable<bool> PushBulk(Item item);

  // Ends the connection with this close code: the close goes out next and
  // whatever is still queued is dropped. The first close wins.
  void Close(uint16_t code, std::string reason);
  // The connection is gone: Next returns nothing and waiting pushers false.
  void Shutdown();

  // The next item for the writer (a close first, then control, then bulk),
  // or nothing after Shutdown.
  boost::asio::awaitable<std::optional<Item>> Next();

  size_t BulkBytes() const;

 private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void ring(Bell& b) { b.try_send(boost::system::error_code{}); }

  mutable std::mutex mu_;
  std::deque<std::string> control_;
  std::deque<Item> bulk_;
  size_t bulk_bytes_ = 0;
  const size_t limit_;
  std::optional<Item> close_;
  bool close_taken_ = false;
  bool shut_ = false;
  Bell work_;  // rung when there is something for the writer
  Bell room_;  // rung when bulk bytes left the queue
};

}  // namespace pelora::kaviorelay
