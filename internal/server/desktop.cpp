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
  return last_;
}

std::optional<FrameFeed::Update> Desktop::Ready(std::chrono::steady_clock::time_point slot,
                                                uint64_t have, protocol::Quality q, bool regions) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock || !last_ || lastStart_ < slot) return std::nullopt;
  return feed_.Ready(have, q, regions);
}

}  // namespace pelora::server
