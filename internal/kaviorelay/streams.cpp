/*
 * Passes events from a tunnel's reader to the coroutines of its visitors. The reader's calls
 * change the state under a mutex and then ring a channel; a waiting coroutine looks at the state
 * first, waits on its channel only if there is nothing for it, and looks again after each ring. A
 * channel holds one pending ring, so a ring between the look and the wait is kept and several may
 * merge into one: a ring means "look again", not "one item". The first end of a pipe is final, and
 * the table hands a tunnel's end to each pipe it holds.
 */
#include "internal/kaviorelay/streams.h"

#include <algorithm>
#include <limits>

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

// Without a window from the client, credit_ starts at the largest int64 and Spend and Ack leave it
// alone, so Credit never waits for an acknowledgement.
StreamPipe::StreamPipe(std::string id, Kind kind, asio::any_io_executor ex, int64_t peer_window,
                       int64_t own_window)
    : id_(std::move(id)),
      kind_(kind),
      peer_window_(peer_window),
      own_window_(own_window),
      limit_(own_window > 0 ? static_cast<size_t>(own_window) : kStreamQueueBytes),
      credit_(peer_window > 0 ? peer_window : std::numeric_limits<int64_t>::max()),
      ready_(ex, 1),
      credit_bell_(ex, 1),
      broken_bell_(ex, 1) {}

// With the bound at kStreamQueueBytes, 8388608 / 64 = 131072 empty WebSocket messages fit. Skipped
// head bytes are not counted.
size_t StreamPipe::cost(const Chunk& c) const {
  return c.payload().size() + (kind_ == Kind::kWebSocket ? kStreamMessageCost : 0);
}

// kClosed and kRefused keep the queue for Next to drain. All three channels are rung since a
// coroutine may be waiting on any of them, and outside the lock so that a woken one does not run
// into it.
void StreamPipe::finish(End e) {
  {
    std::lock_guard lock(mu_);
    if (end_ != End::kNone) return;
    end_ = e;
    if (e == End::kCut || e == End::kTunnelGone) {
      queue_.clear();
      bytes_ = 0;
    }
  }
  ring(ready_);
  ring(credit_bell_);
  ring(broken_bell_);
}

void StreamPipe::Opened() {
  {
    std::lock_guard lock(mu_);
    if (opened_ || end_ != End::kNone) return;
    opened_ = true;
  }
  ring(ready_);
}

void StreamPipe::Closed() { finish(End::kClosed); }
void StreamPipe::TunnelGone() { finish(End::kTunnelGone); }

void StreamPipe::Refused(std::string reason) {
  {
    std::lock_guard lock(mu_);
    // Stored before the end is set, so whoever sees kRefused also finds the reason.
    if (end_ == End::kNone) reason_ = std::move(reason);
  }
  finish(End::kRefused);
}

bool StreamPipe::Push(Chunk c) {
  {
    std::lock_guard lock(mu_);
    if (end_ != End::kNone) return true;
    // Reaching the bound exactly is allowed: with a limit of 1048576 and 1048000 queued, a TCP
    // chunk of 576 bytes fits and one of 600 cuts the stream.
    if (bytes_ + cost(c) > limit_) {
      end_ = End::kCut;
      queue_.clear();
      bytes_ = 0;
    } else {
      bytes_ += cost(c);
      // Counted before the move below, which empties c.
      received_ += c.payload().size();
      queue_.push_back(std::move(c));
    }
  }
  ring(ready_);
  bool cut = end() == End::kCut;
  if (cut) {
    ring(credit_bell_);
    ring(broken_bell_);
  }
  return !cut;
}

// The inner minimum keeps the sum from overflowing, the outer one keeps credit within the window:
// with a window of 1000 and 200 left, an acknowledgement of 5000 gives 1000.
void StreamPipe::Ack(int64_t bytes) {
  if (bytes <= 0 || peer_window_ <= 0) return;
  {
    std::lock_guard lock(mu_);
    // A client that acknowledges more than it was sent gains nothing.
    credit_ = std::min(peer_window_, credit_ + std::min(bytes, peer_window_));
  }
  ring(credit_bell_);
}

