// Relay hostile benchmark: attacks on kavio-relay, which faces the internet
// without a token. Each attack runs against a fresh kavio-relay process (its
// own temporary data folder, the relay's default limits) beside a witness,
// and the figures that matter for it are printed next to their targets.
// Nothing is asserted: the benchmark measures and reports. When it cannot
// measure (the relay does not start, kavio-client never connects, the
// witness's page never comes through, an attacker process fails) it stops
// with a message and exit status 1.
//
// The witness: a real kavio-client (a free tunnel, from loopback) holding a
// tunnel to a small page server of this program's own on 127.0.0.1, and a
// loop that fetches the page through the relay (http://relay/<code>/, a new
// connection from 127.0.0.2 each time) every 200 ms during the attack, on
// schedule even while earlier fetches hang. Its figures: p50/p99 of the
// fetches that succeeded (connect to the last byte of the page) and the
// failures (no 200 with the page within 3 s).
//
//   idle-1024     20,000 idle half-sent connections ("GET / HTTP/1.1\r\n
//                 Host: x" and nothing more) from 127.0.0.1, opened by 4
//                 child processes x 5,000 within 10 s and held 15 s more
//                 (the ones the relay closes are opened again, up to 5,000
//                 times per process), against a relay started under
//                 `ulimit -n 1024` (soft and hard): witness p99 under 100 ms,
//                 no failure
//   idle-20000    the same against a relay under `ulimit -n 20000`
//   bodies        600 POSTs of 2 MiB to a free tunnel whose client never
//                 reads (a raw WebSocket from 127.0.0.1 with a 64 KiB receive
//                 buffer; it only writes a pong every 20 s, so that the relay
//                 keeps it) and 300 to the witness's healthy tunnel, all at
//                 once from 127.0.0.1, for at most 40 s; then the visitors
//                 leave. Relay growth under 128 MB; VmRSS a minute later
//                 within 32 MB of idle
//   free-tunnels  20,000 free-tunnel handshakes (/ws?client_id=<a new random
//                 id each>, each closed once answered) from 127.0.0.1, paced
//                 at 1,000/s by 16 threads: database growth (relay.db, -wal
//                 and -shm of the data folder) under 1 MB; meanwhile 200
//                 handshakes, one every 100 ms, from 127.0.0.10 .. 127.0.0.209
//                 (one address each) answered within 50 ms p99
//   idle-tunnels  the relay's idle RSS and the cost of one idle free tunnel:
//                 1,000 opened from 127.0.0.10 .. 127.0.0.250 (raw
//                 WebSockets that send nothing after the handshake), RSS
//                 delta / 1,000 two seconds after the last one (held under
//                 30 s, before the relay pings a quiet tunnel). Idle RSS is
//                 taken just after start-up and again with the witness's
//                 tunnel. Yardstick: 13.5 MB and 25 KiB
//
//   relay_hostile [attack ...]   the named attacks, all when none is named
//   (--page-server and --hold-idle PORT N OPEN_S HOLD_S are its own child
//   processes: the witness's page server and one idle attacker)
//
// Peak RSS above idle is VmHWM of /proc/<relay>/status (the kernel's
// high-water mark, also sampled every 50 ms) minus VmRSS just before the
// attack. Descriptors are the entries of /proc/<relay>/fd: before the
// attack, the most seen while it runs, and after it. Attack sockets close
// with a reset (SO_LINGER 0), so none wait in TIME_WAIT for the next attack.
// The programs are the build's own (KAVIO_RELAY_BIN and KAVIO_CLIENT_BIN
// override), found as bench/server_process.h says.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/raw_socket.h"
#include "bench/server_process.h"
#include "internal/testsupport/testsupport.h"
#include "internal/wire/wire.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bench = pelora::bench;
namespace fs = std::filesystem;
namespace wire = pelora::wire;
using pelora::testsupport::Child;

namespace {

constexpr auto kWitnessPeriod = 200ms;
constexpr auto kFetchLimit = 3000ms;
const std::string kPageMarker = "relay_hostile witness page";
// The attackers' own address; the witness's; kavio-client connects from
// loopback's usual 127.0.0.1.
const std::string kAttacker = "127.0.0.1";
const std::string kWitnessSource = "127.0.0.2";

double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }
double msOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

std::string loopback(int last) { return "127.0.0." + std::to_string(last); }

std::string randomHex(size_t n) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char digits[] = "0123456789abcdef";
  std::string s(n, '0');
  for (auto& c : s) c = digits[rng() % 16];
  return s;
}

// ---- /proc and the data folder ----

int fdCount(int pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    n++;
  }
  return n;
}

