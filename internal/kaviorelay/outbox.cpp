/*
 * Pushers and the writer coroutine meet over one mutex-guarded state and two wake-up channels. A
 * push changes the state under the lock and rings work_ after releasing it; Next takes one item
 * and, when that frees bulk bytes, rings room_ for a waiting PushBulk. A ring carries no data, so
 * whoever wakes reads the state again. byKey_ and turns_ change together: a key stands in turns_
 * exactly once while it has queued items.
 */
#include "internal/kaviorelay/outbox.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelora::kaviorelay {

namespace asio = boost::asio;

// Each channel holds one ring, so a ring sent between a look at the state and the wait that
// follows is kept; more rings while one is held add nothing.
Outbox::Outbox(asio::any_io_executor ex, size_t bulk_limit_bytes)
    : limit_(bulk_limit_bytes), work_(ex, 1), room_(ex, 1) {}

bool Outbox::PushControl(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (shut_ || close_) return false;
    control_.push_back(std::move(text));
  }
  ring(work_);
  return true;
}

asio::awaitable<bool> Outbox::PushBulk(Item item) {
  for (;;) {
    if (auto done = TryPushBulk(item)) co_return *done;
    auto [ec] = co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

std::optional<bool> Outbox::TryPushBulk(Item& item) {
  bool room_left = false;
  {
    std::lock_guard lock(mu_);
    if (shut_ || close_) return false;
    const size_t size = item.data.size();
    auto queued = byKey_.find(item.key);
    const bool keyIdle = queued == byKey_.end();
    // An empty queue takes any one message, so a message larger than the
    // bound still goes (its size is bounded by the message limit).
    if (bulk_bytes_ != 0 && bulk_bytes_ + size > limit_ && !(keyIdle && bulk_bytes_ < 2 * limit_)) {
      // With a limit of 100 and 90 bytes queued, 20 more must wait if their key already has items,
      // while an idle key brings the total to 110. From 200 on an idle key waits too.
      return std::nullopt;
    }
    bulk_bytes_ += size;
    if (keyIdle) {
      turns_.push_back(item.key);
      queued = byKey_.try_emplace(item.key).first;
    }
    queued->second.push_back(std::move(item));
    room_left = bulk_bytes_ < limit_;
  }
  ring(work_);
  if (room_left) ring(room_);  // pass the wake-up on to the next waiting pusher
  return true;
}

bool Outbox::DropKey(const std::string& key) {
  std::deque<Item> dropped;  // given back outside the lock
  {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return false;
    dropped.swap(it->second);
    byKey_.erase(it);
    // Next looks up the front of turns_ without checking the result, so no key may stay here
    // without a queue.
    turns_.erase(std::remove(turns_.begin(), turns_.end(), key), turns_.end());
    for (const auto& item : dropped) bulk_bytes_ -= item.data.size();
  }
  ring(room_);
  return true;
}

void Outbox::clearBulk() {
  byKey_.clear();
  turns_.clear();
  bulk_bytes_ = 0;
}

void Outbox::Close(uint16_t code, std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (shut_ || close_) return;
    close_ = Item{Item::kClose, std::move(reason), code, {}};
    control_.clear();
    clearBulk();
  }
  ring(work_);
  ring(room_);
}

void Outbox::Shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    control_.clear();
    clearBulk();
  }
  work_.close();
  room_.close();
}

asio::awaitable<std::optional<Outbox::Item>> Outbox::Next() {
  for (;;) {
    bool freed = false;
    std::optional<Item> got;
    {
      std::lock_guard lock(mu_);
      if (shut_) co_return std::nullopt;
      if (close_ && !close_taken_) {
        close_taken_ = true;
        // The reason is copied and close_ stays set, so pushes stay refused and the lanes unread;
        // a later Next waits until Shutdown closes work_.
        got = Item{close_->kind, close_->data, close_->code, {}};
      } else if (!close_ && !control_.empty()) {
        got = Item{Item::kText, std::move(control_.front()), 0, {}};
        control_.pop_front();
      } else if (!close_ && !turns_.empty()) {
        // With a1 and a2 queued for key a, then b1 for key b, the writer gets a1, b1, a2.
        std::string key = std::move(turns_.front());
        turns_.pop_front();
        auto queued = byKey_.find(key);
        got = std::move(queued->second.front());
        queued->second.pop_front();
        if (queued->second.empty()) {
          byKey_.erase(queued);
        } else {
          turns_.push_back(std::move(key));  // its next message after the others' turns
        }
        bulk_bytes_ -= got->data.size();
        freed = true;
      }
    }
    if (got) {
      if (freed) ring(room_);
      co_return got;
    }
    auto [ec] = co_await work_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

size_t Outbox::BulkBytes() const {
  std::lock_guard lock(mu_);
  return bulk_bytes_;
}

}  // namespace pelora::kaviorelay
