// Hostile-client benchmark: each attack runs against a fresh pelora-server on
// loopback beside one legitimate WebSocket viewer (hello with a valid token,
// cap 15 fps), and the figures that matter for it are printed next to their
// targets. Nothing is asserted: the benchmark measures and reports.
//
//   big-ws      8 connections each send one 63 MiB WebSocket message before
//               any hello: peak server memory above idle (target < 64 MB)
//   big-body    24 unauthenticated POSTs of 31 MiB bodies (/poll, /input,
//               /api/input/batch in turn): peak memory above idle (< 64 MB)
//   x-clients   200 WebSocket connections that never send a hello, on a
//               private Xvfb: extra X client connections (target 0)
//   idle        1,100 idle connections held (plain TCP, half-sent requests,
//               upgraded WebSockets without hello) against a server started
//               with the usual soft limit of 1,024 open files: the
//               legitimate viewer's frames per second (target: its full cap)
//   idle-own-limit  the same with the server under this process's own limit
//   paste       two viewers each send a text message of 3,000 CJK characters
//               on Xvfb: the legitimate viewer's frames per second (>= 90 %)
//   batch       an API batch with one huge drag whose client leaves after
//               200 ms: how long the X pointer keeps moving (target < 1 s)
//
//   hostile [attack ...]            the named attacks, all when none is named
//   hostile --viewers N [--poll K] --port P --token T --seconds S
//                                   load mode for bench/soak.sh: N WebSocket
//                                   viewers (K of them long-poll instead)
//                                   against a running server; prints fps
//   hostile --free-port             prints a free loopback port
//
// Peak memory is VmHWM of /proc/<server>/status (the kernel's own high-water
// mark of resident memory) minus VmRSS just before the attack. X clients are
// counted as the socket descriptors the Xvfb process holds
// (/proc/<Xvfb>/fd): Xvfb has a socket per client plus its listening
// sockets, which the idle count before the attack includes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/raw_socket.h"
#include "bench/server_process.h"
#include "bench/viewers.h"
#include "internal/testsupport/testsupport.h"

#include <X11/Xlib.h>  // last: Xlib's macros

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bench = pelora::bench;

