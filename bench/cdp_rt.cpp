// DevTools round trip: Runtime.evaluate "1+1" through the cdp Client against
// a real headless Chromium, one call at a time, then with several request
// threads at once. Prints figures; asserts nothing.
//   cdp_rt [calls=2000] [threads=4]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/cdp/cdp.h"
#include "internal/cdp/testdata/chromium.h"

using namespace pelora;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  auto chrome = cdp::testdata::Chromium::Start();
  if (!chrome) {
    std::fprintf(stderr, "chromium: %s\n", chrome.error().message().c_str());
    return 1;
  }
  auto client = cdp::Client::New((*chrome)->addr());
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
    return 1;
  }
  auto& c = **client;
  // Shared by the warm-up, the sequential run and the pool threads. The reply must be a JSON
  // double equal to 2; an error or another value ends the whole process, even from a pool thread,
  // so no figure includes a failed call.
  auto once = [&] {
    auto v = c.Evaluate(cdp::Context::WithTimeout(std::chrono::seconds(10)), "1+1");
    if (!v || !v->is_double() || v->get_double() != 2) {
      std::fprintf(stderr, "evaluate: %s\n", v ? "wrong value" : v.error().message().c_str());
      std::exit(1);
    }
  };
  for (int i = 0; i < 200; i++) once();  // warm-up

  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; i++) {
    auto t0 = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The minimum and the percentiles are read by position, so the times must be in ascending order:
  // with 2000 calls, p50 is index 1000, p90 is 1800 and p99 is 1980.
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  std::printf(
      "sequential Runtime.evaluate \"1+1\": %d calls, mean %.0f us, min %.0f, p50 %.0f, "
      "p90 %.0f, p99 %.0f\n",
      calls, sum / calls, us.front(), us[calls / 2], us[calls * 9 / 10], us[calls * 99 / 100]);

  // The clock starts before the threads are created, so their start-up counts towards the
  // throughput.
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      // Integer division drops the remainder: 2000 calls on 3 threads give 666 each, and the
      // report below counts 1998. All threads use the one client.
      for (int i = 0; i < calls / threads; i++) once();
    });
  }
  // Joining first means the elapsed time covers the slowest thread.
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d threads: %d calls in %.2f s, %.0f calls/s\n", threads, calls / threads * threads,
              secs, calls / threads * threads / secs);
  return 0;
}
