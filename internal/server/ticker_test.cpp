// The frame ticker's wakes against its cap, on a real io_context and the
// steady clock. Periods are long enough that a slot never comes by chance
// before a wake, and each case checks where a tick was due (at a wake's
// instant or on the grid), not how long anything took.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/server/session_common.h"

namespace pelora::server {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Runs body on a one-thread io_context (one strand), bounded.
void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run_for(20s);
  EXPECT_TRUE(done) << "the case did not finish";
}

bool onGrid(Clock::time_point t, std::chrono::nanoseconds period) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()) % period == 0ns;
}

// Wakes w and ticks: the tick's due instant, and whether it fell at the wake.
struct Woke {
  Clock::time_point due;
  bool atWake;
};
asio::awaitable<Woke> wakeAndTick(Ticker& t, TickWaker& w) {
  const auto before = Clock::now();
  w.Wake();
  const auto after = Clock::now();
  EXPECT_TRUE(co_await t.Tick());
  co_return Woke{t.Due(), t.Due() >= before && t.Due() <= after};
}

TEST(Ticker, WakeAfterQuietTicksAtOnceAndCapHolds) {
  constexpr auto period = 400ms;
  run([&]() -> asio::awaitable<void> {
    TickWaker w;
    Ticker t(co_await asio::this_coro::executor, period, &w);
    // Nothing made yet: quiet, the wake ticks at once, off the grid.
    auto first = co_await wakeAndTick(t, w);
    EXPECT_TRUE(first.atWake);
    // That tick made a frame: a wake right after it must wait, and the slot
    // closer than a period to it is skipped too.
    auto second = co_await wakeAndTick(t, w);
    EXPECT_FALSE(second.atWake);
    EXPECT_TRUE(onGrid(second.due, period));
    EXPECT_GE(second.due - first.due, period);
    // That slot made nothing and the last frame is a period old: the next
    // change ticks at once again.
    t.Idle();
    auto third = co_await wakeAndTick(t, w);
    EXPECT_TRUE(third.atWake);
    EXPECT_GE(third.due - first.due, period);
    // It made a frame: the following slot is again a period or more away.
    auto fourth = co_await wakeAndTick(t, w);
    EXPECT_FALSE(fourth.atWake);
    EXPECT_GE(fourth.due - third.due, period);
  });
}

TEST(Ticker, IdleTicksDoNotCountAgainstTheCap) {
  run([&]() -> asio::awaitable<void> {
    TickWaker w;
    Ticker t(co_await asio::this_coro::executor, 10s, &w);
    // Changes that made nothing (the capture found no new picture) leave
    // the next wake free to tick at once, as often as they come.
    for (int i = 0; i < 3; i++) {
      auto got = co_await wakeAndTick(t, w);
      EXPECT_TRUE(got.atWake) << "wake " << i;
      t.Idle();
    }
  });
}

TEST(Ticker, EndsWhenCancelledAndOutlivesPendingWakes) {
  run([&]() -> asio::awaitable<void> {
    TickWaker w;
    auto ex = co_await asio::this_coro::executor;
    {
      Ticker t(ex, 10s, &w);
      asio::steady_timer soon(ex, 50ms);
      auto r = co_await (t.Tick() || soon.async_wait(asio::use_awaitable));
      EXPECT_EQ(r.index(), 1u);  // the session ended first
      w.Wake();                  // posted to a ticker that is gone before it runs
    }
    // Without a waker a ticker keeps to its grid.
    Ticker plain(ex, 100ms);
    EXPECT_TRUE(co_await plain.Tick());
    EXPECT_TRUE(onGrid(plain.Due(), 100ms));
    w.Wake();  // no listener left
  });
}

}  // namespace
}  // namespace pelora::server
