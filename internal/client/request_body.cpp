#include "internal/client/request_body.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/wire/wire.h"

namespace pelora::client {

namespace asio = boost::asio;

RequestBody::RequestBody(asio::any_io_executor ex, std::string id, int64_t window, SendFn send)
    : id_(std::move(id)), window_(window), send_(std::move(send)), wake_(std::move(ex)) {}

void RequestBody::breakOff(std::string why) {
  if (!broken_.empty()) return;
  broken_ = std::move(why);
  queue_.clear();
  wake_.cancel();
}

void RequestBody::OnSlice(std::string_view payload) {
  if (ended_ || !broken_.empty() || payload.empty()) return;
  if (unacked_ + static_cast<int64_t>(payload.size()) > window_) {
    breakOff("the service sent beyond the window");
    return;
  }
  unacked_ += static_cast<int64_t>(payload.size());
  queue_.emplace_back(payload);
  wake_.cancel();
}

void RequestBody::OnEnd(bool aborted) {
  if (ended_ || !broken_.empty()) return;
  if (aborted) {
    breakOff("the visitor's body broke off");
    return;
  }
  ended_ = true;
  wake_.cancel();
}

void RequestBody::Cancel() { breakOff("WebSocket not connected"); }

asio::awaitable<base::Result<size_t>> RequestBody::read(std::string& out, size_t max) {
  while (queue_.empty() && !ended_ && broken_.empty()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!broken_.empty()) co_return base::Fail(broken_);
  if (queue_.empty()) co_return size_t{0};  // ended
  std::string& front = queue_.front();
  const size_t n = std::min(max, front.size());
  out.append(front, 0, n);
  if (n == front.size()) {
    queue_.pop_front();
  } else {
    front.erase(0, n);
  }
  co_return n;
}

asio::awaitable<void> RequestBody::written(size_t n) {
  unacked_ -= static_cast<int64_t>(n);
  std::string ack;
  wire::Encode(ack, wire::TcpAck{id_, static_cast<int64_t>(n)});
  (void)co_await send_(ack);
}

}  // namespace pelora::client