// The "Max open files" line of /proc/<pid>/limits, squeezed.
std::string openFilesLimit(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::string out;
    for (char c : line) {
      if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  return "Max open files: unknown";
}

// The database and its write-ahead log and shared-memory index.
long dbBytes(const std::string& dir) {
  long n = 0;
  for (const char* f : {"/relay.db", "/relay.db-wal", "/relay.db-shm"}) {
    std::error_code ec;
    auto size = fs::file_size(dir + f, ec);
    if (!ec) n += static_cast<long>(size);
  }
  return n;
}

// ---- raw loopback sockets: attackers speak bytes, not a client library ----

// Reads an HTTP head, then exact byte counts, from a blocking socket (whose
// receive timeout bounds every read).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Up to and including the blank line; nullopt on end, time-out or 64 KiB.
  std::optional<std::string> Head() {
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (buf_.size() > 64 * 1024 || !fill()) return std::nullopt;
    }
  }
  bool Exact(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  // Reads n bytes and forgets them.
  bool Skip(size_t n) {
    while (n > 0) {
      if (buf_.empty() && !fill()) return false;
      size_t take = std::min(n, buf_.size());
      buf_.erase(0, take);
      n -= take;
    }
    return true;
  }

 private:
  bool fill() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// The status of an HTTP head, 0 when it is not one.
int statusOf(const std::string& head) {
  if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return 0;
  return std::atoi(head.c_str() + 9);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Content-Length of a head; -1 when there is none.
long contentLength(const std::string& head) {
  std::string h = lower(head);
  auto at = h.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  return std::atol(h.c_str() + at + 17);
}

// ---- WebSocket tunnel handshakes ----

// The next frame from the server (servers do not mask): opcode and payload.
std::optional<std::pair<int, std::string>> readFrame(Reader& r) {
  std::string h;
  if (!r.Exact(2, h) || (h[1] & 0x80)) return std::nullopt;
  int op = h[0] & 0x0f;
  uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    std::string ext;
    if (!r.Exact(len == 126 ? 2 : 8, ext)) return std::nullopt;
    len = 0;
    for (char c : ext) len = len << 8 | static_cast<uint8_t>(c);
  }
  std::string payload;
  if (len > wire::kMaxMessageBytes || !r.Exact(len, payload)) return std::nullopt;
  return std::pair{op, std::move(payload)};
}

// One masked client text frame; the mask key is zero (a legal key), so the
// payload goes on the wire as it is.
std::string clientTextFrame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  f.append(4, '\0');
  return f + payload;
}

struct Handshake {
  int status = 0;    // the HTTP status of the upgrade; 0: no answer
  std::string code;  // the tunnel's path code, once `connected` came
  int close = 0;     // the close code when the relay closed the upgraded connection at once
};

// Asks on fd (connected to the relay) for a new free tunnel and waits for
// the relay's `connected` message; reads nothing after it.
Handshake freeTunnel(int fd, int port, const std::string& clientId) {
  Handshake h;
  std::string req =
      "GET /ws?client_id=" + clientId + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!bench::SendAll(fd, req)) return h;
  Reader r(fd);
  auto head = r.Head();
  if (!head) return h;
  h.status = statusOf(*head);
  if (h.status != 101) return h;
  auto frame = readFrame(r);
  if (frame && frame->first == 8 && frame->second.size() >= 2) {  // a close: the relay refused
    h.close = static_cast<uint8_t>(frame->second[0]) << 8 | static_cast<uint8_t>(frame->second[1]);
    return h;
  }
  if (!frame || frame->first != 1) return h;
  auto m = wire::DecodeFromService(frame->second);
  if (auto* c = m ? std::get_if<wire::Connected>(&*m) : nullptr) h.code = c->tunnel_code;
  return h;
}

// Outcomes of many handshakes, shared by the threads that make them.
struct Outcomes {
  std::atomic<int> connected{0}, unanswered{0};
  std::mutex mu;
  std::map<std::string, int> refused;  // "HTTP 429", "close 1013" -> count
  std::vector<double> ms;              // the connected ones' handshake times
  void Add(const Handshake& h, double took = 0) {
    if (!h.code.empty()) {
      connected++;
      std::lock_guard lk(mu);
      ms.push_back(took);
    } else if (h.close != 0) {
      std::lock_guard lk(mu);
      refused["close " + std::to_string(h.close)]++;
    } else if (h.status == 0 || h.status == 101) {
      unanswered++;
    } else {
      std::lock_guard lk(mu);
      refused["HTTP " + std::to_string(h.status)]++;
    }
  }
  int Total() {
    std::lock_guard lk(mu);
    int n = connected + unanswered;
    for (const auto& [what, count] : refused) n += count;
    return n;
  }
  std::string Refusals() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& [what, n] : refused) s += " " + std::to_string(n) + "x " + what;
    return s.empty() ? " none" : s;
  }
  double Percentile(double p) {
    std::lock_guard lk(mu);
    return percentile(ms, p);
  }
};

// ---- the child modes ----

// One connection to the page server: GET answers the page, POST reads its
// body and answers its size; keep-alive as the client asks.
void servePage(int fd, const std::string& page) {
  bench::Fd own(fd);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Reader r(fd);
  for (int i = 0; i < 100000; i++) {
    auto head = r.Head();
    if (!head) return;
    long len = contentLength(*head);
    if (len > 0 && !r.Skip(static_cast<size_t>(len))) return;
    std::string body =
        head->rfind("POST ", 0) == 0 ? "received " + std::to_string(len) + " bytes\n" : page;
    std::string resp =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!bench::SendAll(fd, resp)) return;
    if (lower(*head).find("\r\nconnection: close") != std::string::npos) return;
  }
}

// --page-server: the witness's local service on 127.0.0.1; prints its port,
// serves until killed (at most 20 minutes).
int pageServerMode() {
  int port = 0;
  int lfd = pelora::testsupport::ListenLoopback(&port);
  static const std::string page =
      "<!doctype html><html><head><title>witness</title></head><body><p>" + kPageMarker +
      "</p></body></html>\n";
  std::printf("page server on port %d\n", port);
  std::fflush(stdout);
  for (auto end = Clock::now() + 20min; Clock::now() < end;) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) std::thread(servePage, c, std::cref(page)).detach();
  }
  return 0;
}

