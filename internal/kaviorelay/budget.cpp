#include "internal/kaviorelay/budget.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelora::kaviorelay {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

bool ByteBudget::TryTake(size_t n) {
  size_t cur = held_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  taken_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

std::optional<BodyHold> BodyHold::Take(ByteBudget& tunnel, ByteBudget& relay, size_t n) {
  if (!tunnel.TryTake(n)) return std::nullopt;
  if (!relay.TryTake(n)) {
    tunnel.Give(n);
    return std::nullopt;
  }
  BodyHold h;
  h.tunnel_ = &tunnel;
  h.relay_ = &relay;
  h.n_ = n;
  return h;
}

BodyHold& BodyHold::operator=(BodyHold&& o) noexcept {
  if (this != &o) {
    Resize(0);
    tunnel_ = std::exchange(o.tunnel_, nullptr);
    relay_ = std::exchange(o.relay_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void BodyHold::Resize(size_t n) {
  if (!tunnel_ || n == n_) return;
  if (n < n_) {
    tunnel_->Give(n_ - n);
    relay_->Give(n_ - n);
  } else {
    tunnel_->Take(n - n_);
    relay_->Take(n - n_);
  }
  n_ = n;
}

RequestSlots::Slot& RequestSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    if (owner_) owner_->release();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

RequestSlots::Slot::~Slot() {
  if (owner_) owner_->release();
}

void RequestSlots::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty() || shut_) {
      busy_--;
      return;
    }
    // The place passes straight to the first in line.
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
  }
  next->bell.try_send(boost::system::error_code{});
}

void RequestSlots::leave(const std::shared_ptr<Waiter>& w) {
  bool passOn = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(waiting_.begin(), waiting_.end(), w);
    if (it != waiting_.end()) {
      waiting_.erase(it);
    } else if (w->granted) {
      w->granted = false;
      passOn = true;
    }
  }
  if (passOn) release();
}

RequestSlots::Slot RequestSlots::TryAcquire() {
  std::lock_guard lock(mu_);
  if (shut_ || busy_ >= max_ || !waiting_.empty()) return Slot();
  busy_++;
  return Slot(this);
}

asio::awaitable<RequestSlots::Result> RequestSlots::Acquire(asio::any_io_executor ex,
                                                            Clock::time_point deadline) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (shut_) co_return Result{};
    if (busy_ < max_ && waiting_.empty()) {
      busy_++;
      co_return Result{Outcome::kGranted, Slot(this)};
    }
    if (waiting_.size() >= max_waiting_) co_return Result{Outcome::kQueueFull, {}};
    w = std::make_shared<Waiter>(ex);
    waiting_.push_back(w);
  }
  // However this wait ends (a result, cancellation, the frame destroyed),
  // the waiter leaves the queue, and a place given to it and not taken
  // goes on to the next.
  struct Leave {
    RequestSlots* self;
    std::shared_ptr<Waiter> w;
    ~Leave() {
      if (w) self->leave(w);
    }
  } leaving{this, w};
  asio::steady_timer timer(ex, deadline);
  co_await (w->bell.async_receive(as_tuple(use_awaitable)) ||
            timer.async_wait(as_tuple(use_awaitable)));
  bool granted = false, gone = false;
  {
    std::lock_guard lock(mu_);
    granted = std::exchange(w->granted, false);
    gone = shut_;
  }
  if (granted) {
    leaving.w.reset();
    co_return Result{Outcome::kGranted, Slot(this)};
  }
  co_return Result{gone ? Outcome::kGone : Outcome::kTimeout, {}};
}

void RequestSlots::Shutdown() {
  std::list<std::shared_ptr<Waiter>> all;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    all.swap(waiting_);
  }
  for (auto& w : all) w->bell.try_send(boost::system::error_code{});
}

size_t RequestSlots::InFlight() const {
  std::lock_guard lock(mu_);
  return busy_;
}

size_t RequestSlots::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace pelora::kaviorelay
