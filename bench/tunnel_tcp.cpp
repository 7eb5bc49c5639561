// TCP streams through the tunnel against the same service reached directly,
// in one run: a TCP service in this process on loopback, reached
//   - direct: a plain loopback connection;
//   - kavio: through kavio-relay's plain TCP entry ("KAVIO/1 <label> <port>",
//     as `kavio-client tcp-proxy` sends it) and kavio-client holding a
//     registered subdomain with the service on its --tcp-ports; both offer
//     the flow-control extension, so it is on;
//   - ssh -R: when OpenSSH's sshd is installed, through a private sshd on
//     loopback (own host key, key-only login, own config in a temporary
//     folder) and `ssh -R`;
//   - 2 hops: through two plain forwarding processes in a row (this program
//     with --hop): no framing and no protocol, a blocking copy each way.
//     Not a product: the floor that any tunnel of a client and a relay pays
//     on this machine for its two extra processes, to read kavio against.
// Measured on each path, the paths taken in turns:
//   - bulk: BYTES (default 10^9) from the service to the visitor, then as
//     many from the visitor to the service; every byte is checked against
//     the pattern sent; MB/s (10^6 bytes);
//   - ping-pong: one byte there and back on one stream, back to back, for
//     2 s (at most 20000 rounds): the round trip's median and p99;
//   - 8 streams at once: one bulk stream (BYTES/4 from the service) and 7
//     interactive ones, each sending one byte every 10 ms and timing its
//     echo while the bulk stream runs: the bulk MB/s and the interactive
//     round trips' median and p99;
// and, after all of it, kavio-client's and kavio-relay's peak resident
// memory (VmHWM) and the CPU time each spent per GB of the bulk transfers.
// Targets (kavio, ratios to direct in the same run): bulk >= 0.5,
// ping-pong round trip within 3x, interactive round trip (p99) under 5 ms
// beside the bulk stream, each program under 64 MiB.
//
//   tunnel_tcp [bytes]
//
// Programs: kavio-relay and kavio-client in PELORA_BIN_DIR (default
// build/bin; scripts/build kavio-relay kavio-client bench_tunnel_tcp);
// OpenSSH (sshd, ssh, ssh-keygen) when present. Every socket wait gives up
// after 30 s and every transfer after 300 s; everything the benchmark starts
// is stopped when it ends. The exit status is 1 when a path could not be
// measured (its figures show as "-"), else 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "bench/raw_socket.h"
#include "internal/testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pelora::testsupport::Child;

constexpr auto kTransferLimit = 300s;
constexpr int kSocketLimitSeconds = 30;
constexpr auto kPingTime = 2s;
constexpr int kPingRounds = 20000;
constexpr int kInteractive = 7;
constexpr auto kKeystrokeGap = 10ms;
constexpr size_t kChunk = 256 * 1024;

std::string bin(const std::string& name) {
  const char* d = std::getenv("PELORA_BIN_DIR");
  return std::string(d ? d : "build/bin") + "/" + name;
}

void note(const std::string& s) { std::fprintf(stderr, "tunnel_tcp: %s\n", s.c_str()); }