// --hold-idle: count half-sent requests from 127.0.0.1 to the relay, opened
// within openSeconds and held holdSeconds more; a connection the relay
// closes is opened again (count reopenings in all). Prints one line when
// the opening time is up and one at the end.
int holdIdleMode(int port, int count, int openSeconds, int holdSeconds) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, count + 64));
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(count) + 16) {
    std::printf("this process may open only %llu files\n",
                static_cast<unsigned long long>(lim.rlim_cur));
    return 1;
  }
  const std::string partial = "GET / HTTP/1.1\r\nHost: x";
  struct Conn {
    bench::Fd fd;
    bool sent = false;
  };
  std::vector<Conn> conns(static_cast<size_t>(count));
  int failed = 0, closed = 0, reopened = 0;
  auto open = [&](Conn& c) {
    c.sent = false;
    c.fd = bench::StartConnect(kAttacker, port);
    if (c.fd) bench::SetAbortive(c.fd.get());
    if (!c.fd) failed++;
  };
  for (auto& c : conns) open(c);
  auto report = [&](const char* when) {
    int sent = 0, connecting = 0;
    for (const auto& c : conns) (c.sent ? sent : connecting) += c.fd ? 1 : 0;
    std::printf("%s held=%d connecting=%d closed=%d reopened=%d failed=%d\n", when, sent,
                connecting, closed, reopened, failed);
    std::fflush(stdout);
  };
  const auto openEnd = Clock::now() + std::chrono::seconds(openSeconds);
  const auto end = openEnd + std::chrono::seconds(holdSeconds);
  bool reported = false;
  std::vector<pollfd> pfds;
  std::vector<Conn*> of;
  while (Clock::now() < end) {
    if (!reported && Clock::now() >= openEnd) {
      report("opened");
      reported = true;
    }
    pfds.clear();
    of.clear();
    for (auto& c : conns) {
      if (!c.fd) continue;
      pfds.push_back({c.fd.get(), static_cast<short>(c.sent ? POLLIN | POLLRDHUP : POLLOUT), 0});
      of.push_back(&c);
    }
    if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < pfds.size(); k++) {
      if (!pfds[k].revents) continue;
      Conn& c = *of[k];
      if (!c.sent) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0 && (pfds[k].revents & POLLOUT) &&
            ::send(c.fd.get(), partial.data(), partial.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(partial.size())) {
          c.sent = true;
          continue;
        }
        failed++;
      } else {
        closed++;  // the relay answered or closed: either way it let go
      }
      c.fd.reset();
      if (reopened < count) {
        reopened++;
        open(c);
      }
    }
  }
  report("end");
  return 0;
}

// ---- the processes under test ----

std::string selfPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) bench::Die("cannot read /proc/self/exe: " + ec.message());
  return p.string();
}

// The children alive now. bench::Die exits without unwinding the stack, so
// the destructors that would stop them never run: an exit handler kills
// them instead. A child leaves the list before its destructor reaps it, so
// the handler never signals a process id that may have been reused.
std::mutex gChildrenMu;
std::vector<int> gChildren;

void killChildren() {
  std::lock_guard lk(gChildrenMu);
  for (int pid : gChildren) ::kill(pid, SIGKILL);
}

struct Forget {
  void operator()(Child* c) const {
    {
      std::lock_guard lk(gChildrenMu);
      std::erase(gChildren, c->pid());
    }
    delete c;
  }
};
using ChildPtr = std::unique_ptr<Child, Forget>;

ChildPtr spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  ChildPtr c;
  try {
    c.reset(new Child(argv, env));
  } catch (const std::exception& e) {
    bench::Die("cannot start " + argv[0] + ": " + e.what());
  }
  std::lock_guard lk(gChildrenMu);
  gChildren.push_back(c->pid());
  return c;
}

// Stops a child with SIGTERM, then SIGKILL after 10 s.
void stop(Child& c) {
  c.Signal(SIGTERM);
  if (!c.Wait(10s)) {
    c.Signal(SIGKILL);
    c.Wait(5s);
  }
}

// One kavio-relay on 127.0.0.1 at a free port, with its own data folder and
// the relay's default limits; files > 0: under `ulimit -n files`, set by the
// shell that then becomes the relay.
class RelayProcess {
 public:
  explicit RelayProcess(rlim_t files) {
    std::string bin = bench::BuildProgram("kavio-relay", "KAVIO_RELAY_BIN");
    port_ = pelora::testsupport::FreePort();
    std::vector<std::string> argv{bin, "-listen", "127.0.0.1:" + std::to_string(port_), "-data-dir",
                                  data_.path()};
    if (files > 0) {
      argv.insert(argv.begin(), {"/bin/sh", "-c",
                                 "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\""});
    }
    child_ = spawn(argv);
    if (!child_->WaitLine("listening on http://127.0.0.1:" + std::to_string(port_), 10s)) {
      bench::Die("kavio-relay did not start on port " + std::to_string(port_) + ":\n" +
                 child_->Output());
    }
  }
  ~RelayProcess() { stop(*child_); }
  int port() const { return port_; }
  int pid() const { return child_->pid(); }
  const std::string& dataDir() const { return data_.path(); }
  std::string Output() { return child_->Output(); }

 private:
  bench::TempDir data_;
  int port_ = 0;
  ChildPtr child_;
};

// The witness's local service: this program in --page-server mode.
class PageServer {
 public:
  PageServer() : child_(spawn({selfPath(), "--page-server"})) {
    auto line = child_->WaitLine("page server on port ", 10s);
    if (!line || (port_ = std::atoi(line->c_str() + line->find("port ") + 5)) <= 0) {
      bench::Die("the page server did not start:\n" + child_->Output());
    }
  }
  int port() const { return port_; }

 private:
  ChildPtr child_;
  int port_ = 0;
};

