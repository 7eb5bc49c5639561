// Relay benchmark: many idle free tunnels against one kavio-relay on
// loopback. Each scripted client behaves like the tunnel client at rest: it
// answers the relay's JSON pings with pong and sends a ping frame every 25 s.
// Figures depend on how busy the machine is: note its load with them.
//
// Prints: handshake time (TCP connect to the `connected` message) p50/p99
// at a paced rate of new tunnels per second; the relay's resident memory per
// idle tunnel; the relay's CPU while the tunnels idle; and the rate at which
// it accepts a burst of new tunnels.
//
// Usage: relay [tunnels=2000] [rate=200] [idle_seconds=30] [burst=500]
// The program is found through KAVIO_RELAY_BIN (default build/bin/kavio-relay).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/testsupport/testsupport.h"
#include "internal/wire/wire.h"

namespace {

namespace asio = boost::asio;
namespace wire = pelora::wire;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;

struct Stats {
  std::vector<double> handshakeMs;
  int failed = 0;
  int connected = 0;
  int dropped = 0;  // connections that ended while they should idle
};

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// utime + stime of a process, in seconds.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// One idle tunnel client until `end`.
asio::awaitable<void> tunnel(int port, int id, Stats& st, Clock::time_point end) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(ex);
  auto t0 = Clock::now();
  beast::get_lowest_layer(*ws).expires_after(10s);
  auto [ec] = co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
      as_tuple(use_awaitable));
  if (!ec) {
    std::tie(ec) = co_await ws->async_handshake(
        "relay.test", "/ws?client_id=bench-" + std::to_string(id), as_tuple(use_awaitable));
  }
  beast::flat_buffer buf;
  if (!ec) std::tie(ec, std::ignore) = co_await ws->async_read(buf, as_tuple(use_awaitable));
  auto first = ec ? std::nullopt : wire::DecodeFromService(beast::buffers_to_string(buf.data()));
  if (!first || !std::holds_alternative<wire::Connected>(*first)) {
    st.failed++;
    co_return;
  }
  st.handshakeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  st.connected++;
  beast::get_lowest_layer(*ws).expires_never();

  // Keepalive ping frames every 25 s, staggered over the period.
  asio::co_spawn(
      ex,
      [ws, end, id]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (auto next = Clock::now() + std::chrono::milliseconds(id * 12 % 25000); next < end;
             next += 25s) {
          t.expires_at(next);
          co_await t.async_wait(as_tuple(use_awaitable));
          auto [pec] = co_await ws->async_ping(websocket::ping_data("ka"), as_tuple(use_awaitable));
          if (pec) break;
        }
      },
      asio::detached);
  asio::steady_timer stop(ex, end);
  stop.async_wait([ws](auto) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  });
  std::string pong;
  wire::Encode(pong, wire::Pong{});
  for (;;) {
    buf.clear();
    auto [rec, n] = co_await ws->async_read(buf, as_tuple(use_awaitable));
    if (rec) {
      if (Clock::now() < end - 100ms) st.dropped++;
      break;
    }
    auto m = wire::DecodeFromService(beast::buffers_to_string(buf.data()));
    if (m && std::holds_alternative<wire::Ping>(*m)) {
      ws->text(true);
      co_await ws->async_write(asio::buffer(pong), as_tuple(use_awaitable));
    }
  }
  stop.cancel();
}

// Runs f on the client thread and returns its result (Stats belong to it).
template <class F>
auto onIo(asio::io_context& ioc, F f) {
  std::promise<decltype(f())> p;
  auto fut = p.get_future();
  asio::post(ioc, [&] { p.set_value(f()); });
  return fut.get();
}

// Opens n tunnels at `rate` per second (0: all at once),
// each living until `end`. Returns when all have their answer.
void openTunnels(asio::io_context& ioc, int port, int first, int n, double rate, Stats& st,
                 Clock::time_point end) {
  asio::co_spawn(
      ioc,
      [&, first, n, rate, end]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        auto start = Clock::now();
        for (int i = 0; i < n; i++) {
          if (rate > 0) {
            t.expires_at(start + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / rate)));
            co_await t.async_wait(as_tuple(use_awaitable));
          }
          asio::co_spawn(co_await asio::this_coro::executor, tunnel(port, first + i, st, end),
                         asio::detached);
        }
      },
      asio::detached);
}

}  // namespace

