#include "internal/kaviorelay/pending.h"

#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelora::kaviorelay {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

std::optional<std::pair<std::string, ReplyMessage>> AsReply(wire::ClientMessage& m) {
  return std::visit(
      [](auto& x) -> std::optional<std::pair<std::string, ReplyMessage>> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, wire::Response> || std::is_same_v<T, wire::ResponseStart> ||
                      std::is_same_v<T, wire::ResponseChunk> ||
                      std::is_same_v<T, wire::ResponseEnd>) {
          std::string id = x.id;
          return std::pair<std::string, ReplyMessage>(std::move(id), std::move(x));
        } else {
          return std::nullopt;
        }
      },
      m);
}

PendingReply::PendingReply(asio::any_io_executor ex, size_t limit_bytes)
    : limit_(limit_bytes), ready_(ex, 1), room_(ex, 1) {}

asio::awaitable<PendingReply::Taken> PendingReply::Next(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (bool expired = false;;) {
    Taken t;
    bool took = false;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        t.status = Status::kMessage;
        t.message = std::move(queue_.front().first);
        bytes_ -= queue_.front().second;
        queue_.pop_front();
        took = true;
      } else if (state_ == State::kCut || state_ == State::kClosed) {
        t.status = Status::kCut;
        co_return t;
      } else if (state_ == State::kGone) {
        t.status = Status::kTunnelGone;
        co_return t;
      }
    }
    if (took) {
      ring(room_);
      co_return t;
    }
    // Checked once more after the timer fired: a ring that lost the race
    // to it must not lose its message.
    if (expired) co_return t;  // kTimeout
    auto got = co_await (ready_.async_receive(as_tuple(use_awaitable)) ||
                         timer.async_wait(as_tuple(use_awaitable)));
    // The timer, or a wait that was cancelled.
    expired = got.index() == 1 || std::get<0>(std::get<0>(got));
  }
}

asio::awaitable<Delivery> PendingReply::Push(ReplyMessage m, size_t cost,
                                             Clock::time_point room_deadline) {
  std::optional<asio::steady_timer> timer;
  for (;;) {
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kOpen) co_return Delivery::kDropped;
      if (bytes_ == 0 || bytes_ + cost <= limit_) {
        bytes_ += cost;
        queue_.emplace_back(std::move(m), cost);
        queued = true;
      }
    }
    if (queued) {
      ring(ready_);
      co_return Delivery::kQueued;
    }
    if (Clock::now() >= room_deadline) co_return Delivery::kCut;
    if (!timer) timer.emplace(co_await asio::this_coro::executor, room_deadline);
    co_await (room_.async_receive(as_tuple(use_awaitable)) ||
              timer->async_wait(as_tuple(use_awaitable)));
  }
}

void PendingReply::Cut() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kClosed) return;
    state_ = State::kCut;
    queue_.clear();
    bytes_ = 0;
  }
  ring(ready_);
  ring(room_);
}

void PendingReply::TunnelGone() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) return;
    state_ = State::kGone;
  }
  ring(ready_);
  ring(room_);
}

void PendingReply::Close() {
  {
    std::lock_guard lock(mu_);
    state_ = State::kClosed;
    queue_.clear();
    bytes_ = 0;
  }
  ring(room_);
}

std::shared_ptr<PendingReply> PendingReplies::Add(const std::string& id, asio::any_io_executor ex) {
  auto p = std::make_shared<PendingReply>(std::move(ex), limit_);
  std::lock_guard lock(mu_);
  if (shut_) return nullptr;
  by_id_[id] = p;
  return p;
}

void PendingReplies::Remove(const std::string& id) {
  std::shared_ptr<PendingReply> p;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    p = std::move(it->second);
    by_id_.erase(it);
  }
  p->Close();
}

asio::awaitable<Delivery> PendingReplies::Deliver(std::string_view id, ReplyMessage m,
                                                  size_t cost) {
  std::shared_ptr<PendingReply> p;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(std::string(id));
    if (it != by_id_.end()) p = it->second;
  }
  if (!p) co_return Delivery::kDropped;
  Delivery d = co_await p->Push(std::move(m), cost, PendingReply::Clock::now() + room_wait_);
  if (d == Delivery::kCut) {
    p->Cut();
    std::lock_guard lock(mu_);
    auto it = by_id_.find(std::string(id));
    if (it != by_id_.end() && it->second == p) by_id_.erase(it);
  }
  co_return d;
}

void PendingReplies::Shutdown() {
  std::unordered_map<std::string, std::shared_ptr<PendingReply>> all;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    all.swap(by_id_);
  }
  for (auto& [id, p] : all) p->TunnelGone();
}

size_t PendingReplies::Size() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace pelora::kaviorelay