// The real kavio-client holding a free tunnel to the page server; its
// direct-access probes point at loopback, so it sends nothing elsewhere.
class TunnelClient {
 public:
  TunnelClient(int relayPort, int localPort, RelayProcess& relay) {
    std::string bin = bench::BuildProgram("kavio-client", "KAVIO_CLIENT_BIN");
    child_ = spawn({bin, "-s", "127.0.0.1:" + std::to_string(relayPort), "-p",
                    std::to_string(localPort), "-host", "127.0.0.1"},
                   {"HOME=" + home_.path(), "KAVIO_SERVER", "KAVIO_P2P_IPV4_PROBE=127.0.0.1:9",
                    "KAVIO_P2P_IPV6_PROBE=[::1]:9", "KAVIO_P2P_IPV6_TEST=[::1]:9",
                    "KAVIO_SSDP_ADDR=127.0.0.1:9"});
    const std::string marker = "[OK] Proxy URL: ";
    auto line = child_->WaitLine(marker, 15s);
    if (!line) {
      bench::Die("kavio-client never connected:\n" + child_->Output() + "relay:\n" +
                 relay.Output());
    }
    std::string url = line->substr(line->find(marker) + marker.size());
    while (!url.empty() &&
           (url.back() == '/' || std::isspace(static_cast<unsigned char>(url.back())))) {
      url.pop_back();
    }
    code_ = url.substr(url.rfind('/') + 1);
    if (code_.empty() || url.find("://") == std::string::npos) {
      bench::Die("kavio-client printed no usable URL: " + *line);
    }
  }
  ~TunnelClient() { stop(*child_); }
  const std::string& code() const { return code_; }
  int pid() const { return child_->pid(); }

 private:
  bench::TempDir home_;
  ChildPtr child_;
  std::string code_;
};

struct WitnessFigures {
  int ok = 0, failed = 0;
  double p50 = 0, p99 = 0, max = 0;
};

// Fetches the page through the relay every 200 ms, each time on a new
// connection from 127.0.0.2. The fetches keep their schedule while earlier
// ones hang (up to kWorkers at once), so a stalled relay shows as failures
// at the usual rate rather than as fewer fetches.
class Witness {
 public:
  Witness(int relayPort, std::string code) : port_(relayPort), code_(std::move(code)) {}
  ~Witness() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  // One fetch: its time in ms, nullopt when it failed.
  std::optional<double> Fetch() const {
    auto t0 = Clock::now();
    bench::Fd fd = bench::ConnectFrom(kWitnessSource, port_, kFetchLimit, kFetchLimit);
    if (!fd) return std::nullopt;
    std::string req = "GET /" + code_ + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\n\r\n";
    if (!bench::SendAll(fd.get(), req)) return std::nullopt;
    Reader r(fd.get());
    auto head = r.Head();
    long len = head ? contentLength(*head) : -1;
    std::string body;
    if (!head || statusOf(*head) != 200 || len <= 0 || len > 1 << 20 ||
        !r.Exact(static_cast<size_t>(len), body) || body.find(kPageMarker) == std::string::npos) {
      return std::nullopt;
    }
    auto took = Clock::now() - t0;
    if (took > kFetchLimit) return std::nullopt;
    return msOf(took);
  }
  void Start() {
    t0_ = Clock::now();
    for (int i = 0; i < kWorkers; i++) workers_.emplace_back([this] { work(); });
  }
  // Figures count the fetches due from here.
  void Begin() {
    std::lock_guard lk(mu_);
    since_ = Clock::now();
    times_.clear();
    failed_ = 0;
  }
  WitnessFigures Figures() {
    std::lock_guard lk(mu_);
    return {static_cast<int>(times_.size()), failed_, percentile(times_, 0.5),
            percentile(times_, 0.99), percentile(times_, 1.0)};
  }

 private:
  static constexpr int kWorkers = 48;
  // 15 minutes of fetches at most; the stage ends them sooner.
  static constexpr int kMaxFetches = 4500;
  void work() {
    for (int k = next_++; k < kMaxFetches; k = next_++) {
      const auto due = t0_ + k * kWitnessPeriod;
      {
        std::unique_lock lk(mu_);
        if (cv_.wait_until(lk, due, [&] { return stopping_; })) return;
      }
      auto t = Fetch();
      std::lock_guard lk(mu_);
      if (due < since_) continue;
      if (t) {
        times_.push_back(*t);
      } else {
        failed_++;
      }
    }
  }
  const int port_;
  const std::string code_;
  Clock::time_point t0_, since_;
  std::atomic<int> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<double> times_;
  int failed_ = 0;
  std::vector<std::thread> workers_;
};

// A relay for one attack, with the witness beside it: kavio-client's tunnel
// up, the page fetched through it once, the witness's loop running.
struct Stage {
  explicit Stage(rlim_t files = 0)
      : relay(files),
        fresh(settled(relay.pid())),
        client(relay.port(), page.port(), relay),
        witness(relay.port(), client.code()) {
    if (!pelora::testsupport::Eventually([&] { return witness.Fetch().has_value(); }, 10s)) {
      bench::Die("the witness's page never came through the tunnel " + client.code() +
                 ":\nrelay:\n" + relay.Output());
    }
    witness.Start();
    Remeasure();
  }
  // The relay's idle figures, after a second to settle.
  void Remeasure() {
    idle = settled(relay.pid());
    idleFds = fdCount(relay.pid());
  }
  static bench::Memory settled(int pid) {
    std::this_thread::sleep_for(1s);
    return bench::ReadMemory(pid);
  }
  RelayProcess relay;
  PageServer page;
  bench::Memory fresh;  // just started, before kavio-client
  TunnelClient client;
  Witness witness;
  bench::Memory idle;
  int idleFds = 0;
};