// What the service sends and expects: random bytes whose length is no power
// of two, repeated, so that a lost, doubled or reordered piece shows.
const std::string& pattern() {
  static const std::string p = [] {
    std::string s((1 << 20) + 7, '\0');
    std::mt19937_64 rng(12);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return p;
}

// Whether data equals the pattern from stream offset `at` on.
bool matches(const char* data, size_t n, uint64_t at) {
  const std::string& p = pattern();
  size_t off = at % p.size();
  while (n > 0) {
    size_t k = std::min(n, p.size() - off);
    if (std::memcmp(data, p.data() + off, k) != 0) return false;
    data += k;
    n -= k;
    off = 0;
  }
  return true;
}

// ---- sockets ----

void limitWaits(int fd) {
  timeval tv{kSocketLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sends n bytes of the pattern from stream offset 0.
bool sendPattern(int fd, uint64_t n, Clock::time_point deadline) {
  const std::string& p = pattern();
  uint64_t at = 0;
  while (at < n) {
    size_t off = at % p.size();
    size_t k = static_cast<size_t>(std::min<uint64_t>({n - at, p.size() - off, kChunk}));
    if (!pelora::bench::SendAll(fd, p.data() + off, k) || Clock::now() > deadline) return false;
    at += k;
  }
  return true;
}

// Receives n bytes and checks them against the pattern.
bool recvPattern(int fd, uint64_t n, Clock::time_point deadline, std::string* why) {
  std::vector<char> buf(kChunk);
  uint64_t at = 0;
  while (at < n) {
    ssize_t k = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(n - at, kChunk)), 0);
    if (k <= 0) {
      *why = fmt::format("the stream ended after {} of {} bytes ({})", at, n,
                         k == 0 ? "closed" : std::strerror(errno));
      return false;
    }
    if (!matches(buf.data(), static_cast<size_t>(k), at)) {
      *why = fmt::format("bytes {}-{} differ from what was sent", at, at + k);
      return false;
    }
    at += static_cast<uint64_t>(k);
    if (Clock::now() > deadline) {
      *why = fmt::format("not done within {} s", kTransferLimit.count());
      return false;
    }
  }
  return true;
}

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  limitWaits(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- the service ----
// One request per connection, named by its first byte:
//   'D' + 8-byte count: sends that many pattern bytes, then waits for the end;
//   'U' + 8-byte count: takes that many, checks them, answers 'K' or 'X';
//   'E': echoes whatever comes until the end.
class Service {
 public:
  Service() {
    listen_ = pelora::testsupport::ListenLoopback(&port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Service() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::lock_guard l(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
  }
  int port = 0;

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      limitWaits(fd);
      std::lock_guard l(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    char op = 0;
    uint64_t n = 0;
    const auto deadline = Clock::now() + kTransferLimit;
    if (pelora::bench::RecvAll(fd, &op, 1)) {
      if ((op == 'D' || op == 'U') &&
          pelora::bench::RecvAll(fd, reinterpret_cast<char*>(&n), sizeof n)) {
        std::string why;
        if (op == 'D') {
          sendPattern(fd, n, deadline);
        } else {
          char verdict = recvPattern(fd, n, deadline, &why) ? 'K' : 'X';
          pelora::bench::SendAll(fd, &verdict, 1);
        }
        char rest[4096];
        while (::recv(fd, rest, sizeof rest, 0) > 0) {
        }
      } else if (op == 'E') {
        char buf[65536];
        ssize_t k;
        while ((k = ::recv(fd, buf, sizeof buf, 0)) > 0) {
          if (!pelora::bench::SendAll(fd, buf, static_cast<size_t>(k))) break;
        }
      }
    }
    std::lock_guard l(mu_);
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    ::close(fd);
  }

  int listen_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// ---- the paths ----

struct Path {
  std::string name;
  int port = 0;           // where the visitor connects
  std::string handshake;  // sent first; "OK\r\n" must come back (kavio)
};

// A connection to the service through the path; -1 (and why) when it fails.
int dial(const Path& p, std::string* why) {
  int fd = dialLoopback(p.port);
  if (fd < 0) {
    *why = fmt::format("connect to 127.0.0.1:{}: {}", p.port, std::strerror(errno));
    return -1;
  }
  if (p.handshake.empty()) return fd;
  std::string line;
  char c;
  bool sent = pelora::bench::SendAll(fd, p.handshake.data(), p.handshake.size());
  while (sent && line.size() < 64 && !line.ends_with("\r\n") && ::recv(fd, &c, 1, 0) == 1)
    line += c;
  if (line != "OK\r\n") {
    *why = fmt::format("the entry answered {:?}", line);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool request(int fd, char op, uint64_t n) {
  char head[9];
  head[0] = op;
  std::memcpy(head + 1, &n, sizeof n);
  return pelora::bench::SendAll(fd, head, op == 'E' ? 1 : sizeof head);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// MB/s of one transfer from the service; nothing (and why) when it failed.
std::optional<double> bulkDown(const Path& p, uint64_t n) {
  std::string why;
  int fd = dial(p, &why);
  if (fd < 0) {
    note(p.name + " bulk: " + why);
    return std::nullopt;
  }
  auto t0 = Clock::now();
  bool ok = request(fd, 'D', n) && recvPattern(fd, n, t0 + kTransferLimit, &why);
  auto t1 = Clock::now();
  ::close(fd);
  if (!ok) {
    note(fmt::format("{} bulk from the service: {}", p.name, why.empty() ? "request failed" : why));
    return std::nullopt;
  }
  return static_cast<double>(n) / seconds(t1 - t0) / 1e6;
}

// MB/s of one transfer to the service, up to its answer that all came.
std::optional<double> bulkUp(const Path& p, uint64_t n) {
  std::string why;
  int fd = dial(p, &why);
  if (fd < 0) {
    note(p.name + " bulk: " + why);
    return std::nullopt;
  }
  auto t0 = Clock::now();
  char verdict = 0;
  bool ok = request(fd, 'U', n) && sendPattern(fd, n, t0 + kTransferLimit) &&
            pelora::bench::RecvAll(fd, &verdict, 1) && verdict == 'K';
  auto t1 = Clock::now();
  ::close(fd);
  if (!ok) {
    note(fmt::format(
        "{} bulk to the service: {}", p.name,
        verdict == 'X' ? "the service got other bytes than were sent" : "the transfer broke off"));
    return std::nullopt;
  }
  return static_cast<double>(n) / seconds(t1 - t0) / 1e6;
}

// One byte there and back, timed; nothing when the stream broke.
std::optional<double> roundTripMs(int fd) {
  char c = 'k';
  auto t0 = Clock::now();
  if (!pelora::bench::SendAll(fd, &c, 1) || !pelora::bench::RecvAll(fd, &c, 1)) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Spread {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};
std::optional<Spread> spread(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return Spread{at(0.5), at(0.99), v.size()};
}

std::optional<Spread> pingPong(const Path& p) {
  std::string why;
  int fd = dial(p, &why);
  if (fd < 0 || !request(fd, 'E', 0)) {
    note(p.name + " ping-pong: " + (why.empty() ? "request failed" : why));
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  std::vector<double> rtt;
  for (int i = 0; i < 100 && roundTripMs(fd); i++) {  // warm-up
  }
  const auto end = Clock::now() + kPingTime;
  while (Clock::now() < end && rtt.size() < kPingRounds) {
    auto r = roundTripMs(fd);
    if (!r) {
      note(p.name + " ping-pong: the stream broke");
      ::close(fd);
      return std::nullopt;
    }
    rtt.push_back(*r);
  }
  ::close(fd);
  return spread(std::move(rtt));
}

struct Mixed {
  std::optional<double> bulk;
  std::optional<Spread> rtt;
};

// One bulk stream and kInteractive paced ping-pong streams at once.
Mixed mixed(const Path& p, uint64_t n) {
  std::vector<int> fds;
  for (int i = 0; i < kInteractive; i++) {
    std::string why;
    int fd = dial(p, &why);
    if (fd < 0 || !request(fd, 'E', 0)) {
      note(p.name + " 8 streams: " + (why.empty() ? "request failed" : why));
      if (fd >= 0) ::close(fd);
      for (int f : fds) ::close(f);
      return {};
    }
    fds.push_back(fd);
  }
  std::atomic<bool> running{true}, broke{false};
  std::mutex mu;
  std::vector<double> all;
  std::vector<std::thread> typists;
  for (int fd : fds) {
    typists.emplace_back([&, fd] {
      std::vector<double> mine;
      auto next = Clock::now();
      while (running) {
        next += kKeystrokeGap;
        std::this_thread::sleep_until(next);
        auto r = roundTripMs(fd);
        if (!r) {
          broke = true;
          break;
        }
        mine.push_back(*r);
      }
      std::lock_guard l(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  Mixed m;
  m.bulk = bulkDown(p, n);
  running = false;
  for (auto& t : typists) t.join();
  for (int fd : fds) ::close(fd);
  if (broke) {
    note(p.name + " 8 streams: an interactive stream broke");
  } else {
    m.rtt = spread(std::move(all));
  }
  return m;
}

// ---- the programs ----

double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  if (s.empty()) return 0;
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string tok;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> tok; i++) {
    if (i == 14 || i == 15) ticks += std::stol(tok);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<double> hwmMiB(int pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return std::nullopt;
}

bool executable(const char* p) { return ::access(p, X_OK) == 0; }

// Stops a program gently (SIGTERM, then SIGKILL after 5 s).
void stop(std::unique_ptr<Child>& c) {
  if (!c) return;
  c->Signal(SIGTERM);
  c->Wait(5s);
  c.reset();
}

// kavio-relay with a plain TCP entry, and kavio-client holding the
// registered subdomain "bench" with the service on its TCP ports.
struct Kavio {
  std::unique_ptr<Child> relay, client;
  Path path;
  std::string problem;

  Kavio(const std::string& dir, int servicePort) {
    fs::create_directories(dir + "/data");
    fs::create_directories(dir + "/home");
    Child agent({bin("kavio-relay"), "-data-dir", dir + "/data", "agent", "add", "bench"});
    std::string agentToken;
    if (agent.Wait(15s) == 0) {
      for (const auto& l : agent.Lines()) {
        if (l.starts_with("kva_")) agentToken = l;
      }
    }
    if (agentToken.empty()) {
      problem = "kavio-relay agent add: " + agent.Output();
      return;
    }
    const int port = pelora::testsupport::FreePort();
    relay = std::make_unique<Child>(std::vector<std::string>{
        bin("kavio-relay"), "-listen", "127.0.0.1:" + std::to_string(port), "-data-dir",
        dir + "/data", "-free-host", "relay.test:" + std::to_string(port), "-domain-base",
        "relay.test", "-public-scheme", "http", "-tcp-entry", "127.0.0.1:0"});
    auto entry = relay->WaitLine("TCP entries on ", 15s);
    std::smatch m;
    std::regex ere("127\\.0\\.0\\.1:(\\d+)");
    if (!entry || !std::regex_search(*entry, m, ere)) {
      problem = "kavio-relay did not start: " + relay->Output();
      return;
    }
    const int entryPort = std::stoi(m[1]);
    std::string token;
    try {
      auto reg = pelora::testsupport::HttpDo(
          port, "POST", "/kavio-api/subdomain/register",
          R"({"domain_base":"relay.test","name":"bench"})",
          {{"authorization", "Bearer " + agentToken}, {"content-type", "application/json"}});
      if (reg.status == 200) {
        token = boost::json::parse(reg.body).at("subdomain").at("token").as_string().c_str();
      } else {
        problem = fmt::format("registering the subdomain: {} {}", reg.status, reg.body);
      }
    } catch (const std::exception& e) {
      problem = std::string("registering the subdomain: ") + e.what();
    }
    if (token.empty()) return;
    const std::string home = dir + "/home";
    client = std::make_unique<Child>(
        std::vector<std::string>{bin("kavio-client"), "-s", "127.0.0.1:" + std::to_string(port),
                                 "-k", token, "--tcp-ports", std::to_string(servicePort)},
        std::vector<std::string>{"HOME=" + home, "TMPDIR=" + home, "KORVA_DAEMON"});
    const std::string placed = fmt::format("(subdomain: bench.relay.test:{})", entryPort);
    if (!client->WaitLine(placed, 15s)) {
      problem = "kavio-client did not register its TCP service: " + client->Output();
      return;
    }
    path = {"kavio", entryPort, fmt::format("KAVIO/1 bench {}\r\n", entryPort)};
  }
  ~Kavio() {
    stop(client);
    stop(relay);
  }
};

// A private sshd on loopback and `ssh -R` from a free port to the service.
struct Ssh {
  std::unique_ptr<Child> sshd, ssh;
  Path path;
  std::string problem, version;

  Ssh(const std::string& dir, int servicePort) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    Child keys({"/bin/sh", "-c",
                "ssh-keygen -q -t ed25519 -N '' -f \"$0/host_key\" && "
                "ssh-keygen -q -t ed25519 -N '' -f \"$0/id\" && "
                "cp \"$0/id.pub\" \"$0/authorized_keys\"",
                dir});
    if (keys.Wait(30s) != 0) {
      problem = "ssh-keygen: " + keys.Output();
      return;
    }
    const std::string user = ::getpwuid(::geteuid())->pw_name;
    const int sshdPort = pelora::testsupport::FreePort();
    const int fwdPort = pelora::testsupport::FreePort();
    std::ofstream(dir + "/sshd_config")
        << "ListenAddress 127.0.0.1\nPort " << sshdPort << "\nHostKey " << dir << "/host_key\n"
        << "PidFile none\nAuthorizedKeysFile " << dir << "/authorized_keys\nAllowUsers " << user
        << "\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nUsePAM no\n"
        << "StrictModes no\nAllowTcpForwarding remote\nGatewayPorts no\nX11Forwarding no\n"
        << "PrintMotd no\n";
    std::ifstream hostKey(dir + "/host_key.pub");
    std::string keyType, keyData;
    hostKey >> keyType >> keyData;
    std::ofstream(dir + "/known_hosts")
        << "[127.0.0.1]:" << sshdPort << " " << keyType << " " << keyData << "\n";
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
    if (::geteuid() == 0) {
      // As root sshd wants its privilege-separation folder under /run: a
      // private /run in a mount namespace of its own.
      argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && "
                                 "exec \"$@\"",
                                 "sh"});
    }
    sshd = std::make_unique<Child>(argv);
    if (!sshd->WaitLine("Server listening on 127.0.0.1 port " + std::to_string(sshdPort), 15s)) {
      problem = "sshd did not start: " + sshd->Output();
      return;
    }
    ssh = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/ssh",
                                 "-N",
                                 "-F",
                                 "/dev/null",
                                 "-i",
                                 dir + "/id",
                                 "-p",
                                 std::to_string(sshdPort),
                                 "-o",
                                 "BatchMode=yes",
                                 "-o",
                                 "IdentitiesOnly=yes",
                                 "-o",
                                 "StrictHostKeyChecking=yes",
                                 "-o",
                                 "UserKnownHostsFile=" + dir + "/known_hosts",
                                 "-o",
                                 "ExitOnForwardFailure=yes",
                                 "-o",
                                 "ConnectTimeout=10",
                                 "-R",
                                 fmt::format("127.0.0.1:{}:127.0.0.1:{}", fwdPort, servicePort),
                                 user + "@127.0.0.1"});
    // The forward is up once its port takes connections (the service sees
    // an empty request and closes it).
    const auto deadline = Clock::now() + 15s;
    for (;;) {
      int fd = dialLoopback(fwdPort);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (Clock::now() > deadline || ssh->Wait(0ms)) {
        problem = "ssh -R did not forward: " + ssh->Output() + sshd->Output();
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    Child v({"/usr/bin/ssh", "-V"});
    v.Wait(10s);
    version = v.Output();
    while (!version.empty() && version.back() == '\n') version.pop_back();
    path = {"ssh -R", fwdPort, ""};
  }
  ~Ssh() {
    stop(ssh);
    stop(sshd);
  }
};

// Two plain forwarding processes in a row (this program with --hop): no
// framing, no tunnel protocol, a blocking copy per direction with the same
// 256 KiB buffers. What any tunnel made of a client and a relay pays at
// least on this machine for its two extra processes and sockets: the floor
// the kavio figures are read against.
void copyOneWay(int from, int to) {
  std::vector<char> buf(kChunk);
  ssize_t k;
  while ((k = ::recv(from, buf.data(), buf.size(), 0)) > 0) {
    if (!pelora::bench::SendAll(to, buf.data(), static_cast<size_t>(k))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// `tunnel_tcp --hop PORT`: forwards every connection it accepts to
// 127.0.0.1:PORT until it is stopped.
int hopMain(int target) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  int l = pelora::testsupport::ListenLoopback(&port);
  std::printf("hop listening on %d\n", port);
  std::fflush(stdout);
  for (;;) {
    int in = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    int out = dialLoopback(target);
    if (out < 0) {
      ::close(in);
      continue;
    }
    limitWaits(in);
    std::thread([in, out] {
      std::thread back([in, out] { copyOneWay(out, in); });
      copyOneWay(in, out);
      back.join();
      ::close(in);
      ::close(out);
    }).detach();
  }
}

struct TwoHops {
  std::unique_ptr<Child> near, far;  // visitor -> near -> far -> service
  Path path;
  std::string problem;

  explicit TwoHops(int servicePort) {
    auto start = [&](int target, std::unique_ptr<Child>& c) -> int {
      c = std::make_unique<Child>(std::vector<std::string>{
          fs::read_symlink("/proc/self/exe").string(), "--hop", std::to_string(target)});
      auto line = c->WaitLine("hop listening on ", 10s);
      if (!line) {
        problem = "the forwarder did not start: " + c->Output();
        return 0;
      }
      return std::atoi(line->c_str() + line->find("on ") + 3);
    };
    const int farPort = start(servicePort, far);
    if (farPort == 0) return;
    const int nearPort = start(farPort, near);
    if (nearPort == 0) return;
    path = {"2 hops", nearPort, ""};
  }
  ~TwoHops() {
    stop(near);
    stop(far);
  }
};

// ---- the report ----

std::string fig(std::optional<double> v, const char* f = "{:.1f}") {
  return v ? fmt::format(fmt::runtime(f), *v) : "-";
}

std::optional<double> ratio(std::optional<double> v, std::optional<double> d) {
  if (!v || !d || *d == 0) return std::nullopt;
  return *v / *d;
}

std::string verdict(std::optional<double> v, bool atLeast, double limit) {
  if (!v) return "not measured";
  return (atLeast ? *v >= limit : *v < limit) ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--hop") return hopMain(std::atoi(argv[2]));
  uint64_t bytes = 1'000'000'000;
  if (argc > 1) bytes = std::strtoull(argv[1], nullptr, 10);
  if (argc > 2 || bytes < 1'000'000 || bytes > 100'000'000'000ULL) {
    std::fprintf(stderr, "usage: tunnel_tcp [bytes, 10^6 to 10^11; default 10^9]\n");
    return 2;
  }
  for (const char* p : {"kavio-relay", "kavio-client"}) {
    if (!executable(bin(p).c_str())) {
      std::fprintf(stderr, "tunnel_tcp: %s not found; build it with: scripts/build %s\n",
                   bin(p).c_str(), p);
      return 1;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/pelora-tunnel-tcp-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  int status = 0;
  {
    Service service;
    std::vector<Path> paths = {{"direct", service.port, ""}};
    Kavio kavio(dir + "/kavio", service.port);
    if (kavio.problem.empty()) {
      paths.push_back(kavio.path);
    } else {
      note(kavio.problem);
      status = 1;
    }
    std::optional<Ssh> ssh;
    if (executable("/usr/sbin/sshd") && executable("/usr/bin/ssh") &&
        executable("/usr/bin/ssh-keygen")) {
      ssh.emplace(dir + "/ssh", service.port);
      if (ssh->problem.empty()) {
        paths.push_back(ssh->path);
      } else {
        note(ssh->problem);
        status = 1;
      }
    }

    TwoHops hops(service.port);
    if (hops.problem.empty()) {
      paths.push_back(hops.path);
    } else {
      note(hops.problem);
      status = 1;
    }

    std::map<std::string, std::optional<double>> down, up;
    std::map<std::string, std::optional<Spread>> ping;
    std::map<std::string, Mixed> mix;
    double clientCpu = 0, relayCpu = 0;
    auto kavioCpu = [&] {
      return std::pair{kavio.client ? cpuSeconds(kavio.client->pid()) : 0.0,
                       kavio.relay ? cpuSeconds(kavio.relay->pid()) : 0.0};
    };
    std::string names;
    for (const auto& p : paths) names += (names.empty() ? "" : ", ") + p.name;
    note(fmt::format("bulk: {} bytes each way per path ({})", bytes, names));
    for (const auto& p : paths) {
      auto [c0, r0] = kavioCpu();
      down[p.name] = bulkDown(p, bytes);
      up[p.name] = bulkUp(p, bytes);
      auto [c1, r1] = kavioCpu();
      if (p.name == "kavio") {
        clientCpu = c1 - c0;
        relayCpu = r1 - r0;
      }
    }
    note("ping-pong: one byte there and back, 2 s per path");
    for (const auto& p : paths) ping[p.name] = pingPong(p);
    note(fmt::format("8 streams: {} bytes on one, a byte every {} ms on each of {} others",
                     bytes / 4, kKeystrokeGap.count(), kInteractive));
    for (const auto& p : paths) mix[p.name] = mixed(p, bytes / 4);
    std::optional<double> clientMem, relayMem;
    if (kavio.client) clientMem = hwmMiB(kavio.client->pid());
    if (kavio.relay) relayMem = hwmMiB(kavio.relay->pid());

    std::string sshNote;
    if (ssh && ssh->problem.empty())
      sshNote = "; ssh -R through a private sshd (" + ssh->version + ")";
    std::printf(
        "\ntunnel_tcp: %.0f MB each way; kavio-client -> kavio-relay (plain TCP entry, "
        "flow control) on loopback%s\n",
        static_cast<double>(bytes) / 1e6, sshNote.c_str());
    std::printf("%-34s %10s %10s %7s %10s %7s %10s %7s   %s\n", "", "direct", "kavio", "ratio",
                "ssh -R", "ratio", "2 hops", "ratio", "target (kavio)");
    enum class Target { kNone, kRatioAtLeast, kRatioAtMost, kKavioBelow };
    // One row: the figure per path, their ratios to direct, kavio's target.
    auto row = [&](const char* label, auto figure, const char* f, Target target, double limit) {
      std::map<std::string, std::optional<double>> v;
      for (const auto& p : paths) v[p.name] = figure(p.name);
      auto k = ratio(v["kavio"], v["direct"]);
      auto s = ratio(v["ssh -R"], v["direct"]);
      auto h = ratio(v["2 hops"], v["direct"]);
      std::string goal;
      switch (target) {
        case Target::kNone:
          break;
        case Target::kRatioAtLeast:
          goal = fmt::format("ratio >= {}: {}", limit, verdict(k, true, limit));
          break;
        case Target::kRatioAtMost:
          goal = fmt::format("ratio <= {}: {}", limit, verdict(k, false, limit));
          break;
        case Target::kKavioBelow:
          goal = fmt::format("kavio < {}: {}", limit, verdict(v["kavio"], false, limit));
          break;
      }
      std::printf("%-34s %10s %10s %7s %10s %7s %10s %7s   %s\n", label,
                  fig(v["direct"], f).c_str(), fig(v["kavio"], f).c_str(), fig(k, "{:.2f}").c_str(),
                  fig(v["ssh -R"], f).c_str(), fig(s, "{:.2f}").c_str(),
                  fig(v["2 hops"], f).c_str(), fig(h, "{:.2f}").c_str(), goal.c_str());
    };
    // A quantile of the ping-pong round trips (in us) or of the interactive
    // ones beside the bulk stream (in ms).
    auto pingAt = [&](double Spread::*q) {
      return [&, q](const std::string& n) -> std::optional<double> {
        return ping[n] ? std::optional(ping[n].value().*q * 1000) : std::nullopt;
      };
    };
    auto mixAt = [&](double Spread::*q) {
      return [&, q](const std::string& n) -> std::optional<double> {
        return mix[n].rtt ? std::optional(mix[n].rtt.value().*q) : std::nullopt;
      };
    };
    row(
        "bulk service -> visitor (MB/s)", [&](const std::string& n) { return down[n]; }, "{:.0f}",
        Target::kRatioAtLeast, 0.5);
    row(
        "bulk visitor -> service (MB/s)", [&](const std::string& n) { return up[n]; }, "{:.0f}",
        Target::kRatioAtLeast, 0.5);
    row("ping-pong round trip p50 (us)", pingAt(&Spread::p50), "{:.0f}", Target::kRatioAtMost, 3);
    row("ping-pong round trip p99 (us)", pingAt(&Spread::p99), "{:.0f}", Target::kNone, 0);
    row(
        "8 streams: bulk (MB/s)", [&](const std::string& n) { return mix[n].bulk; }, "{:.0f}",
        Target::kNone, 0);
    row("8 streams: interactive p50 (ms)", mixAt(&Spread::p50), "{:.2f}", Target::kNone, 0);
    row("8 streams: interactive p99 (ms)", mixAt(&Spread::p99), "{:.2f}", Target::kKavioBelow, 5);
    std::printf("%-34s %10s %10s\n", "kavio programs", "client", "relay");
    std::printf("%-34s %10s %10s   each < 64: client %s, relay %s\n", "  peak memory, VmHWM (MiB)",
                fig(clientMem).c_str(), fig(relayMem).c_str(),
                verdict(clientMem, false, 64).c_str(), verdict(relayMem, false, 64).c_str());
    const bool kavioBulk = down["kavio"] && up["kavio"];
    const double gb = 2 * static_cast<double>(bytes) / 1e9;
    std::printf("%-34s %10s %10s\n", "  CPU s per GB of bulk",
                fig(kavioBulk ? std::optional(clientCpu / gb) : std::nullopt, "{:.2f}").c_str(),
                fig(kavioBulk ? std::optional(relayCpu / gb) : std::nullopt, "{:.2f}").c_str());
    for (const auto& p : paths) {
      const auto& m = mix[p.name];
      if (!down[p.name] || !up[p.name] || !ping[p.name] || !m.bulk || !m.rtt) status = 1;
      std::printf("  %s: %zu ping-pong round trips, %zu interactive ones\n", p.name.c_str(),
                  ping[p.name] ? ping[p.name]->n : 0, m.rtt ? m.rtt->n : 0);
    }
  }
  fs::remove_all(dir);
  return status;
}
