/*
 * Carries reply messages from a tunnel's reader to the visitor coroutine waiting for them. Deliver
 * finds the entry by id and pushes into its bounded queue, Next takes from it, and each side wakes
 * the other through a one-slot channel and then looks at the state again. Credit, Spend and Ack
 * run a separate byte count for the request body going the other way. The table's lock and an
 * entry's lock are never held together: entries are called after the table's lock is released,
 * kept alive by a shared_ptr.
 */
#include "internal/kaviorelay/pending.h"

#include <algorithm>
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
          // The id is copied before x is moved, as it is part of x and the message keeps its own
          // id as well.
          std::string id = x.id;
          return std::pair<std::string, ReplyMessage>(std::move(id), std::move(x));
        } else {
          return std::nullopt;
        }
      },
      m);
}

PendingReply::PendingReply(asio::any_io_executor ex, size_t limit_bytes)
    : limit_(limit_bytes), ready_(ex, 1), room_(ex, 1), credit_bell_(ex, 1) {}

void PendingReply::SetWindow(int64_t window) {
  std::lock_guard lock(mu_);
  window_ = credit_ = window;
}

// Reports the credit without reserving it: the caller must Spend what it sends, or the next call
// offers the same bytes again.
asio::awaitable<int64_t> PendingReply::Credit() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kOpen) co_return 0;
      if (credit_ > 0) co_return credit_;
    }
    auto [ec] = co_await credit_bell_.async_receive(as_tuple(use_awaitable));
    if (ec) co_return 0;
  }
}

void PendingReply::Spend(int64_t n) {
  std::lock_guard lock(mu_);
  credit_ -= n;
}

// Capping n at the window before adding keeps a huge value from overflowing the sum. With a window
// of 100 and a credit of 30, an Ack of 50 gives 80 and one of 1000 gives 100.
void PendingReply::Ack(int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard lock(mu_);
    if (window_ <= 0) return;
    // A client that acknowledges more than it was sent gains nothing.
    credit_ = std::min(window_, credit_ + std::min(n, window_));
  }
  ring(credit_bell_);
}

// The queue is looked at before the state, so messages queued before TunnelGone still come out;
// Cut and Close empty the queue themselves.
bool PendingReply::take(Taken& t) {
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      if (state_ == State::kCut || state_ == State::kClosed) {
        t.status = Status::kCut;
        return true;
      }
      if (state_ == State::kGone) {
        t.status = Status::kTunnelGone;
        return true;
      }
      return false;
    }
    t.status = Status::kMessage;
    t.message = std::move(queue_.front().first);
    bytes_ -= queue_.front().second;
    queue_.pop_front();
  }
  ring(room_);
  return true;
}

// Peeks when the socket turns readable: data means the peer is still there
// (and is not watched further), an end or a failure that it left; a wake-up
// with nothing to read is waited out again.
void PendingReply::watchPeer(asio::ip::tcp::socket& sock, uint64_t wait) {
  // The handler keeps the entry alive but holds the socket only by reference, so it must check
  // that its wait is still on before touching sock.
  sock.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this(), &sock,
                                                     wait](boost::system::error_code ec) {
    // A wait that has ended may have left the socket behind.
    if (ec == asio::error::operation_aborted || self->waiting_ != wait) return;
    if (!ec) {
      unsigned char first = 0;
      boost::system::error_code pec, ignored;
      // Non-blocking for this one call, so that a wake-up without data cannot block the thread.
      // The peek leaves the byte for whoever reads the socket next.
      sock.non_blocking(true, ignored);
      size_t n = sock.receive(asio::buffer(&first, 1), asio::ip::tcp::socket::message_peek, pec);
      sock.non_blocking(false, ignored);
      if (pec == asio::error::would_block || pec == asio::error::try_again ||
          pec == asio::error::interrupted) {
        self->watchPeer(sock, wait);
        return;
      }
      if (!pec && n == 1) return;  // it sent something: still there
    }
    // The number of the wait is stored, not a flag, so a late result cannot end a later wait.
    self->peerGone_ = wait;
    ring(self->ready_);
  });
}