// The relay's figures while an attack runs: sampled peaks, then printed.
struct Peaks {
  explicit Peaks(Stage& s) : st(s), rssKiB(s.idle.rssKiB), fds(s.idleFds) { st.witness.Begin(); }
  void Sample() {
    rssKiB = std::max(rssKiB, bench::ReadMemory(st.relay.pid()).rssKiB);
    fds = std::max(fds, fdCount(st.relay.pid()));
  }
  // Samples every 50 ms until done() or the limit.
  void SampleWhile(const std::function<bool()>& running, Clock::duration limit) {
    for (auto end = Clock::now() + limit; running() && Clock::now() < end;) {
      Sample();
      std::this_thread::sleep_for(50ms);
    }
  }
  void Print(const char* memoryTarget, const char* fdTarget) {
    auto now = bench::ReadMemory(st.relay.pid());
    long hwm = std::max(now.hwmKiB, rssKiB);
    std::printf("  relay memory: idle %.1f MB, peak %.1f MB (VmHWM), %.1f MB now\n",
                mb(st.idle.rssKiB), mb(hwm), mb(now.rssKiB));
    std::printf("  => relay peak RSS above idle: %.1f MB (target: %s)\n", mb(hwm - st.idle.rssKiB),
                memoryTarget);
    std::printf("  => relay descriptors: %d idle, peak %d, %d now (target: %s)\n", st.idleFds, fds,
                fdCount(st.relay.pid()), fdTarget);
  }
  Stage& st;
  long rssKiB;
  int fds;
};

void printWitness(const WitnessFigures& w, const char* target) {
  std::printf(
      "  => witness (%s, page through kavio-client's tunnel): %d fetched, p50 %.1f ms, p99 %.1f "
      "ms, max %.1f ms; %d failed (target: %s)\n",
      kWitnessSource.c_str(), w.ok, w.p50, w.p99, w.max, w.failed, target);
}

// ---- idle half-sent connections ----

// One attacker's "<when> held=..." line.
struct Held {
  int held = 0, connecting = 0, closed = 0, reopened = 0, failed = 0;
  void Add(const Held& o) {
    held += o.held;
    connecting += o.connecting;
    closed += o.closed;
    reopened += o.reopened;
    failed += o.failed;
  }
};

std::optional<Held> attackerReport(Child& c, const std::string& when) {
  for (const auto& l : c.Lines()) {
    Held h;
    if (l.rfind(when + " held=", 0) == 0 &&
        std::sscanf(l.c_str() + when.size(),
                    " held=%d connecting=%d closed=%d reopened=%d failed=%d", &h.held,
                    &h.connecting, &h.closed, &h.reopened, &h.failed) == 5) {
      return h;
    }
  }
  return std::nullopt;
}

void idleConnections(rlim_t files) {
  constexpr int kProcs = 4, kEach = 5000, kOpenSeconds = 10, kHoldSeconds = 15;
  std::printf(
      "\n[idle-%llu] %d idle half-sent connections (%d processes x %d) opened within %d s, held "
      "%d s more; relay under ulimit -n %llu\n",
      static_cast<unsigned long long>(files), kProcs * kEach, kProcs, kEach, kOpenSeconds,
      kHoldSeconds, static_cast<unsigned long long>(files));
  std::printf("  addresses: attackers %s, witness %s, kavio-client 127.0.0.1\n", kAttacker.c_str(),
              kWitnessSource.c_str());
  Stage st(files);
  std::printf("  relay: %s\n", openFilesLimit(st.relay.pid()).c_str());
  Peaks peaks(st);
  std::vector<ChildPtr> attackers;
  for (int i = 0; i < kProcs; i++) {
    attackers.push_back(
        spawn({selfPath(), "--hold-idle", std::to_string(st.relay.port()), std::to_string(kEach),
               std::to_string(kOpenSeconds), std::to_string(kHoldSeconds)}));
  }
  auto t0 = Clock::now();
  peaks.SampleWhile(
      [&] {
        return std::any_of(attackers.begin(), attackers.end(),
                           [](auto& a) { return !a->WaitLine("end held=", 0ms); });
      },
      std::chrono::seconds(kOpenSeconds + kHoldSeconds + 20));
  WitnessFigures w = st.witness.Figures();
  double took = seconds(Clock::now() - t0);
  Held opened, end;
  for (auto& a : attackers) {
    auto o = attackerReport(*a, "opened");
    auto e = attackerReport(*a, "end");
    if (!o || !e) bench::Die("an attacker process gave no report:\n" + a->Output());
    opened.Add(*o);
    end.Add(*e);
  }
  std::printf(
      "  attackers after %d s: %d connected and sent their half request, %d still connecting, "
      "%d failed\n",
      kOpenSeconds, opened.held, opened.connecting, opened.failed);
  std::printf(
      "  attackers at the end (%.1f s): %d held, %d still connecting; %d closed by the relay, "
      "%d opened again\n",
      took, end.held, end.connecting, end.closed, end.reopened);
  peaks.Print("none set; shown for scale",
              files <= 1024 ? "within its limit of 1,024" : "none set; shown for scale");
  printWitness(w, "p99 under 100 ms, no failure");
}

// ---- large bodies to a tunnel that never reads ----

