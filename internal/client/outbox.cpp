#include "internal/client/outbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelora::client {
namespace asio = boost::asio;

Outbox::Outbox(asio::any_io_executor ex, size_t controlBytes, size_t bulkBytes)
    : room_(ex, asio::steady_timer::time_point::max()),
      ready_(ex, asio::steady_timer::time_point::max()) {
  lanes_[0].cap = controlBytes;
  lanes_[1].cap = bulkBytes;
}

// The timers stay at their far expiry for life: setting an expiry would
// cancel the other waiters' waits and make them wake each other in a loop.
asio::awaitable<base::Status> Outbox::Push(Item& item, wire::Lane lane) {
  Queue& q = lanes_[idx(lane)];
  if (lane == wire::Lane::kControl) item.key.clear();  // one order for control messages
  while (!closed_ && !fits(q, item)) {
    co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (closed_) co_return base::Fail("WebSocket not connected");
  q.bytes += item.data.size();
  auto [it, fresh] = q.byKey.try_emplace(item.key);
  if (it->second.empty()) q.turn.push_back(item.key);
  it->second.push_back(std::move(item));
  ready_.cancel();
  co_return base::Status{};
}

asio::awaitable<std::optional<Outbox::Item>> Outbox::Pop() {
  for (;;) {
    if (closed_) co_return std::nullopt;
    for (Queue& q : lanes_) {
      if (q.turn.empty()) continue;
      std::string key = std::move(q.turn.front());
      q.turn.pop_front();
      auto it = q.byKey.find(key);
      Item item = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        q.byKey.erase(it);
      } else {
        q.turn.push_back(std::move(key));
      }
      q.bytes -= item.data.size();
      room_.cancel();
      co_return item;
    }
    co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Outbox::Close() {
  if (closed_) return;
  closed_ = true;
  for (Queue& q : lanes_) {
    q.byKey.clear();
    q.turn.clear();
    q.bytes = 0;
  }
  room_.cancel();
  ready_.cancel();
}

}  // namespace pelora::client