asio::awaitable<StreamPipe::Opening> StreamPipe::WaitOpened(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (bool expired = false;;) {
    {
      std::lock_guard lock(mu_);
      // Tested before the end, so a stream that opened and closed at once still counts as opened
      // and its queued data can be delivered.
      if (opened_) co_return Opening::kOpened;
      switch (end_) {
        case End::kClosed:
        case End::kCut:
          co_return Opening::kClosed;
        case End::kRefused:
          co_return Opening::kRefused;
        case End::kTunnelGone:
          co_return Opening::kTunnelGone;
        case End::kNone:
          break;
      }
    }
    // Checked once more after the timer fired: a ring that lost the race
    // to it must not be lost.
    if (expired) co_return Opening::kTimeout;
    auto got = co_await (ready_.async_receive(as_tuple(use_awaitable)) ||
                         timer.async_wait(as_tuple(use_awaitable)));
    // Index 1 means the timer finished first. An error on the channel is treated the same way: one
    // last look at the state, then kTimeout.
    expired = got.index() == 1 || std::get<0>(std::get<0>(got));
  }
}

asio::awaitable<std::optional<StreamPipe::Chunk>> StreamPipe::Next() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The queue comes before the end, so what arrived before a close is still handed out.
      if (!queue_.empty()) {
        Chunk c = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= cost(c);
        co_return c;
      }
      if (end_ != End::kNone) co_return std::nullopt;
    }
    auto [ec] = co_await ready_.async_receive(as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

// May use up the ring meant for Next, which does no harm because Next looks at the queue before it
// waits.
asio::awaitable<void> StreamPipe::WaitReady() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty() || end_ != End::kNone) co_return;
    }
    auto [ec] = co_await ready_.async_receive(as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

StreamPipe::End StreamPipe::end() const {
  std::lock_guard lock(mu_);
  return end_;
}

std::string StreamPipe::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

asio::awaitable<void> StreamPipe::WaitBroken() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (end_ == End::kCut || end_ == End::kTunnelGone) co_return;
    }
    auto [ec] = co_await broken_bell_.async_receive(as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// Reserves nothing: the caller reports what it sent through Spend, and until then a second call
// returns the same amount.
asio::awaitable<int64_t> StreamPipe::Credit() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (end_ != End::kNone) co_return 0;
      if (credit_ > 0) co_return credit_;
    }
    auto [ec] = co_await credit_bell_.async_receive(as_tuple(use_awaitable));
    if (ec) co_return 0;
  }
}

void StreamPipe::Spend(int64_t n) {
  if (peer_window_ <= 0) return;
  std::lock_guard lock(mu_);
  credit_ -= n;
}

int64_t StreamPipe::Delivered(size_t n) {
  if (own_window_ <= 0) return 0;
  std::lock_guard lock(mu_);
  unacked_ += static_cast<int64_t>(n);
  const int64_t half = own_window_ / 2;
  // With a window of 1048576, half is 524288: 300 bytes written on an empty queue give 0 and stay
  // in unacked_, while 70000 are acknowledged at once. For a window of 32768 the smaller half,
  // 16384, applies instead of kAckAtLeast, which the client could never reach.
  if (unacked_ >= half || (queue_.empty() && unacked_ >= std::min(kAckAtLeast, half))) {
    return std::exchange(unacked_, 0);
  }
  return 0;
}

int64_t StreamPipe::TakeUnacked() {
  std::lock_guard lock(mu_);
  return std::exchange(unacked_, 0);
}

uint64_t StreamPipe::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

StreamTable::Admit StreamTable::Add(const std::shared_ptr<StreamPipe>& p) {
  std::lock_guard lock(mu_);
  if (shut_) return Admit::kGone;
  if (by_id_.size() >= kMaxStreamsPerTunnel) return Admit::kFull;
  // A pipe with the same id replaces the earlier one, which is why Remove compares the pointer as
  // well.
  by_id_[p->id()] = p;
  return Admit::kAdded;
}

std::shared_ptr<StreamPipe> StreamTable::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : it->second;
}

void StreamTable::Remove(const StreamPipe* p) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(p->id());
  if (it != by_id_.end() && it->second.get() == p) by_id_.erase(it);
}

void StreamTable::Shutdown() {
  std::unordered_map<std::string, std::shared_ptr<StreamPipe>> all;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    // Setting shut_ and emptying the table under one lock means a pipe is either in all or refused
    // by Add; none misses the end. TunnelGone then runs without the table's lock.
    all.swap(by_id_);
  }
  for (auto& [id, p] : all) p->TunnelGone();
}

size_t StreamTable::Size() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace pelora::kaviorelay