struct Upload {
  bench::Fd fd;
  bool healthy = false;
  std::string head;
  size_t sent = 0;
  enum State { kConnecting, kSending, kReading, kDone } state = kConnecting;
  std::string in;
  int status = 0;  // of the answer; 0: closed without one
  Clock::time_point done;
};

void finish(Upload& u, int status) {
  u.status = status;
  u.state = Upload::kDone;
  u.done = Clock::now();
  u.fd.reset();
}

// One turn of an upload whose socket is ready.
void step(Upload& u, const std::string& body) {
  int fd = u.fd.get();
  if (u.state == Upload::kConnecting) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return finish(u, 0);
    u.state = Upload::kSending;
  }
  if (u.state == Upload::kSending) {
    const size_t total = u.head.size() + body.size();
    bool broken = false;
    for (int i = 0; i < 16 && u.sent < total; i++) {
      bool inHead = u.sent < u.head.size();
      const std::string& part = inHead ? u.head : body;
      size_t off = inHead ? u.sent : u.sent - u.head.size();
      ssize_t w = ::send(fd, part.data() + off, part.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // A relay that answered early and closed: its answer may be waiting.
      if (w <= 0) {
        broken = true;
        break;
      }
      u.sent += static_cast<size_t>(w);
    }
    if (u.sent < total && !broken) return;
    u.state = Upload::kReading;
    return;
  }
  char b[4096];
  ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return finish(u, 0);
  u.in.append(b, static_cast<size_t>(n));
  if (u.in.find("\r\n\r\n") != std::string::npos || u.in.size() > 64 * 1024) {
    finish(u, statusOf(u.in));
  }
}

// Drives every upload at once on this thread until each has the status line
// of its answer or the limit passes; tick runs between polls.
void runUploads(std::vector<Upload>& ups, const std::string& body, Clock::duration limit,
                const std::function<void()>& tick) {
  std::vector<pollfd> pfds;
  std::vector<Upload*> of;
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    pfds.clear();
    of.clear();
    for (auto& u : ups) {
      if (u.state == Upload::kDone) continue;
      pfds.push_back(
          {u.fd.get(), static_cast<short>(u.state == Upload::kReading ? POLLIN : POLLOUT), 0});
      of.push_back(&u);
    }
    if (pfds.empty()) return;
    tick();
    if (::poll(pfds.data(), pfds.size(), 20) <= 0) continue;
    for (size_t k = 0; k < pfds.size(); k++) {
      if (pfds[k].revents) step(*of[k], body);
    }
  }
}

std::string answers(const std::vector<Upload>& ups, bool healthy, Clock::time_point t0) {
  std::map<int, int> by;  // status -> count; -1: none yet
  std::vector<double> when;
  for (const auto& u : ups) {
    if (u.healthy != healthy) continue;
    by[u.state == Upload::kDone ? u.status : -1]++;
    if (u.state == Upload::kDone && u.status == 200) when.push_back(seconds(u.done - t0));
  }
  std::string s;
  for (auto [status, n] : by) {
    s += " " + std::to_string(n) + "x " +
         (status < 0    ? "no answer yet"
          : status == 0 ? "closed unanswered"
                        : std::to_string(status));
  }
  if (!when.empty()) {
    char b[96];
    std::snprintf(b, sizeof b, " (200s: median %.1f s, last %.1f s after the start)",
                  percentile(when, 0.5), percentile(when, 1.0));
    s += b;
  }
  return s;
}