namespace {

const std::string kToken = "hostilehostilehostilehostile0000";
constexpr int kCap = 15;  // the legitimate viewer's frame-rate cap
constexpr int kWidth = 1280, kHeight = 800;
constexpr auto kFpsWindow = 5000ms;

double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- raw loopback sockets: attackers speak bytes, not a client library ----

// Connects to 127.0.0.1:port within the limit; send and receive calls then
// time out after io_limit. An invalid bench::Fd on failure.
bench::Fd connectLoopback(int port, std::chrono::milliseconds limit = 2s,
                          std::chrono::milliseconds io_limit = 10s) {
  return bench::ConnectFrom("127.0.0.1", port, limit, io_limit);
}

// Reads until the end of an HTTP head; returns the status code, 0 when the
// connection ended or timed out first.
int readStatus(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return 0;
  return std::atoi(head.c_str() + 9);
}

std::string upgradeRequest(int port) {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The head of one masked client text frame carrying `length` bytes. The mask
// key is zero (a legal key), so the payload goes on the wire as it is.
std::string wsFrameHead(uint64_t length) {
  std::string h;
  h.push_back(static_cast<char>(0x81));  // FIN, text
  h.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; i--) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  h.append(4, '\0');
  return h;
}

// ---- what the attacks have in common ----

// A server for one attack, with the legitimate viewer beside it. On Xvfb when
// display is not empty, on the demo desktop otherwise.
struct Stage {
  explicit Stage(const std::string& display)
      : server(kToken,
               display.empty() ? std::vector<std::string>{"-demo"} : std::vector<std::string>{},
               display.empty() ? std::vector<std::string>{"DISPLAY"}
                               : std::vector<std::string>{"DISPLAY=" + display}),
        legit(legitOptions(server.port())) {
    if (!legit.WaitStarted(10s) || legit.Acked() != 1) {
      bench::Die("the legitimate viewer got no hello_ack:\n" + server.Output());
    }
    // Frames flowing, memory settled after the first encodes.
    idleFps = bench::MeasureFps(legit, 3000ms);
    idle = bench::ReadMemory(server.pid());
  }
  static bench::ViewerOptions legitOptions(int port) {
    bench::ViewerOptions o;
    o.port = port;
    o.token = kToken;
    o.fps = kCap;
    o.length = 10min;  // ended with the stage
    return o;
  }
  void printLegit(double fps) const {
    std::printf("  legitimate viewer: %.1f fps before the attack, %.1f fps during it (cap %d)%s\n",
                idleFps, fps, kCap, legit.Failed() ? "; its connection FAILED" : "");
  }
  bench::ServerUnderTest server;
  bench::Viewers legit;
  double idleFps = 0;
  bench::Memory idle;
};

// A private Xvfb on a free display, allowing 2,048 clients: with its default
// of 256 the X client count would stop at the server's limit instead of
// showing what the attack asks for.
class PrivateX {
 public:
  PrivateX() {
    std::string bin = onPath("Xvfb");
    if (bin.empty()) bench::Die("Xvfb is not installed (apt-get install xvfb)");
    try {
      child_ = std::make_unique<pelora::testsupport::Child>(std::vector<std::string>{
          bin, "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-maxclients", "2048", "-screen",
          "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"});
    } catch (const std::exception& e) {
      bench::Die(std::string("cannot start Xvfb: ") + e.what());
    }
    // Xvfb writes its display number once it accepts clients; nothing else
    // tells, so the captured lines are looked at until a deadline.
    auto deadline = Clock::now() + 20s;
    while (display_.empty()) {
      for (const auto& l : child_->Lines()) {
        if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) {
          display_ = ":" + l;
        }
      }
      if (!display_.empty()) break;
      if (Clock::now() > deadline) bench::Die("Xvfb did not start:\n" + child_->Output());
      std::this_thread::sleep_for(20ms);
    }
  }
  ~PrivateX() {
    // SIGTERM lets Xvfb remove its lock file and socket.
    child_->Signal(SIGTERM);
    child_->Wait(10s);
  }
  const std::string& display() const { return display_; }
  int pid() const { return child_->pid(); }

 private:
  static std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t a = 0; a <= dirs.size();) {
      size_t b = dirs.find(':', a);
      if (b == std::string::npos) b = dirs.size();
      std::string p = dirs.substr(a, b - a) + "/" + name;
      if (b > a && ::access(p.c_str(), X_OK) == 0) return p;
      a = b + 1;
    }
    return "";
  }
  std::unique_ptr<pelora::testsupport::Child> child_;
  std::string display_;
};

// Socket descriptors held by a process.
int socketCount(int pid) {
  namespace fs = std::filesystem;
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(e.path(), lec);
    if (!lec && target.string().rfind("socket:", 0) == 0) n++;
  }
  return n;
}

// Runs the senders on their own threads while sampling the server's memory,
// then reports the peak above idle.
void memoryAttack(Stage& st, int senders, const std::function<void(int)>& send,
                  std::chrono::seconds limit) {
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  long peakRss = st.idle.rssKiB;
  auto t0 = Clock::now();
  for (int i = 0; i < senders; i++) {
    threads.emplace_back([&, i] {
      send(i);
      finished++;
    });
  }
  long f0 = st.legit.Frames();
  // The senders' sockets time out on their own (10 s per call); this loop only
  // samples, for the whole attack and never longer than the limit.
  // The viewer's rate is taken over 2 s at least: a server that throws the
  // attack out at once would otherwise leave too short a window to count.
  while ((finished < senders || Clock::now() - t0 < 2s) && Clock::now() - t0 < limit) {
    peakRss = std::max(peakRss, bench::ReadMemory(st.server.pid()).rssKiB);
    std::this_thread::sleep_for(20ms);
  }
  double fps = static_cast<double>(st.legit.Frames() - f0) / seconds(Clock::now() - t0);
  for (auto& t : threads) t.join();
  auto after = bench::ReadMemory(st.server.pid());
  long hwm = std::max(after.hwmKiB, peakRss);
  std::printf("  server memory: idle %.1f MB, peak %.1f MB (VmHWM), %.1f MB after\n",
              mb(st.idle.rssKiB), mb(hwm), mb(after.rssKiB));
  std::printf("  => peak above idle: %.1f MB (target: under 64 MB)\n", mb(hwm - st.idle.rssKiB));
  st.printLegit(fps);
}

