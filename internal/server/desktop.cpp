#include "internal/server/desktop.h"

#include "internal/demo/demo.h"

namespace pelora::server {

Desktop::~Desktop() {
  if (!cap_) return;
  asio::post(srv_.workers,
             [c = std::shared_ptr<capture::Capturer>(std::move(cap_))] { (void)c->Close(); });
}

std::optional<uint64_t> Desktop::Capture(std::chrono::steady_clock::time_point slot) {
  std::lock_guard lock(mu_);
  if (last_ && lastStart_ >= slot) return last_;
  const auto now = std::chrono::steady_clock::now();
  if (last_ && !damage_ && now - lastChange_ > kRestAfter && now - lastStart_ < kRestPeriod) {
    served_ = std::max(served_, slot);
    return last_;
  }
  lastStart_ = now;
  if (!cap_) {
    if (srv_.cfg.Demo) {
      cap_ = demo::NewCapturer();
    } else {
      auto c = capture::NewNative();
      if (!c) {
        srv_.logf("capture: {}", c.error().message());
        last_.reset();
        return std::nullopt;
      }
      cap_ = std::move(*c);
    }
  }
  auto got = feed_.Capture(srv_, *cap_);
  damage_ = got && cap_->Changed().has_value();
  if (got != last_) lastChange_ = now;
  last_ = got;
  served_ = std::max(served_, std::max(slot, now));
  return last_;
}

std::optional<FrameFeed::Update> Desktop::Ready(std::chrono::steady_clock::time_point slot,
                                                uint64_t have, protocol::Quality q, bool regions) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock || !last_ || served_ < slot) return std::nullopt;
  return feed_.Ready(have, q, regions);
}

bool Desktop::Claim(std::chrono::steady_clock::time_point slot) {
  std::lock_guard lock(waitMu_);
  // A lead of this slot (or a later one) is at work: wait for it. A lead of
  // an earlier slot does not cover this one (viewers of another pace).
  if (leads_ > 0 && claimed_ >= slot) return false;
  claimed_ = std::max(claimed_, slot);
  leads_++;
  return true;
}

void Desktop::Settle() {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(waitMu_);
    if (--leads_ > 0) return;
    woken.swap(waiters_);
  }
  for (auto& w : woken) asio::post(w.ex, std::move(w.done));
}

asio::awaitable<void> Desktop::Settled() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::unique_lock lock(waitMu_);
        if (leads_ == 0) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
}

}  // namespace pelora::server
