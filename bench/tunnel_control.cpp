// Tunnel control benchmark: the real kavio-client against the real
// kavio-relay on loopback.
//   - start-up: from starting kavio-client to its "[OK] Proxy URL" line
//     (fresh HOME each run, so each is a new free tunnel);
//   - reconnect: the relay stops (closing the tunnel with 1001) and starts
//     again on the same port; the client waits its first back-off step
//     (1 s + jitter, printed); reported is the time beyond that wait until
//     the next "[OK] Proxy URL" line;
//   - idle: resident memory and CPU of a connected client over a quiet spell.
//
//   tunnel_control [runs=10] [idle-seconds=20]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testsupport/testsupport.h"

// The process's own environment, which Proc copies because posix_spawn takes the child's
// environment as an explicit list.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The default is relative, so without PELORA_BIN_DIR the benchmark has to be started from the
// directory that holds build/bin.
std::string bin(const std::string& name) {
  const char* d = std::getenv("PELORA_BIN_DIR");
  return std::string(d ? d : "build/bin") + "/" + name;
}

// A child process whose output lines are time-stamped as they arrive.
class Proc {
 public:
  // Takes both lists by value because posix_spawn wants writable char pointers into them. argv[0]
  // is used as a path as it stands, with no search of PATH.
  Proc(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    // Pointers are gathered only once envs is complete, since a growing vector moves its strings.
    // Both arrays end with a null pointer, which is how the child's lists are terminated.
    std::vector<char*> a, ep;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) ep.push_back(s.data());
    ep.push_back(nullptr);
    int p[2];
    // Close-on-exec shuts the original pipe ends in the child, while the duplicates made on 1 and
    // 2 stay open.
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    // Taken before the spawn, so start-up figures include creating the process.
    start = Clock::now();
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), ep.data()) != 0) {
      throw std::runtime_error("spawn " + argv[0]);
    }
    // The write end is closed next in this process too: the reader sees end of file only when no
    // writer is left, and a copy kept here would make the join in ~Proc hang.
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    reader_ = std::thread([this, fd = p[0]] {
      std::string part;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        // One time stamp per read, so lines that arrive in the same chunk share it.
        auto now = Clock::now();
        part.append(buf, static_cast<size_t>(n));
        size_t nl;
        // part carries an unfinished line over to the next read: "[Conn" followed by
        // "ecting]...\n[OK" stores "[Connecting]..." with the second read's time and keeps "[OK".
        while ((nl = part.find('\n')) != std::string::npos) {
          std::lock_guard l(mu_);
          lines_.push_back({now, part.substr(0, nl)});
          part.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
      // Set under the lock and announced, so that a Wait for a line that can no longer come
      // returns at once.
      std::lock_guard l(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // The kill has to come before the join, because the reader runs until the child's end of the
  // pipe closes.
  ~Proc() {
    Stop(SIGKILL);
    reader_.join();
  }
  // The nth (1-based) line containing text: its arrival time and text.
  std::optional<std::pair<Clock::time_point, std::string>> Wait(const std::string& text, int nth,
                                                                std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    std::optional<std::pair<Clock::time_point, std::string>> found;
    // Each wake-up counts again from the first stored line, so lines that came before the call
    // count as well, and nth runs over the whole life of the process. The lock is released while
    // sleeping, which lets the reader add lines.
    cv_.wait_for(l, limit, [&] {
      int seen = 0;
      for (auto& [t, s] : lines_) {
        if (s.find(text) != std::string::npos && ++seen == nth) {
          found = {t, s};
          return true;
        }
      }
      // At end of file the wait stops with found still empty, the same result as a timeout.
      return eof_;
    });
    return found;
  }
  // Returns only after the child has exited, with no time limit. done_ makes a second call
  // harmless: once reaped, the pid may belong to another process.
  void Stop(int sig) {
    if (done_) return;
    ::kill(pid, sig);
    int st;
    ::waitpid(pid, &st, 0);
    done_ = true;
  }
  pid_t pid = -1;
  Clock::time_point start;

 private:
  // Started in the constructor's body, when the members below already exist, and joined in ~Proc
  // before they are destroyed.
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  // eof_ is shared with the reader and guarded by mu_; done_ is touched only by the thread that
  // calls Stop.
  bool eof_ = false, done_ = false;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Returns once the relay reports that it listens, so a client started next finds it there. If it
// throws, r's destructor kills the process.
std::unique_ptr<Proc> startRelay(const std::string& data, int port) {
  auto r = std::make_unique<Proc>(
      std::vector<std::string>{bin("kavio-relay"), "-listen", "127.0.0.1:" + std::to_string(port),
                               "-data-dir", data, "-free-host", "relay.test:6639", "-public-scheme",
                               "http", "-threads", "1"},
      std::vector<std::string>{});
  if (!r->Wait("listening on http://", 1, 10s)) throw std::runtime_error("relay did not start");
  return r;
}

void stats(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  // The median is the element at n/2 of the sorted copy: with 10 samples the sixth smallest, not a
  // mean of the middle two.
  std::printf("%-44s n=%zu  median %.2f ms  mean %.2f ms  min %.2f  max %.2f\n", what, v.size(),
              v[v.size() / 2], sum / static_cast<double>(v.size()), v.front(), v.back());
}

// Gives resident KiB now and CPU seconds since the process started; a rate needs the difference of
// two calls.
std::pair<long, double> rssAndCpu(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0;
  while (std::getline(st, line)) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string tok;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> tok; i++) {
    // Fields 14 and 15 are user and system ticks; counting starts at 3 because the pid and the
    // name were cut off above.
    if (i == 14 || i == 15) ticks += std::stol(tok);
  }
  return {rss, static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// Anonymous (the process's own) and file-backed (shared libraries) resident memory.
std::string rssParts(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line, out;
  while (std::getline(st, line)) {
    if (line.starts_with("RssAnon:") || line.starts_with("RssFile:")) {
      std::string v = line.substr(line.find(':') + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      // "RssAnon:   5120 kB" becomes "RssAnon 5120 kB" plus two spaces before the next part.
      out += line.substr(0, line.find(':')) + " " + v + "  ";
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
  // Text that is no number reads as 0 and is raised to 1, which also keeps idleSeconds fit to
  // divide by below.
  runs = std::clamp(runs, 1, 100);
  idleSeconds = std::clamp(idleSeconds, 1, 300);
  namespace fs = std::filesystem;
  std::string root = fs::temp_directory_path() / ("kavio-bench-" + std::to_string(::getpid()));
  fs::create_directories(root + "/relay");
  int port = pelora::testsupport::FreePort();
  int localPort = 0;
  // Gives the client a local port that is really open. Nothing here accepts on it, as no request
  // is sent through the tunnel.
  int localFd = pelora::testsupport::ListenLoopback(&localPort);
  std::string server = "127.0.0.1:" + std::to_string(port);
  auto relay = startRelay(root + "/relay", port);

  auto client = [&](const std::string& home) {
    fs::create_directories(home);
    return std::make_unique<Proc>(
        std::vector<std::string>{bin("kavio-client"), "-p", std::to_string(localPort)},
        // Direct-access probes at loopback: the bench sends nothing elsewhere.
        std::vector<std::string>{"HOME=" + home, "KAVIO_SERVER=" + server,
                                 "KAVIO_P2P_IPV4_PROBE=127.0.0.1:9", "KAVIO_P2P_IPV6_PROBE=[::1]:9",
                                 "KAVIO_P2P_IPV6_TEST=[::1]:9", "KAVIO_SSDP_ADDR=127.0.0.1:9"});
  };

  // Fresh HOME: a new client id and a new free tunnel each run. Restart: the
  // same HOME again, so the id and the persisted token are reused.
  std::vector<double> startup, ownPart, relayPart, restart;
  for (int i = 0; i < runs; i++) {
    std::string home = root + "/start" + std::to_string(i);
    auto c = client(home);
    auto connecting = c->Wait("[Connecting]...", 1, 10s);
    auto url = c->Wait("[OK] Proxy URL: ", 1, 10s);
    // Both times are needed so that the three vectors stay in step. With "[Connecting]" at 12 ms
    // and the URL at 40 ms, they get 40, 12 and 28.
    if (url && connecting) {
      startup.push_back(ms(url->first - c->start));
      ownPart.push_back(ms(connecting->first - c->start));
      relayPart.push_back(ms(url->first - connecting->first));
    }
    // Waits for the exit, so two clients never run on the same home at once.
    c->Stop(SIGTERM);
    auto again = client(home);
    if (auto u = again->Wait("[OK] Proxy URL: ", 1, 10s))
      restart.push_back(ms(u->first - again->start));
    again->Stop(SIGTERM);
  }

  std::vector<double> extra, timerPart;
  // This client lives through all the reconnects and the idle spell, so its line counts add up
  // from round to round.
  auto c = client(root + "/steady");
  if (!c->Wait("[OK] Proxy URL: ", 1, 10s)) {
    std::fprintf(stderr, "client did not connect\n");
    return 1;
  }
  std::regex backoff("Reconnect\\] ([0-9.]+)s later");
  for (int i = 0; i < runs; i++) {
    relay->Stop(SIGTERM);  // closes the tunnel with 1001, then exits
    // The old relay has already exited and freed the port; the assignment then destroys its Proc.
    relay = startRelay(root + "/relay", port);
    // The first connection printed one "[Connecting]" and one URL but no "[Reconnect]". Round 0
    // therefore waits for the first "[Reconnect]" and the second of the other two.
    auto wait = c->Wait("[Reconnect] ", i + 1, 10s);
    auto url = c->Wait("[OK] Proxy URL: ", i + 2, 40s);
    // Asked for after the URL although it is printed earlier: Wait also searches stored lines, so
    // a short limit is enough.
    auto connecting = c->Wait("[Connecting]...", i + 2, 1s);
    std::smatch m;
    // The search comes last because it reads wait->second; m points into that string, so wait must
    // outlive it.
    if (!wait || !url || !connecting || !std::regex_search(wait->second, m, backoff)) continue;
    double backoffMs = std::stod(m[1]) * 1000;
    if (backoffMs >= 4000) continue;  // not the first step: the relay was not back in time
    // For a printed wait of 1.2 s, a URL 1215 ms after the "[Reconnect]" line counts as 15 ms, and
    // "[Connecting]" at 1203 ms as 3 ms of timer lateness.
    extra.push_back(ms(url->first - wait->first) - backoffMs);
    timerPart.push_back(ms(connecting->first - wait->first) - backoffMs);
  }

  auto [rss0, cpu0] = rssAndCpu(c->pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  auto [rss1, cpu1] = rssAndCpu(c->pid);

  std::printf("kavio-client against kavio-relay on loopback (%d runs)\n", runs);
  stats("start to \"[OK] Proxy URL\", fresh HOME:", startup);
  stats("  of which start to \"[Connecting]\":", ownPart);
  stats("  of which \"[Connecting]\" to the URL (target < 50 ms):", relayPart);
  stats("start to \"[OK] Proxy URL\", restart:", restart);
  stats("reconnect beyond the 1 s back-off (target < 20 ms):", extra);
  stats("  of which the back-off timer's lateness:", timerPart);
  std::printf("%-44s %ld KiB at start of idle, %ld KiB after %d s (target < 8 MB)\n",
              "idle resident memory:", rss0, rss1, idleSeconds);
  std::printf("%-44s %s\n", "  of which:", rssParts(c->pid).c_str());
  // The figure moves in steps of one clock tick: at 100 ticks a second over 20 s, one tick is 0.05
  // %, so a short spell is coarse against the target.
  std::printf("%-44s %.3f %% of a core over %d s (target < 0.1 %%)\n",
              "idle CPU:", 100.0 * (cpu1 - cpu0) / idleSeconds, idleSeconds);
  // The client stops before the relay, so it does not start reconnecting, and both have exited
  // before their folders are removed.
  c->Stop(SIGTERM);
  relay->Stop(SIGTERM);
  ::close(localFd);
  fs::remove_all(root);
  return 0;
}