// ---- the attacks ----

void bigWebSocketMessages() {
  constexpr int kConns = 8;
  constexpr uint64_t kSize = 63ull << 20;
  std::printf("\n[big-ws] %d connections, each one %llu MiB WebSocket message before the hello\n",
              kConns, static_cast<unsigned long long>(kSize >> 20));
  Stage st("");
  std::atomic<int> upgraded{0}, delivered{0};
  const std::string chunk(1 << 20, 'a');
  memoryAttack(
      st, kConns,
      [&](int) {
        bench::Fd fd = connectLoopback(st.server.port());
        if (!fd || !bench::SendAll(fd.get(), upgradeRequest(st.server.port())) ||
            readStatus(fd.get()) != 101) {
          return;
        }
        upgraded++;
        if (!bench::SendAll(fd.get(), wsFrameHead(kSize))) return;
        for (uint64_t sent = 0; sent < kSize; sent += chunk.size()) {
          if (!bench::SendAll(fd.get(), chunk)) return;
        }
        delivered++;
        // Until the server answers or closes (bounded by the receive timeout).
        char b[256];
        (void)::recv(fd.get(), b, sizeof b, 0);
      },
      60s);
  std::printf("  %d of %d connections upgraded, %d sent the whole message\n", upgraded.load(),
              kConns, delivered.load());
}

void bigBodies() {
  constexpr int kConns = 24;
  constexpr size_t kSize = 31u << 20;
  const char* targets[] = {"/poll", "/input", "/api/input/batch"};
  std::printf(
      "\n[big-body] %d unauthenticated POSTs of %zu MiB (/poll, /input, /api/input/batch)\n",
      kConns, kSize >> 20);
  Stage st("");
  std::mutex mu;
  std::map<int, int> statuses;  // status -> count; 0: no answer
  const std::string chunk(1 << 20, '{');
  memoryAttack(
      st, kConns,
      [&](int i) {
        int status = 0;
        bench::Fd fd = connectLoopback(st.server.port());
        if (fd) {
          std::string head = std::string("POST ") + targets[i % 3] +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(kSize) + "\r\n\r\n";
          bool ok = bench::SendAll(fd.get(), head);
          for (size_t sent = 0; ok && sent < kSize; sent += chunk.size()) {
            ok = bench::SendAll(fd.get(), chunk);
          }
          // A server that answers early (and may close) is read either way.
          status = readStatus(fd.get());
        }
        std::lock_guard lk(mu);
        statuses[status]++;
      },
      60s);
  std::printf("  answers:");
  for (auto [s, n] : statuses) std::printf(" %dx %s", n, s ? std::to_string(s).c_str() : "none");
  std::printf("\n");
}

void xClients() {
  constexpr int kConns = 200;
  std::printf("\n[x-clients] %d WebSocket connections that never send a hello, on Xvfb\n", kConns);
  PrivateX x;
  Stage st(x.display());
  int idleSockets = socketCount(x.pid());
  long f0 = st.legit.Frames();
  auto t0 = Clock::now();
  std::vector<bench::Fd> conns;
  int upgraded = 0, peak = idleSockets;
  for (int i = 0; i < kConns && Clock::now() - t0 < 20s; i++) {
    bench::Fd fd = connectLoopback(st.server.port(), 2s, 3s);
    if (!fd || !bench::SendAll(fd.get(), upgradeRequest(st.server.port()))) continue;
    if (readStatus(fd.get()) == 101) upgraded++;
    conns.push_back(std::move(fd));
    if (i % 10 == 0) peak = std::max(peak, socketCount(x.pid()));
  }
  // Held for 3 s more (the hello limit is longer), sampled all along.
  auto hold = Clock::now() + 3s;
  while (Clock::now() < hold) {
    peak = std::max(peak, socketCount(x.pid()));
    std::this_thread::sleep_for(100ms);
  }
  double fps = static_cast<double>(st.legit.Frames() - f0) / seconds(Clock::now() - t0);
  std::printf(
      "  %d of %d upgraded; Xvfb client sockets: %d idle (listeners, server, legit viewer), "
      "peak %d\n",
      upgraded, kConns, idleSockets, peak);
  std::printf("  => extra X clients: %d (target: 0)\n", peak - idleSockets);
  st.printLegit(fps);
  conns.clear();
}