void bodies() {
  constexpr int kStalled = 600, kHealthy = 300;
  constexpr size_t kBody = 2u << 20;
  constexpr auto kLimit = 40s, kAfter = 60s, kPongEvery = 20s;
  std::printf(
      "\n[bodies] %d POSTs of %zu MiB to a free tunnel whose client never reads, %d to the "
      "witness's healthy tunnel, all at once for at most %lld s\n",
      kStalled, kBody >> 20, kHealthy, static_cast<long long>(kLimit.count()));
  std::printf(
      "  addresses: POSTs and the never-reading tunnel %s, witness %s, kavio-client "
      "127.0.0.1\n",
      kAttacker.c_str(), kWitnessSource.c_str());
  Stage st;
  const int port = st.relay.port();
  bench::Fd stalled = bench::ConnectFrom(kAttacker, port, 3s, 5s, 64 * 1024);
  Handshake h = stalled ? freeTunnel(stalled.get(), port, "stalled-" + randomHex(16)) : Handshake{};
  if (h.code.empty()) {
    bench::Die("the never-reading tunnel got no `connected` (HTTP status " +
               std::to_string(h.status) + ")");
  }
  std::string pong;
  wire::Encode(pong, wire::Pong{});
  const std::string pongFrame = clientTextFrame(pong);
  auto lastPong = Clock::now();
  // It writes (so the relay keeps it past its silence limit) but never reads.
  auto keepStalled = [&] {
    if (Clock::now() - lastPong < kPongEvery) return;
    (void)::send(stalled.get(), pongFrame.data(), pongFrame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    lastPong = Clock::now();
  };
  st.Remeasure();  // the never-reading tunnel counts as idle
  Peaks peaks(st);
  const std::string body(kBody, 'b');
  std::vector<Upload> ups(kStalled + kHealthy);
  for (size_t i = 0; i < ups.size(); i++) {
    Upload& u = ups[i];
    u.healthy = i % 3 == 2;  // 2 stalled : 1 healthy, interleaved
    u.head =
        "POST /" + (u.healthy ? st.client.code() : h.code) +
        "/upload HTTP/1.1\r\nHost: " + "127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(kBody) +
        "\r\n\r\n";
    u.fd = bench::StartConnect(kAttacker, port);
    if (!u.fd) bench::Die("cannot open upload connection " + std::to_string(i));
    bench::SetAbortive(u.fd.get());
  }
  auto t0 = Clock::now();
  runUploads(ups, body, kLimit, [&] {
    peaks.Sample();
    keepStalled();
  });
  peaks.Sample();
  WitnessFigures w = st.witness.Figures();
  std::printf("  answers to the never-reading tunnel's POSTs:%s\n",
              answers(ups, false, t0).c_str());
  std::printf("  answers to the healthy tunnel's POSTs:%s\n", answers(ups, true, t0).c_str());
  peaks.Print("under 128 MB", "none set; shown for scale");
  printWitness(w, "none set; shown for scale");
  ups.clear();  // the visitors leave
  auto left = Clock::now();
  while (Clock::now() - left < kAfter) {
    keepStalled();
    std::this_thread::sleep_for(500ms);
  }
  auto later = bench::ReadMemory(st.relay.pid());
  std::printf(
      "  => relay VmRSS a minute after the visitors left: %.1f MB, %.1f MB above idle (target: "
      "within 32 MB of idle); descriptors %d\n",
      mb(later.rssKiB), mb(later.rssKiB - st.idle.rssKiB), fdCount(st.relay.pid()));
}

// ---- a flood of free-tunnel handshakes ----

// One handshake for a new free tunnel from src, closed once answered.
Handshake oneHandshake(const std::string& src, int port, const std::string& idPrefix) {
  bench::Fd fd = bench::ConnectFrom(src, port, 3s, 3s);
  if (!fd) return {};
  bench::SetAbortive(fd.get());
  return freeTunnel(fd.get(), port, idPrefix + randomHex(16));
}

// Handshakes number i = 0 .. n-1, each at start + i * spacing (none after
// start + limit), from source(i), on `threads` threads; returns them
// running.
std::vector<std::thread> handshakes(int port, int n, int threads, Clock::time_point start,
                                    std::chrono::milliseconds spacing,
                                    std::chrono::milliseconds limit,
                                    std::function<std::string(int)> source, Outcomes& out,
                                    std::atomic<int>& running) {
  auto next = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> all;
  running += threads;
  for (int t = 0; t < threads; t++) {
    all.emplace_back([=, &out, &running] {
      for (int i = (*next)++; i < n && i * spacing < limit; i = (*next)++) {
        std::this_thread::sleep_until(start + i * spacing);
        auto t0 = Clock::now();
        Handshake h = oneHandshake(source(i), port, "bench-");
        out.Add(h, msOf(Clock::now() - t0));
      }
      running--;
    });
  }
  return all;
}

void freeTunnels() {
  constexpr int kFlood = 20000, kProbes = 200, kProbeFirst = 10;
  constexpr std::chrono::milliseconds kSpacing = 1ms, kProbeSpacing = 100ms, kLimit = 40s;
  std::printf(
      "\n[free-tunnels] %d free-tunnel handshakes (a new random client_id each, closed once "
      "answered) paced at 1,000/s by 16 threads, at most %lld s\n",
      kFlood, static_cast<long long>(kLimit.count() / 1000));
  std::printf(
      "  addresses: flood %s, other-address handshakes %s .. %s (one each), witness %s, "
      "kavio-client 127.0.0.1\n",
      kAttacker.c_str(), loopback(kProbeFirst).c_str(), loopback(kProbeFirst + kProbes - 1).c_str(),
      kWitnessSource.c_str());
  Stage st;
  const int port = st.relay.port();
  const long db0 = dbBytes(st.relay.dataDir());
  Peaks peaks(st);
  Outcomes flood, probes;
  std::atomic<int> floodRunning{0}, probesRunning{0};
  const auto t0 = Clock::now();
  auto threads = handshakes(
      port, kFlood, 16, t0, kSpacing, kLimit, [](int) { return kAttacker; }, flood, floodRunning);
  auto probeThread = handshakes(
      port, kProbes, 1, t0, kProbeSpacing, kLimit, [](int k) { return loopback(kProbeFirst + k); },
      probes, probesRunning);
  threads.insert(threads.end(), std::make_move_iterator(probeThread.begin()),
                 std::make_move_iterator(probeThread.end()));
  peaks.SampleWhile([&] { return floodRunning > 0; }, kLimit + 15s);
  const double floodSeconds = seconds(Clock::now() - t0);
  peaks.SampleWhile([&] { return probesRunning > 0; }, 15s);
  for (auto& t : threads) t.join();
  WitnessFigures w = st.witness.Figures();
  std::this_thread::sleep_for(1s);
  const long db1 = dbBytes(st.relay.dataDir());
  // The relay's store housekeeping runs every 5 s.
  std::this_thread::sleep_for(5s);
  const long db2 = dbBytes(st.relay.dataDir());
  const int asked = flood.Total();
  std::printf(
      "  flood: %d handshakes in %.1f s (%.0f/s): %d connected, refused:%s, %d unanswered "
      "(3 s each)\n",
      asked, floodSeconds, asked / floodSeconds, flood.connected.load(), flood.Refusals().c_str(),
      flood.unanswered.load());
  std::printf("  database: %.3f MB before, %.3f MB 1 s after the flood, %.3f MB 6 s after\n",
              static_cast<double>(db0) / 1e6, static_cast<double>(db1) / 1e6,
              static_cast<double>(db2) / 1e6);
  std::printf("  => database growth: %.3f MB (target: under 1 MB)\n",
              static_cast<double>(std::max(db1, db2) - db0) / 1e6);
  std::printf(
      "  => other-address handshakes: %d of %d connected, p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
      "refused:%s, %d unanswered (target: p99 under 50 ms)\n",
      probes.connected.load(), kProbes, probes.Percentile(0.5), probes.Percentile(0.99),
      probes.Percentile(1.0), probes.Refusals().c_str(), probes.unanswered.load());
  peaks.Print("none set; shown for scale", "none set; shown for scale");
  printWitness(w, "none set; shown for scale");
}

// ---- idle free tunnels ----

void idleTunnels() {
  constexpr int kTunnels = 1000, kThreads = 8, kFirst = 10, kLast = 250;
  constexpr auto kLimit = 20s;
  std::printf("\n[idle-tunnels] %d idle free tunnels: the relay's idle RSS and cost per tunnel\n",
              kTunnels);
  std::printf("  addresses: tunnels %s .. %s (in turn), witness %s, kavio-client 127.0.0.1\n",
              loopback(kFirst).c_str(), loopback(kLast).c_str(), kWitnessSource.c_str());
  Stage st;
  const int port = st.relay.port();
  Peaks peaks(st);
  Outcomes out;
  std::mutex mu;
  std::vector<bench::Fd> held;
  std::atomic<int> next{0}, running{kThreads};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = next++; i < kTunnels && Clock::now() - t0 < kLimit; i = next++) {
        bench::Fd fd =
            bench::ConnectFrom(loopback(kFirst + i % (kLast - kFirst + 1)), port, 3s, 3s);
        Handshake h;
        if (fd) {
          bench::SetAbortive(fd.get());
          h = freeTunnel(fd.get(), port, "idle-" + randomHex(16));
        }
        out.Add(h);
        if (!h.code.empty()) {
          std::lock_guard lk(mu);
          held.push_back(std::move(fd));
        }
      }
      running--;
    });
  }
  peaks.SampleWhile([&] { return running > 0; }, kLimit + 10s);
  for (auto& t : threads) t.join();
  const double openSeconds = seconds(Clock::now() - t0);
  // Two seconds for the relay's memory to settle, sampled all along.
  peaks.SampleWhile([] { return true; }, 2s);
  const auto with = bench::ReadMemory(st.relay.pid());
  const int fds = fdCount(st.relay.pid());
  const int n = out.connected;
  WitnessFigures w = st.witness.Figures();
  std::printf(
      "  => relay idle RSS: %.1f MB just started, %.1f MB with the witness's tunnel "
      "(yardstick: 13.5 MB)\n",
      mb(st.fresh.rssKiB), mb(st.idle.rssKiB));
  std::printf("  tunnels: %d connected in %.1f s, refused:%s, %d unanswered\n", n, openSeconds,
              out.Refusals().c_str(), out.unanswered.load());
  if (n == 0) bench::Die("no idle tunnel connected: nothing to measure");
  std::printf("  => relay RSS with them: %.1f MB: %.1f KiB per idle tunnel (yardstick: 25 KiB)\n",
              mb(with.rssKiB),
              static_cast<double>(with.rssKiB - st.idle.rssKiB) / static_cast<double>(n));
  std::printf("  relay descriptors: %d before, %d with them (%.2f per tunnel)\n", st.idleFds, fds,
              static_cast<double>(fds - st.idleFds) / static_cast<double>(n));
  peaks.Print("none set; shown for scale", "none set; shown for scale");
  printWitness(w, "none set; shown for scale");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  std::atexit(killChildren);
  if (argc == 2 && std::string(argv[1]) == "--page-server") return pageServerMode();
  if (argc == 6 && std::string(argv[1]) == "--hold-idle") {
    int port = std::atoi(argv[2]), count = std::atoi(argv[3]);
    int open = std::atoi(argv[4]), hold = std::atoi(argv[5]);
    if (port <= 0 || count < 1 || count > 20000 || open < 1 || open > 60 || hold < 0 ||
        hold > 120) {
      bench::Die("usage: relay_hostile --hold-idle PORT COUNT OPEN_SECONDS HOLD_SECONDS");
    }
    return holdIdleMode(port, count, open, hold);
  }

  const std::vector<std::pair<std::string, void (*)()>> attacks = {
      {"idle-1024", [] { idleConnections(1024); }},
      {"idle-20000", [] { idleConnections(20000); }},
      {"bodies", bodies},
      {"free-tunnels", freeTunnels},
      {"idle-tunnels", idleTunnels}};
  std::vector<std::string> chosen(argv + 1, argv + argc);
  for (const auto& c : chosen) {
    if (std::none_of(attacks.begin(), attacks.end(), [&](auto& a) { return a.first == c; })) {
      bench::Die("unknown attack " + c +
                 " (idle-1024 idle-20000 bodies free-tunnels idle-tunnels)");
    }
  }
  // Find both programs before the first attack, so a missing build fails at once.
  bench::BuildProgram("kavio-relay", "KAVIO_RELAY_BIN");
  bench::BuildProgram("kavio-client", "KAVIO_CLIENT_BIN");
  // This process holds the witness, the uploads and the handshake floods;
  // the idle attackers, its children, need 5,000 each.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::printf(
      "relay_hostile: attacks on kavio-relay beside a witness (kavio-client's tunnel, the page "
      "fetched every %lld ms); this process may open %llu files\n",
      static_cast<long long>(kWitnessPeriod.count()),
      static_cast<unsigned long long>(lim.rlim_cur));
  auto t0 = Clock::now();
  for (const auto& [name, run] : attacks) {
    if (chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end()) run();
  }
  std::printf("\nall done in %.0f s\n", seconds(Clock::now() - t0));
  return 0;
}
