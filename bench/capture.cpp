// The X11 capturer's cost for one 1920 x 1080 frame on a private Xvfb, with
// shared memory and with XGetImage, next to one plain memcpy of the same
// 8 MB. Prints medians; the capture goal is within 5x of the memcpy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/capture/x11.h"
#include "internal/testsupport/xvfb.h"

namespace {

using namespace pelora::capture;
namespace xvfb = pelora::testsupport::xvfb;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080, kRuns = 40;

// The result is the element at index 20 of 40 sorted times, the upper of the two middle values,
// not their average. Partial ordering is enough because only that one position is read.
template <class F>
double medianMs(F&& f) {
  for (int i = 0; i < 3; ++i) f();  // warm up
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::nth_element(ms.begin(), ms.begin() + kRuns / 2, ms.end());
  return ms[kRuns / 2];
}

}  // namespace

int main() {
  if (!xvfb::Installed("Xvfb")) {
    std::fprintf(stderr, "capture bench: Xvfb is not installed\n");
    return 1;
  }
  auto server = xvfb::Server::Start({.width = kW, .height = kH});
  if (!server) {
    std::fprintf(stderr, "capture bench: %s\n", server.error().message().c_str());
    return 1;
  }
  (void)xvfb::Run({"xsetroot", "-solid", "#3366cc"}, (*server)->display());

  double shm = 0, plain = 0;
  // Each pass opens its own capturer on the same screen, so the two figures differ only in how the
  // pixels are fetched.
  for (bool use_shm : {true, false}) {
    auto c = NewX11({.display = (*server)->display(), .shm = use_shm});
    if (!c) {
      std::fprintf(stderr, "capture bench: %s\n", c.error().message().c_str());
      return 1;
    }
    bool ok = true;
    // After a failed capture the && skips the remaining ones, so later runs time almost nothing.
    // That is why ok is checked before ms is kept.
    double ms = medianMs([&] { ok = ok && (*c)->Capture().has_value(); });
    if (!ok) {
      std::fprintf(stderr, "capture bench: a capture failed\n");
      return 1;
    }
    (use_shm ? shm : plain) = ms;
  }

  size_t bytes = size_t(kW) * kH * 4;
  // Filling both buffers writes to their pages before the clock starts, which keeps first-touch
  // page faults out of the copy time.
  std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
  double copy = medianMs([&] {
    std::memcpy(b.data(), a.data(), bytes);
    // The empty asm tells the compiler that b's memory may be read here. Without it the copies
    // could be dropped, as nothing else uses the result.
    asm volatile("" : : "r"(b.data()) : "memory");
  });

  fmt::print("capture {}x{} on Xvfb, median of {} runs\n", kW, kH, kRuns);
  fmt::print("  x11 shm        {:7.2f} ms  ({:.1f}x memcpy)\n", shm, shm / copy);
  fmt::print("  x11 XGetImage  {:7.2f} ms  ({:.1f}x memcpy)\n", plain, plain / copy);
  fmt::print("  memcpy {} B {:7.2f} ms\n", bytes, copy);
  return 0;
}