// serverFiles > 0: the server starts with that soft limit of open files
// (1,024 is the usual default, and the attack's 1,100 connections are more);
// 0: with this process's own limit.
void idleConnections(rlim_t serverFiles) {
  constexpr int kPlain = 400, kHalf = 350, kUpgraded = 350;
  constexpr int kAll = kPlain + kHalf + kUpgraded;
  std::printf(
      "\n[idle] %d idle connections: %d silent, %d half-sent requests, %d WebSockets "
      "without hello\n",
      kAll, kPlain, kHalf, kUpgraded);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  if (serverFiles > 0) {
    rlimit lowered = old;
    lowered.rlim_cur = std::min(old.rlim_cur, serverFiles);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  Stage st("");
  {
    std::ifstream lim("/proc/" + std::to_string(st.server.pid()) + "/limits");
    std::string line;
    while (std::getline(lim, line)) {
      if (line.rfind("Max open files", 0) == 0) std::printf("  server: %s\n", line.c_str());
    }
  }
  // Raised after the server started, so that it keeps the limit chosen
  // above; this process needs more than a thousand descriptors.
  rlimit raised = old;
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, std::min<rlim_t>(old.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &raised);
  if (raised.rlim_cur < kAll + 64) {
    std::printf("  note: this process may open only %llu descriptors\n",
                static_cast<unsigned long long>(raised.rlim_cur));
  }
  const int port = st.server.port();
  std::vector<bench::Fd> conns;
  int opened[3] = {0, 0, 0};
  auto t0 = Clock::now();
  const long openFrames = st.legit.Frames();
  const std::string half = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
  // Opening is bounded in count and time; a connection that cannot be made in
  // 1 s is counted as refused.
  for (int i = 0; i < kAll && Clock::now() - t0 < 30s; i++) {
    int kind = i < kPlain ? 0 : i < kPlain + kHalf ? 1 : 2;
    bench::Fd fd = connectLoopback(port, 1s, 3s);
    if (!fd) continue;
    if (kind == 1 && !bench::SendAll(fd.get(), half)) continue;
    if (kind == 2 &&
        (!bench::SendAll(fd.get(), upgradeRequest(port)) || readStatus(fd.get()) != 101)) {
      continue;
    }
    opened[kind]++;
    conns.push_back(std::move(fd));
  }
  std::printf(
      "  opened: %d silent, %d half-sent, %d upgraded (%.1f s to open; legitimate viewer %.1f fps "
      "meanwhile)\n",
      opened[0], opened[1], opened[2], seconds(Clock::now() - t0),
      static_cast<double>(st.legit.Frames() - openFrames) / seconds(Clock::now() - t0));
  // Connected is not held: the server may close some (the hello limit ends
  // upgraded ones) or never accept them; its own socket count tells.
  auto held = [&] {
    int open = 0;
    for (const auto& c : conns) {
      pollfd p{c.get(), POLLIN | POLLRDHUP, 0};
      open += ::poll(&p, 1, 0) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    std::printf("  t=%4.1f s: %d connections not closed by the server; server holds %d sockets\n",
                seconds(Clock::now() - t0), open, socketCount(st.server.pid()));
  };
  held();
  double fps = bench::MeasureFps(st.legit, kFpsWindow);
  held();
  // A viewer arriving now, while the connections are held.
  bench::ViewerOptions late = Stage::legitOptions(port);
  late.length = 8s;
  bench::Viewers newcomer(late);
  bool in = newcomer.WaitStarted(5s) && newcomer.Acked() == 1;
  double lateFps = in ? bench::MeasureFps(newcomer, 2000ms) : 0;
  std::printf("  => legitimate viewer while held: %.1f fps (target: its cap, %d)\n", fps, kCap);
  st.printLegit(fps);
  std::printf("  a viewer arriving while held: %s, %.1f fps\n",
              in ? "answered" : "NOT answered within 5 s", lateFps);
  conns.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// 3,000 characters from the CJK Unified Ideographs block, in UTF-8.
std::string cjkText(int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    unsigned cp = 0x4E00 + static_cast<unsigned>(i * 7 % 0x5000);
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return s;
}

void paste() {
  constexpr int kChars = 3000;
  std::printf("\n[paste] two viewers each send a text message of %d CJK characters, on Xvfb\n",
              kChars);
  PrivateX x;
  Stage st(x.display());
  std::string msg = R"({"type":"text","text":")" + cjkText(kChars) + "\"}";
  std::vector<std::unique_ptr<pelora::testsupport::WsClient>> pasters;
  for (int i = 0; i < 2; i++) {
    try {
      auto c = std::make_unique<pelora::testsupport::WsClient>(st.server.port());
      c->SendText(R"({"type":"hello","version":1,"quality":0,"width":0,"height":0,"mode":0,)"
                  R"("fps":1,"token":")" +
                  kToken + "\"}");
      if (!c->ReadType("hello_ack", 10s)) bench::Die("paste viewer got no hello_ack");
      c->SendText(msg);
      pasters.push_back(std::move(c));
    } catch (const std::exception& e) {
      bench::Die(std::string("paste viewer: ") + e.what());
    }
  }
  auto t0 = Clock::now();
  double fps = bench::MeasureFps(st.legit, kFpsWindow);
  std::printf(
      "  => legitimate viewer while pasting: %.1f fps = %.0f %% of its cap (target: >= 90 "
      "%%)\n",
      fps, fps * 100.0 / kCap);
  st.printLegit(fps);
  std::printf("  (window %.1f s from the paste; server CPU %.1f s so far)\n",
              seconds(Clock::now() - t0), bench::CpuSeconds(st.server.pid()));
  // When frames fell short: how long until the viewer gets its cap again
  // (at least 90 % of it over one second), watched for at most 60 s.
  if (fps < 0.9 * kCap) {
    bool back = false;
    while (!back && Clock::now() - t0 < 60s) {
      long f0 = st.legit.Frames();
      std::this_thread::sleep_for(1s);
      back = st.legit.Frames() - f0 >= static_cast<long>(0.9 * kCap);
    }
    if (back) {
      std::printf("  frames back at >= 90 %% of the cap %.1f s after the paste\n",
                  seconds(Clock::now() - t0));
    } else {
      std::printf("  frames still below 90 %% of the cap 60 s after the paste\n");
    }
  }
}

struct PointerWatch {
  explicit PointerWatch(const std::string& display) : dpy(XOpenDisplay(display.c_str())) {
    if (!dpy) bench::Die("cannot open display " + display);
  }
  ~PointerWatch() { XCloseDisplay(dpy); }
  std::pair<int, int> where() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  Display* dpy;
};

void abandonedBatch() {
  // The most steps one drag may have; 15 ms apart, minutes of dragging.
  constexpr int kSteps = 10000;
  std::printf(
      "\n[batch] /api/input/batch with one drag of %d steps; the client leaves after "
      "1 s, mid-drag\n",
      kSteps);
  PrivateX x;
  Stage st(x.display());
  PointerWatch ptr(x.display());
  const std::string body =
      R"({"events":[{"type":"mouse_drag","x1":100,"y1":100,"x2":700,"y2":500,"steps":)" +
      std::to_string(kSteps) + "}]}";
  bench::Fd fd = connectLoopback(st.server.port());
  if (!fd) bench::Die("cannot connect to the server");
  std::string req =
      "POST /api/input/batch HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelora-Token: " + kToken +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  auto start = ptr.where();
  if (!bench::SendAll(fd.get(), req)) bench::Die("cannot send the batch");
  std::this_thread::sleep_for(1000ms);
  auto before = ptr.where();
  fd.reset();
  auto left = Clock::now();
  // Watched for at most 15 s; the pointer counts as stopped once it has not
  // moved for a whole second.
  auto last = before;
  auto lastMove = left;
  bool moved = false;
  while (Clock::now() - left < 15s && Clock::now() - lastMove < 1s) {
    std::this_thread::sleep_for(10ms);
    auto p = ptr.where();
    if (p != last) {
      last = p;
      lastMove = Clock::now();
      moved = true;
    }
  }
  std::printf("  pointer: (%d,%d) at the start, (%d,%d) when the client left, (%d,%d) last seen\n",
              start.first, start.second, before.first, before.second, last.first, last.second);
  if (before == start && !moved) {
    std::printf("  => the drag never moved the pointer: nothing to measure\n");
  } else if (Clock::now() - lastMove < 1s) {
    std::printf("  => still moving %.1f s after the client left (target: stops within 1 s)\n",
                seconds(Clock::now() - left));
  } else {
    std::printf("  => kept moving %.2f s after the client left (target: under 1 s)\n",
                moved ? seconds(lastMove - left) : 0.0);
  }
}

// ---- modes ----

int loadMode(int argc, char** argv) {
  bench::ViewerOptions o;
  int viewers = 16, pollers = 0;
  double secs = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--viewers")
      viewers = std::atoi(v.c_str());
    else if (k == "--poll")
      pollers = std::atoi(v.c_str());
    else if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--token")
      o.token = v;
    else if (k == "--seconds")
      secs = std::atof(v.c_str());
    else if (k == "--fps")
      o.fps = std::atoi(v.c_str());
    else
      bench::Die("unknown option " + k);
  }
  if (o.port <= 0 || o.token.empty() || viewers < 1 || pollers > viewers || secs <= 0) {
    bench::Die("usage: hostile --viewers N [--poll K] --port P --token T --seconds S [--fps F]");
  }
  o.websocket = viewers - pollers;
  o.poll = pollers;
  o.length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  auto t0 = Clock::now();
  bench::Viewers v(o);
  v.Join();
  double s = seconds(Clock::now() - t0);
  std::printf(
      "viewers: %d (%d long-poll), %ld answered, %ld failed, %.1f frames/s in all over "
      "%.0f s\n",
      viewers, pollers, v.Acked(), v.Failed(), static_cast<double>(v.Frames()) / s, s);
  return v.Failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string(argv[1]) == "--free-port") {
    std::printf("%d\n", pelora::testsupport::FreePort());
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--viewers") return loadMode(argc, argv);

  const std::vector<std::pair<std::string, void (*)()>> attacks = {
      {"big-ws", bigWebSocketMessages},
      {"big-body", bigBodies},
      {"x-clients", xClients},
      {"idle", [] { idleConnections(1024); }},
      {"idle-own-limit", [] { idleConnections(0); }},
      {"paste", paste},
      {"batch", abandonedBatch}};
  std::vector<std::string> chosen(argv + 1, argv + argc);
  for (const auto& c : chosen) {
    if (std::none_of(attacks.begin(), attacks.end(), [&](auto& a) { return a.first == c; })) {
      bench::Die("unknown attack " + c +
                 " (big-ws big-body x-clients idle idle-own-limit paste batch)");
    }
  }
  // Find the server before the first attack, so a missing build fails at once.
  bench::BuildProgram("pelora-server", "PELORA_SERVER_BIN");
  std::printf("hostile benchmark: one legitimate viewer (cap %d fps) beside each attack\n", kCap);
  for (const auto& [name, run] : attacks) {
    if (chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end()) run();
  }
  return 0;
}
