#pragma once
// Test support (library pelora_xvfb, Linux only): a private Xvfb server on a
// free display number, and a runner for the X programs that tests use as
// witnesses (xdotool, xclip, xsetroot). Used by the X tests (x11, capture,
// input, clipboard, server) and the benchmarks that need a display. Not
// thread-safe; one owner per server.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pelora::testsupport::xvfb {

// Whether a program of that name is on PATH.
bool Installed(std::string_view program);

struct Options {
  int width = 640, height = 480, depth = 24;
  bool shm = true;     // false: without the MIT-SHM extension
  bool damage = true;  // false: without the DAMAGE extension
  int number = -1;     // display number; -1 lets the server pick a free one
  bool tcp = false;    // also accept TCP clients (host-based access: local ones only)
  // true: the server resets itself whenever its last client leaves (Xvfb's
  // own default, and that of many X servers started for automation).
  bool reset = false;
  // With number -1: a free number from 600 up instead of the lowest free one.
  // Servers of tests running in parallel take the lowest free numbers, so a
  // test that stops its server and expects the display to stay gone uses this.
  bool high = false;
};

class Server {
 public:
  // Starts Xvfb and waits (up to 20 s) until it accepts clients.
  static base::Result<std::unique_ptr<Server>> Start(const Options& opt);
  ~Server();  // stops the server

  const std::string& display() const { return display_; }  // ":N"
  int number() const { return number_; }
  pid_t pid() const { return pid_; }

  // Ends the server and waits for it; later calls do nothing.
  void Stop();

 private:
  Server() = default;
  pid_t pid_ = -1;
  int number_ = -1;
  std::string display_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
};

// Runs argv[0] (looked up on PATH) with DISPLAY=display, feeding `input` on
// standard input, and collects standard output. With collect_output false,
// output goes to /dev/null and only the program's own exit is awaited (for
// programs such as `xclip -i` that leave a child behind serving the
// selection). Programs still running at the deadline are killed and the
// result is an error.
base::Result<RunResult> Run(const std::vector<std::string>& argv, const std::string& display,
                            std::string_view input = {}, bool collect_output = true,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace pelora::testsupport::xvfb
