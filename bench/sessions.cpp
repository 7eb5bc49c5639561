// Viewer-session benchmark: starts pelora-server on the demo desktop and
// drives it over loopback with 1, 4 and 16 WebSocket viewers at a cap of 30
// fps, and with one long-poll viewer. Prints delivered frames per second per
// viewer, server CPU milliseconds per delivered frame (next to render +
// encode alone, measured in this process), and the server's resident memory.
// Finally one viewer that never reads: resident memory over time.
//
//   sessions [seconds-per-scenario=6] [stall-seconds=60]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <signal.h>
#include <time.h>

#include "bench/server_process.h"
#include "bench/viewers.h"
#include "internal/compress/compress.h"
#include "internal/demo/demo.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelora::bench::CpuSeconds;
using pelora::bench::ReadMemory;

namespace {

const char* kToken = "benchbenchbenchbenchbenchbench00";

struct Result {
  double fpsPerViewer, cpuMsPerFrame;
  long rss;
};

Result run(int port, int pid, int viewers, bool poll, double seconds) {
  auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  pelora::bench::ViewerOptions opt;
  opt.port = port;
  opt.token = kToken;
  opt.websocket = poll ? 0 : viewers;
  opt.poll = poll ? viewers : 0;
  opt.fps = 30;
  opt.length = 1s + window;
  auto warm = Clock::now() + 1s;
  pelora::bench::Viewers v(opt);
  std::this_thread::sleep_until(warm);
  long f0 = v.Frames();
  double c0 = CpuSeconds(pid);
  std::this_thread::sleep_until(warm + window);
  long f1 = v.Frames();
  double c1 = CpuSeconds(pid);
  long rss = ReadMemory(pid).rssKiB;
  if (v.Failed() > 0) std::fprintf(stderr, "%ld viewer(s) failed\n", v.Failed());
  long delivered = f1 - f0;
  return {static_cast<double>(delivered) / seconds / viewers,
          delivered ? (c1 - c0) * 1000.0 / static_cast<double>(delivered) : 0, rss};
}

// CPU time of this thread, so the figure compares with the server's CPU
// time whatever else the machine is doing.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Paced like a session (30 frames a second), because frames made back to
// back run on warm caches that a paced capture loop never sees.
double renderEncodeMs() {
  auto cap = pelora::demo::NewCapturer();
  pelora::compress::Encoder enc(2);
  std::vector<double> ms;
  auto next = Clock::now();
  for (int i = 0; i < 90; i++) {
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
    double t0 = threadCpuMs();
    auto img = cap->Capture();
    auto out = enc.Encode(**img);
    ms.push_back(threadCpuMs() - t0);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 6;
  int stall = argc > 2 ? std::atoi(argv[2]) : 60;
  pelora::bench::ServerUnderTest srv(kToken, {"-demo", "-fps", "30", "-quality", "medium"},
                                     {"DISPLAY"});
  const int port = srv.port();
  double alone = renderEncodeMs();
  std::printf("sessions benchmark: demo desktop 1280x800, cap 30 fps, preset 2 (JPEG 60)\n");
  std::printf(
      "render + encode alone (CPU time, paced at 30 fps in this process): %.2f ms per frame\n\n",
      alone);
  std::printf("%-22s %14s %16s %14s %12s\n", "scenario", "fps/viewer", "cpu ms/frame", "vs alone",
              "server RSS");
  struct {
    const char* name;
    int viewers;
    bool poll;
  } scenarios[] = {{"1 WebSocket viewer", 1, false},
                   {"4 WebSocket viewers", 4, false},
                   {"16 WebSocket viewers", 16, false},
                   {"1 long-poll viewer", 1, true}};
  for (const auto& s : scenarios) {
    auto r = run(port, srv.pid(), s.viewers, s.poll, seconds);
    std::printf("%-22s %14.1f %16.2f %13.2fx %9ld KiB\n", s.name, r.fpsPerViewer, r.cpuMsPerFrame,
                r.cpuMsPerFrame / alone, r.rss);
    std::this_thread::sleep_for(1s);
  }

  std::printf("\none viewer that never reads, %d s:\n", stall);
  pelora::bench::ViewerOptions opt;
  opt.port = port;
  opt.token = kToken;
  opt.fps = 30;
  opt.read = false;
  opt.length = std::chrono::seconds(stall);
  pelora::bench::Viewers staller(opt);
  for (int s = 0; s <= stall; s += std::max(1, stall / 6)) {
    std::printf("  t=%3ds  server RSS %ld KiB\n", s, ReadMemory(srv.pid()).rssKiB);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, stall / 6)));
  }
  staller.Join();
  return 0;
}
