#pragma once
// The tunnel client as a child process, one file per platform
// (posix_child.cpp; Windows joins with its executables).
//
// The child's standard output and error come back through pipes, its
// standard input is the null device, and it never outlives this process:
// on Linux it gets SIGTERM when the thread that started it ends (a
// parent-death signal), so Start must be called on a thread that lives as
// long as the child should — the launcher's waiter thread, which also waits
// for it. Descriptors of this process (listening sockets above all) are not
// inherited.
//
// Read, Interrupt, Kill and Wait may be called from different threads; Read
// from one thread at a time.
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pelora::tunnel {

struct ChildSpec {
  std::string program;            // path of the executable
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, "K=V" entries
  // Windows: a console the child makes for itself (when this process has
  // none to share) starts hidden.
  bool hideWindow = false;
};

class ChildProcess {
 public:
  enum class Stream { kStdout, kStderr };

  virtual ~ChildProcess() = default;
  // Starts the child; the error is the operating system's reason.
  static base::Result<std::unique_ptr<ChildProcess>> Start(const ChildSpec& spec);

  // Bytes from whichever output has some (which one in *from): the count,
  // or 0 once both are closed or CancelReads was called.
  virtual long Read(char* buf, size_t size, Stream* from) = 0;
  // Makes a blocked or later Read return 0 (for a grandchild that keeps the
  // pipes open after the child ended).
  virtual void CancelReads() = 0;
  // Asks the child to stop (SIGINT). False when that cannot be delivered.
  virtual bool Interrupt() = 0;
  virtual void Kill() = 0;
  // Blocks until the child has exited. Once only.
  virtual void Wait() = 0;
  // The child's process ID, for logs.
  virtual long Pid() const = 0;
};

// The running program's own path ("" when unknown).
std::string SelfExecutable();
// `name` through the executable search path (a name with a folder part is
// checked as it is), or "".
std::string LookPath(const std::string& name);
// The process environment as "K=V" entries.
std::vector<std::string> Environment();

}  // namespace pelora::tunnel