int main(int argc, char** argv) {
  int tunnels = argc > 1 ? std::atoi(argv[1]) : 2000;
  double rate = argc > 2 ? std::atof(argv[2]) : 200;
  int idle = argc > 3 ? std::atoi(argv[3]) : 30;
  int burst = argc > 4 ? std::atoi(argv[4]) : 500;
  tunnels = std::clamp(tunnels, 1, 8000);
  burst = std::clamp(burst, 0, 4000);
  idle = std::clamp(idle, 1, 300);

  // Both processes need a descriptor per tunnel (and some to spare).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const char* binEnv = std::getenv("KAVIO_RELAY_BIN");
  std::string bin = binEnv ? binEnv : "build/bin/kavio-relay";
  char tmpl[] = "/tmp/kavio-relay-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // All the tunnels come from one address: the per-address limits (which
  // bench/relay_hostile measures) are off, so that capacity is measured.
  pelora::testsupport::Child relay({bin, "-listen", "127.0.0.1:0", "-data-dir", dir, "-free-host",
                                    "relay.test", "-public-scheme", "http", "-free-per-minute", "0",
                                    "-free-live-per-address", "0", "-max-waiting-per-address",
                                    "0"});
  auto line = relay.WaitLine("listening on http://");
  std::smatch m;
  std::regex re("http://127\\.0\\.0\\.1:(\\d+) ");
  if (!line || !std::regex_search(*line, m, re)) {
    std::fprintf(stderr, "relay did not start:\n%s", relay.Output().c_str());
    return 1;
  }
  int port = std::stoi(m[1]);
  std::this_thread::sleep_for(500ms);  // let start-up allocations settle
  long rss0 = rssKiB(relay.pid());

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });

  // Phase 1: paced handshakes up to `tunnels` idle tunnels.
  Stats paced;
  double connectSeconds = tunnels / rate;
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(connectSeconds + idle + 20));
  openTunnels(ioc, port, 0, tunnels, rate, paced, end);
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(connectSeconds + 15));
  while (Clock::now() < deadline &&
         onIo(ioc, [&] { return paced.connected + paced.failed; }) < tunnels) {
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(2s);
  long rss1 = rssKiB(relay.pid());

  // Phase 2: the relay's CPU while every tunnel idles.
  double cpu0 = cpuSeconds(relay.pid());
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  double cpu1 = cpuSeconds(relay.pid());
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();

  // Phase 3: a burst of new tunnels as fast as they are accepted.
  Stats burstStats;
  auto b0 = Clock::now();
  if (burst > 0) {
    openTunnels(ioc, port, tunnels, burst, 0, burstStats, end);
    auto bdeadline = Clock::now() + 30s;
    while (Clock::now() < bdeadline &&
           onIo(ioc, [&] { return burstStats.connected + burstStats.failed; }) < burst) {
      std::this_thread::sleep_for(5ms);
    }
  }
  double burstSeconds = std::chrono::duration<double>(Clock::now() - b0).count();

  Stats pacedCopy = onIo(ioc, [&] { return paced; });
  Stats burstCopy = onIo(ioc, [&] { return burstStats; });
  int connected = pacedCopy.connected, failed = pacedCopy.failed, dropped = pacedCopy.dropped;
  const std::vector<double>& ms = pacedCopy.handshakeMs;

  std::printf(
      "relay benchmark: %d idle free tunnels on loopback, clients ping every 25s "
      "(the relay pings only quiet ones, after 30s)\n",
      tunnels);
  std::printf("paced handshakes at %.0f/s: %d connected, %d failed\n", rate, connected, failed);
  std::printf("  handshake to `connected`: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              percentile(ms, 0.50), percentile(ms, 0.99), percentile(ms, 1.0));
  std::printf("relay RSS: %ld KiB at start, %ld KiB with %d tunnels: %.1f KiB per idle tunnel\n",
              rss0, rss1, connected,
              connected ? static_cast<double>(rss1 - rss0) / connected : 0.0);
  std::printf("relay CPU with %d idle tunnels over %.0f s: %.2f %% of one core\n", connected, wall,
              100.0 * (cpu1 - cpu0) / wall);
  if (burst > 0) {
    std::printf(
        "burst of %d new tunnels: %d connected, %d failed in %.2f s: %.0f tunnels/s "
        "accepted (handshake p50 %.2f ms, p99 %.2f ms)\n",
        burst, burstCopy.connected, burstCopy.failed, burstSeconds,
        burstCopy.connected / burstSeconds, percentile(burstCopy.handshakeMs, 0.5),
        percentile(burstCopy.handshakeMs, 0.99));
  }
  std::printf("tunnels dropped by the relay while idle: %d\n", dropped);
  std::fflush(stdout);

  relay.Signal(SIGTERM);
  relay.Wait(20s);
  work.reset();
  ioc.stop();
  io.join();
  std::filesystem::remove_all(dir);
  return 0;
}
