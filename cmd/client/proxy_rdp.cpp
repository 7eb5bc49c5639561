// rdp: a one-shot Remote Desktop session. Starts this program again as a
// tcp-proxy bridge on 127.0.0.1, waits until the bridge reports that it
// listens, runs the platform's RDP client against it, and removes the
// bridge when the client ends.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "cmd/client/proxy.h"
#include "cmd/client/proxy_args.h"
#include "cmd/client/proxy_platform.h"
#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/client/console.h"
#include "internal/client/timescale.h"

namespace pelora::clientcmd {
namespace {

using namespace proxy;
using client::Err;
using client::Errf;

constexpr int kDefaultLocalPort = 13389;
constexpr int kDefaultRemotePort = 3389;
// The bridge listens within milliseconds; this only bounds a bridge that hangs.
constexpr auto kListenLimit = std::chrono::seconds(10);
constexpr std::string_view kListeningLine = "kavio tcp-proxy: listening on ";

// Passes the bridge's standard error on to ours, on a thread of its own for
// the bridge's whole life, and tells the main thread whether the bridge got
// as far as listening or ended before. The destructor waits for the bridge's
// standard error to close, so the bridge must be gone by then.
class BridgeWatch {
 public:
  enum class State { kStarting, kListening, kEnded };

  explicit BridgeWatch(Process& bridge) : thread_([this, &bridge] { run(bridge); }) {}
  ~BridgeWatch() { thread_.join(); }

  State WaitStarted(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return state_ != State::kStarting; });
    return state_;
  }

 private:
  void run(Process& bridge) {
    std::string partial;
    char buf[4096];
    long n;
    while ((n = bridge.ReadStderr(buf, sizeof buf)) > 0) {
      std::string_view chunk(buf, static_cast<size_t>(n));
      Err(chunk);
      if (state() != State::kStarting) continue;
      partial.append(chunk);
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        if (partial.starts_with(kListeningLine)) set(State::kListening);
        partial.erase(0, nl + 1);
      }
    }
    if (state() == State::kStarting) set(State::kEnded);
  }
  State state() {
    std::lock_guard lock(mu_);
    return state_;
  }
  void set(State s) {
    std::lock_guard lock(mu_);
    state_ = s;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kStarting;
  std::thread thread_;  // last: starts once the members above exist
};

[[noreturn]] void usage() {
  std::string host = ExampleHost();
  Err("Usage: kavio rdp [--lport LOCAL_PORT] <hostname> [port]\n");
  Err("\nOne-shot RDP access. Starts a tcp-proxy bridge, launches the platform\n");
  Err("RDP client (mstsc / Microsoft Remote Desktop / xfreerdp), waits for it\n");
  Err("to exit, then cleans up.\n\n");
  Err("Examples:\n");
  Errf("  kavio rdp {}                  (port defaults to 3389)\n", host);
  Errf("  kavio rdp {} 3389\n", host);
  Errf("  kavio rdp --lport 13389 {}\n", host);
  std::_Exit(1);
}

// Runs the RDP client against the bridge; "" when it exited with status 0.
std::string runClient(int localPort, const std::string& host, int remotePort) {
  std::string program = RDPClientProgram();
  std::string path = FindProgram(program);
  Errf("rdp: bridge on 127.0.0.1:{} -> {}:{}\n", localPort, host, remotePort);
  Errf("rdp: launching {}\n", path.empty() ? program : path);
  if (path.empty()) {
    return fmt::format("exec: {}: executable file not found in PATH", base::Quote(program));
  }
  auto client = Process::Start({path, fmt::format("/v:127.0.0.1:{}", localPort)}, false);
  if (!client) return client.error().message();
  return (*client)->Wait();
}

}  // namespace

void RunRDP(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  int localPort = kDefaultLocalPort;
  if (args.size() >= 2 && args[0] == "--lport") {
    if (!ParsePort(args[1], &localPort)) {
      Errf("rdp: invalid --lport {}\n", base::Quote(args[1]));
      std::_Exit(1);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) usage();
  const std::string& host = args[0];
  int remotePort = kDefaultRemotePort;
  if (args.size() > 1 && !ParsePort(args[1], &remotePort)) {
    Errf("rdp: invalid port {}\n", base::Quote(args[1]));
    std::_Exit(1);
  }

  std::string self = SelfPath();
  base::Result<std::unique_ptr<Process>> bridge = base::Fail("cannot find this program's path");
  if (!self.empty()) {
    bridge = Process::Start(
        {self, "tcp-proxy", "-l", std::to_string(localPort), host, std::to_string(remotePort)},
        true);
  }
  if (!bridge) {
    Errf("rdp: failed to start tcp-proxy bridge: {}\n", bridge.error());
    std::_Exit(1);
  }
  std::string failure;
  {
    BridgeWatch watch(**bridge);
    // The client starts only once the bridge owns the port: otherwise its
    // login could go to whatever else listens there.
    switch (watch.WaitStarted(client::Scaled(kListenLimit))) {
      case BridgeWatch::State::kListening:
        failure = runClient(localPort, host, remotePort);
        (*bridge)->Kill();
        (*bridge)->Wait();
        break;
      case BridgeWatch::State::kEnded: {
        std::string why = (*bridge)->Wait();
        Errf("rdp: tcp-proxy bridge could not listen on 127.0.0.1:{} ({})\n", localPort,
             why.empty() ? "it ended" : why);
        std::_Exit(1);
      }
      case BridgeWatch::State::kStarting:
        (*bridge)->Kill();
        (*bridge)->Wait();
        Errf("rdp: tcp-proxy bridge did not start listening on 127.0.0.1:{} within {}\n", localPort,
             base::FormatDuration(kListenLimit));
        std::_Exit(1);
    }
  }
  if (!failure.empty()) {
    Errf("rdp: client exited with error: {}\n", failure);
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace pelora::clientcmd
