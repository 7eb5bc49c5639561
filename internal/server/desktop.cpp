#include "internal/server/desktop.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "internal/demo/demo.h"
#include "internal/server/session_common.h"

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
  if (poked_.exchange(false)) lastChange_ = now;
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
    // Damage after a quiet spell is captured at once (the capturer's
    // thread pokes; a desktop that is gone by then is not poked).
    cap_->OnChange([w = weak_from_this()] {
      if (auto d = w.lock()) d->Poke();
    });
  }
  auto got = feed_.Capture(srv_, *cap_);
  damage_ = got && cap_->Changed().has_value();
  if (got != last_) lastChange_ = now;
  last_ = got;
  served_ = std::max(served_, std::max(slot, now));
  return last_;
}

void Desktop::Poke() {
  poked_ = true;
  waker_.Wake();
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
  if (woken.empty()) return;
  // One trip to the I/O threads for all of them, not one each: there each
  // waiter runs at once on its own strand (dispatch), one after the other,
  // where a post apiece would wake a thread per viewer and queue each
  // strand behind the scheduler's lock.
  asio::post(srv_.ioc, [woken = std::move(woken)]() mutable {
    for (auto& w : woken) asio::dispatch(w.ex, std::move(w.done));
  });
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

void Desktop::Join(Viewer* v, std::chrono::nanoseconds period) {
  std::lock_guard lock(paceMu_);
  auto& pace = paces_[period];
  auto m = std::make_shared<Member>();
  m->v = v;
  pace.members.push_back(std::move(m));
  if (!pace.running) {
    pace.running = true;
    startPace(period);
  }
}

void Desktop::Leave(Viewer* v) {
  std::shared_ptr<Member> gone;
  {
    std::lock_guard lock(paceMu_);
    for (auto& [period, pace] : paces_) {
      auto it = std::find_if(pace.members.begin(), pace.members.end(),
                             [v](const auto& m) { return m->v == v; });
      if (it == pace.members.end()) continue;
      gone = std::move(*it);
      pace.members.erase(it);
      break;
    }
  }
  if (!gone) return;
  // Waits for a delivery in progress to end.
  std::lock_guard lock(gone->mu);
  gone->v = nullptr;
}

void Desktop::startPace(std::chrono::nanoseconds period) {
  // The loop holds the desktop: it ends by itself at the first tick that
  // finds no viewer, so the desktop outlives its last viewer by a period
  // at most.
  asio::co_spawn(asio::make_strand(srv_.ioc), paceLoop(period),
                 [self = shared_from_this(), period](std::exception_ptr e, bool done) {
                   if (done) return;  // it had no viewer left and let go of its pace
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       self->srv_.logf("frames for viewers: {}", x.what());
                     }
                   }
                   // The loop failed: its pace is still marked as served by
                   // it, so no other loop runs for it. The viewers there get
                   // a new one, unless the server is stopping.
                   std::lock_guard lock(self->paceMu_);
                   auto it = self->paces_.find(period);
                   if (it == self->paces_.end()) return;
                   if (it->second.members.empty() || self->srv_.stopping) {
                     self->paces_.erase(it);
                   } else {
                     self->startPace(period);
                   }
                 });
}

asio::awaitable<bool> Desktop::paceLoop(std::chrono::nanoseconds period) {
  Ticker tick(co_await asio::this_coro::executor, period, &waker_);
  struct Want {
    std::shared_ptr<Member> m;
    protocol::Quality q = 0;
    bool regions = false;
    uint64_t base = 0;
    std::optional<FrameFeed::Update> u;
  };
  std::vector<Want> wants;
  while (co_await tick.Tick()) {
    wants.clear();
    {
      std::lock_guard lock(paceMu_);
      auto it = paces_.find(period);
      if (it == paces_.end()) co_return true;
      if (it->second.members.empty()) {
        paces_.erase(it);
        co_return true;
      }
      for (const auto& m : it->second.members) wants.emplace_back().m = m;
    }
    std::erase_if(wants, [](Want& w) {
      std::lock_guard lock(w.m->mu);
      if (w.m->v == nullptr || !w.m->v->Room()) return true;
      w.q = w.m->v->Quality();
      w.regions = w.m->v->Regions();
      w.base = w.m->state.base(w.q);
      return false;
    });
    if (wants.empty()) {
      tick.Idle();
      continue;
    }
    const auto slot = tick.Due();
    // What needs no work (another loop or session took this tick's picture
    // and made these frames) is taken here; false while anything is missing.
    auto ready = [&] {
      bool all = true;
      for (auto& w : wants) {
        if (!w.u) w.u = Ready(slot, w.base, w.q, w.regions);
        all = all && w.u.has_value();
      }
      return all;
    };
    if (!ready()) {
      const bool led = Claim(slot);
      Lead lead(*this, led);
      if (!led) co_await Settled();
      if (led || !ready()) {
        co_await offload(srv_.workers, [&] {
          if (Capture(slot)) {
            for (auto& w : wants) {
              if (!w.u) w.u = feed_.UpdateFor(srv_, w.base, w.q, w.regions);
            }
          }
          // The others go on from here, on the worker: not only once this
          // coroutine is resumed (which a stopping server never does).
          lead.Done();
        });
      }
    }
    auto deliver = [](Want& w) {
      if (!w.u || w.u->kind == FrameFeed::Update::kNone) return false;
      std::lock_guard lock(w.m->mu);
      if (w.m->v == nullptr || !w.m->v->Deliver(*w.u)) return false;
      w.m->state.drawn(*w.u);
      return true;
    };
    bool sent = false;
    for (auto& w : wants) sent = deliver(w) || sent;
    // Region viewers that are up to date (nothing changed, or their frame
    // of this tick was taken) and hold tiles drawn lossily that have
    // settled: those tiles again, losslessly, a budget's worth a tick, in a
    // frame of their own after this tick's.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<Want*, std::vector<bool>>> sharpen;
    for (auto& w : wants) {
      if (!w.regions || !w.u || w.m->state.have != w.u->gen || !w.m->state.Soft()) continue;
      auto tiles = w.m->state.Settled(now);
      if (!tiles.empty()) sharpen.emplace_back(&w, std::move(tiles));
    }
    if (sharpen.empty()) {
      if (!sent) tick.Idle();
      continue;
    }
    co_await offload(srv_.workers, [&] {
      for (auto& [w, tiles] : sharpen) w->u = feed_.Refine(srv_, w->m->state.have, tiles, w->q);
    });
    for (auto& [w, tiles] : sharpen) deliver(*w);
  }
  co_return false;
}

}  // namespace pelora::server
