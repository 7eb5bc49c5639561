#pragma once
// Starts the tunnel client (kavio-client) as a child of the server, reads
// everything it prints for as long as it runs, and learns the server's
// public address from it.
//
// The server's start-up calls Start on a thread of its own and keeps the
// Tunnel for the server's life; URL, WaitDone and Stop may then be called
// from any thread. Each Tunnel has two threads: the waiter, which starts the
// child and waits for it to end (the child dies with it, see child.h), and
// the reader, which logs every line of the child's output and standard
// error and offers the first public address. Destroying a Tunnel stops the
// child and joins both.
//
// The address is taken only from the client's own "[OK] Proxy URL:" and
// "[OK] Subdomain mode:" lines on its standard output, never from another
// line that happens to quote a service address (an error message).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace pelora::tunnel {

// Receives each finished log text (no trailing line feed); any thread.
using LogFn = std::function<void(std::string_view)>;

struct Config {
  std::string Binary;  // path or command name; empty: searched for
  std::string Token;   // tunnel token; empty: the service's free mode
  int LocalPort = 0;   // the local port to expose; required
  bool TCPOnly = false;
  std::string Subdomain;  // kept for the record, never passed to the child
  std::string Home;       // the child's home folder; empty: the server's
  LogFn Logf;
};

// The environment variable kavio-client reads as the default of -k: the
// token never appears on a command line, where every local user can read it.
inline constexpr const char* kTokenEnv = "KAVIO_TOKEN";
// How long a line of the child's output may be; a longer one is dropped.
inline constexpr size_t kMaxLine = 1 << 20;

class Tunnel {
 public:
  // Resolves the executable, starts it and waits until it publishes its
  // address (returns the Tunnel), exits, `wait` passes, or `stop` is
  // requested (each an error; the child has then exited or been stopped).
  static base::Result<std::unique_ptr<Tunnel>> Start(Config cfg, std::chrono::nanoseconds wait,
                                                     std::stop_token stop = {});
  ~Tunnel();

  std::string URL() const;
  // Blocks until the child has exited.
  void WaitDone();
  // False when `limit` passed first.
  bool WaitDoneFor(std::chrono::nanoseconds limit);
  // SIGINT, up to 2 s for the child to end, then SIGKILL.
  void Stop();

  struct State;

 private:
  explicit Tunnel(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Steps of Start, exposed for tests.

// The executable to start: the configured one, then the server's own folder,
// the search path and the usual install places; else the not-found error.
base::Result<std::string> ResolveBinary(const std::string& binary);
// The same with the server's own folder given.
base::Result<std::string> ResolveBinaryFrom(const std::string& binary, const std::string& ownDir);
// The real client behind a script wrapper, the path itself when it is no
// script, or "" when a wrapper's client cannot be found.
std::string UnwrapNativeClient(const std::string& path);
// True when the file starts with "#!".
bool IsScript(const std::string& path);
// The client's arguments; the token only when it must go on the command
// line (a wrapper started as is, which may not read kTokenEnv).
std::vector<std::string> BuildArgs(const Config& cfg, bool tokenOnCommandLine);
// The public address in one line of the client's standard output, or "".
std::string PublicURLFromLine(std::string_view line);

// Splits a byte stream into lines at "\n" (dropping one "\r" before it).
// Lines longer than kMaxLine are dropped whole: `onLong` is told their
// length once they end, and the lines after them still come.
class LineSplitter {
 public:
  LineSplitter(std::function<void(std::string_view)> onLine, std::function<void(size_t)> onLong,
               size_t max = kMaxLine)
      : onLine_(std::move(onLine)), onLong_(std::move(onLong)), max_(max) {}
  void Feed(std::string_view data);
  // The end of the stream: a last line without "\n" is delivered.
  void Finish();

 private:
  void endLine();
  std::function<void(std::string_view)> onLine_;
  std::function<void(size_t)> onLong_;
  size_t max_;
  std::string line_;
  size_t dropped_ = 0;  // bytes of a line being skipped
};

}  // namespace pelora::tunnel
