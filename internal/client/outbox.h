#pragma once
// The send queue of one tunnel connection. Every message for the service
// goes through it, and one writer coroutine takes them out and writes each
// whole, so messages never interleave. Lanes and keys mean what wire.h
// says: control (pongs, client_info, registrations, small replies) before
// bulk (response bodies, stream data); bulk grouped by key
// (wire::StreamKey, wire::RequestKey), the keys served in turn.
//
// The client's own bounds: each lane is bounded by bytes; a sender whose
// message does not fit waits for room (back-pressure onto the task that
// produces the data). A message larger than the bound is let in when its
// lane is empty, so nothing is refused for its size alone. A small message
// of a key with nothing queued is let in even when the lane is full, so a
// keystroke never waits for a download's room.
//
// Single-threaded: every call runs on the one thread of the io_context that
// owns it (the client runs one). Close() ends the queue: waiting senders get
// an error, the writer's Pop() returns nothing, queued messages are dropped.
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/error.h"
#include "internal/wire/wire.h"

namespace pelora::client {

class Outbox {
 public:
  struct Item {
    bool binary = false;
    std::string data;
    std::string key;  // bulk lane: the stream or request it belongs to
  };
  // A message up to this size from a key with nothing queued never waits.
  static constexpr size_t kInteractiveBytes = 16 * 1024;

  Outbox(boost::asio::any_io_executor ex, size_t controlBytes, size_t bulkBytes);

  // Queues the message (moved from item once it fits), waiting while its
  // lane is full. Fails with "WebSocket not connected" once the queue is
  // closed. Takes a named item: the GCC 12 co_await rule (README, Layout).
  boost::asio::awaitable<base::Status> Push(Item& item, wire::Lane lane);
  // The next message (control lane first); nothing once closed.
  boost::asio::awaitable<std::optional<Item>> Pop();
  void Close();

  bool closed() const { return closed_; }
  size_t queuedBytes(wire::Lane lane) const { return lanes_[idx(lane)].bytes; }

 private:
  struct Queue {
    std::map<std::string, std::deque<Item>> byKey;
    std::deque<std::string> turn;  // keys with queued items, in the order they are served
    size_t bytes = 0;
    size_t cap = 0;
  };
  static size_t idx(wire::Lane l) { return l == wire::Lane::kControl ? 0 : 1; }
  bool fits(const Queue& q, const Item& it) const {
    if (q.bytes == 0 || q.bytes + it.data.size() <= q.cap) return true;
    return it.data.size() <= kInteractiveBytes && !q.byKey.contains(it.key);
  }

  Queue lanes_[2];
  bool closed_ = false;
  // Wake-ups: cancelling a timer ends every wait on it; waiters re-check.
  boost::asio::steady_timer room_, ready_;
};

}  // namespace pelora::client
