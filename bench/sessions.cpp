// Viewer-session benchmark: starts pelora-server on the demo desktop and
// drives it over loopback with 1, 4 and 16 WebSocket viewers at a cap of 30
// fps, and with one long-poll viewer. Prints delivered frames per second per
// viewer, server CPU milliseconds per delivered frame (next to render +
// encode alone, measured in this process), and the server's resident memory.
// Finally one viewer that never reads: resident memory over time.
//
//   sessions [seconds-per-scenario=6] [stall-seconds=60]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "internal/compress/compress.h"
#include "internal/demo/demo.h"
#include "internal/testsupport/testsupport.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char* kToken = "benchbenchbenchbenchbenchbench00";

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string tok;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> tok; i++) {
    if (i == 14) utime = std::stol(tok);
    if (i == 15) stime = std::stol(tok);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Counter {
  std::atomic<long> frames{0};
};

asio::awaitable<void> wsViewer(int port, Counter& c, bool read, Clock::time_point end) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
  std::string hello =
      std::string(
          R"({"type":"hello","version":1,"quality":0,"width":0,"height":0,"mode":0,"fps":30,"token":")") +
      kToken + "\"}";
  co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
  if (!read) {
    asio::steady_timer t(ex, end);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  beast::flat_buffer buf;
  while (Clock::now() < end) {
    buf.clear();
    auto r = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) break;
    if (ws.got_binary()) c.frames++;
  }
}

asio::awaitable<void> pollViewer(int port, Counter& c, Clock::time_point end) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream s(ex);
  co_await s.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
      asio::use_awaitable);
  beast::flat_buffer buf;
  int64_t seq = 0;
  while (Clock::now() < end) {
    http::request<http::string_body> req{http::verb::post, std::string("/poll?token=") + kToken,
                                         11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = "{\"seq\":" + std::to_string(seq) + ",\"inputs\":[]}";
    req.prepare_payload();
    co_await http::async_write(s, req, asio::use_awaitable);
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    co_await http::async_read(s, buf, p, asio::use_awaitable);
    auto v = boost::json::parse(p.get().body());
    seq = v.at("seq").as_int64();
    if (v.as_object().contains("frame")) c.frames++;
  }
}

struct Result {
  double fpsPerViewer, cpuMsPerFrame;
  long rss;
};

Result run(int port, int pid, int viewers, bool poll, double seconds) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<Counter>> counters;
  auto warm = Clock::now() + 1s;
  auto end =
      warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < viewers; i++) {
    counters.push_back(std::make_unique<Counter>());
    if (poll) {
      asio::co_spawn(ioc, pollViewer(port, *counters.back(), end), asio::detached);
    } else {
      asio::co_spawn(ioc, wsViewer(port, *counters.back(), true, end), asio::detached);
    }
  }
  long f0 = 0;
  double c0 = 0;
  std::thread t([&] { ioc.run(); });
  std::this_thread::sleep_until(warm);
  for (auto& c : counters) f0 += c->frames;
  c0 = cpuSeconds(pid);
  std::this_thread::sleep_until(end);
  long f1 = 0;
  for (auto& c : counters) f1 += c->frames;
  double c1 = cpuSeconds(pid);
  long rss = rssKiB(pid);
  t.join();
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
  const char* binEnv = std::getenv("PELORA_SERVER_BIN");
  std::string bin = binEnv ? binEnv : "build/bin/pelora-server";
  int port = pelora::testsupport::FreePort();
  pelora::testsupport::Child srv(
      {bin, "-demo", "-tunnel=false", "-token", kToken, "-fps", "30", "-quality", "medium",
       "-listen", "127.0.0.1:" + std::to_string(port), "-data-dir", "/tmp/pelora-bench"});
  if (!srv.WaitLine("local UI:")) {
    std::fprintf(stderr, "server did not start:\n%s", srv.Output().c_str());
    return 1;
  }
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
  asio::io_context ioc;
  Counter c;
  auto end = Clock::now() + std::chrono::seconds(stall);
  asio::co_spawn(ioc, wsViewer(port, c, false, end), asio::detached);
  std::thread t([&] { ioc.run(); });
  for (int s = 0; s <= stall; s += std::max(1, stall / 6)) {
    std::printf("  t=%3ds  server RSS %ld KiB\n", s, rssKiB(srv.pid()));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, stall / 6)));
  }
  t.join();
  srv.Signal(SIGINT);
  srv.Wait(5s);
  return 0;
}