asio::awaitable<PendingReply::Taken> PendingReply::Next(Clock::time_point deadline,
                                                        asio::ip::tcp::socket* watch) {
  Taken t;
  if (take(t)) co_return t;
  // Numbers start at 1, since 0 in waiting_ means that no wait is on.
  const uint64_t wait = ++waits_;
  waiting_ = wait;
  // Most replies come within a moment: the peer is watched only after it
  // (arming a watch on every request costs more than the rest of the
  // relay's work on it), so a visitor who leaves is noticed that much later.
  const auto watchAt = watch ? std::min(deadline, Clock::now() + kWatchAfter) : deadline;
  // One timer serves both steps. With a deadline 30 s away and a socket to watch, it fires after
  // 200 ms to arm the watch and is then set to the deadline; with a deadline 150 ms away it fires
  // once, as the timeout.
  asio::steady_timer timer(co_await asio::this_coro::executor, watchAt);
  timer.async_wait(
      [self = shared_from_this(), wait, &timer, deadline, watch](boost::system::error_code ec) {
        if (ec || self->waiting_ != wait) return;  // a wait that ended took the timer with it
        if (watch && Clock::now() < deadline) {
          self->watchPeer(*watch, wait);
          timer.expires_at(deadline);
          timer.async_wait([self, wait](boost::system::error_code ec2) {
            if (ec2 || self->waiting_ != wait) return;
            self->expired_ = wait;
            ring(self->ready_);
          });
          return;
        }
        self->expired_ = wait;
        ring(self->ready_);
      });
  for (;;) {
    // A message that came with the deadline or the hang-up still counts.
    if (take(t)) break;
    if (peerGone_ == wait) {
      t.status = Status::kWatchedPeerGone;
      break;
    }
    if (expired_ == wait) {
      t.status = Status::kTimeout;
      break;
    }
    // Rings may be left over from messages taken without a wait: the loop
    // looks again after every wake-up.
    auto [ec] = co_await ready_.async_receive(as_tuple(use_awaitable));
    if (ec) {  // the caller was cancelled: it takes nothing more
      t.status = Status::kCut;
      break;
    }
  }
  // The watch is armed no earlier than watchAt, so the clock tells whether there may be one to
  // cancel. A quick reply skips the cancel, which would end every pending operation on the socket.
  const bool watched = watch && Clock::now() >= watchAt;
  // Cleared before the cancel: a handler already due to run with success sees the change and
  // leaves the timer and the socket alone.
  waiting_ = 0;
  timer.cancel();
  if (watched) {
    boost::system::error_code ignored;
    watch->cancel(ignored);
  }
  co_return t;
}

asio::awaitable<Delivery> PendingReply::Push(ReplyMessage m, size_t cost,
                                             Clock::time_point room_deadline) {
  std::optional<asio::steady_timer> timer;
  for (;;) {
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kOpen) co_return Delivery::kDropped;
      // With a limit of 8 MiB and 6 MiB held, a message of 2 MiB goes in and one of 3 MiB waits. m
      // is moved only here, so it survives any number of rounds.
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
    // Checked after the try to queue, so room that came together with the deadline still counts.
    // kCut changes nothing in the entry; Deliver follows it with Cut.
    if (Clock::now() >= room_deadline) co_return Delivery::kCut;
    // The timer is made only when a push has to wait, and one timer serves all rounds, so repeated
    // wake-ups do not extend the deadline.
    if (!timer) timer.emplace(co_await asio::this_coro::executor, room_deadline);
    co_await (room_.async_receive(as_tuple(use_awaitable)) ||
              timer->async_wait(as_tuple(use_awaitable)));
  }
}

void PendingReply::Cut() {
  {
    std::lock_guard lock(mu_);
    // kClosed is final, but a cut may follow TunnelGone and then drops what was still to be handed
    // out.
    if (state_ == State::kClosed) return;
    state_ = State::kCut;
    queue_.clear();
    bytes_ = 0;
  }
  ring(ready_);
  ring(room_);
  ring(credit_bell_);
}

void PendingReply::TunnelGone() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) return;
    state_ = State::kGone;
  }
  ring(ready_);
  ring(room_);
  ring(credit_bell_);
}

// ready_ is not rung, so this does not wake a Next in progress; it is for the visitor side to call
// once it has stopped taking messages.
void PendingReply::Close() {
  {
    std::lock_guard lock(mu_);
    state_ = State::kClosed;
    queue_.clear();
    bytes_ = 0;
  }
  ring(room_);
  ring(credit_bell_);
}

std::shared_ptr<PendingReply> PendingReplies::Add(const std::string& id, asio::any_io_executor ex) {
  auto p = std::make_shared<PendingReply>(std::move(ex), limit_);
  std::lock_guard lock(mu_);
  if (shut_) return nullptr;
  // Ids must be unique while in use: a second Add with the same id takes the first entry's place
  // in the table.
  by_id_[id] = p;
  return p;
}

void PendingReplies::Remove(const std::string& id) {
  std::shared_ptr<PendingReply> p;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    // The entry may be gone already, after a cut in Deliver or after Shutdown.
    if (it == by_id_.end()) return;
    p = std::move(it->second);
    by_id_.erase(it);
  }
  p->Close();
}

// id is read again after the wait for room, so the bytes behind it must stay valid until the
// coroutine ends.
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
    // During the wait the id may have been removed and added anew; comparing the pointers spares
    // the newer entry.
    if (it != by_id_.end() && it->second == p) by_id_.erase(it);
  }
  co_return d;
}

void PendingReplies::Ack(std::string_view id, int64_t bytes) {
  std::shared_ptr<PendingReply> p;
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return;
    p = it->second;
  }
  p->Ack(bytes);
}

void PendingReplies::Shutdown() {
  std::unordered_map<std::string, std::shared_ptr<PendingReply>> all;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    // Emptying the table makes later deliveries drop, while visitors keep their own pointers and
    // can still take what is queued.
    all.swap(by_id_);
  }
  for (auto& [id, p] : all) p->TunnelGone();
}

size_t PendingReplies::Size() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace pelora::kaviorelay
