#pragma once
// Child processes, one file per platform (posix_child.cpp, win_child.cpp):
// the tunnel launcher starts kavio-client with it, the tray controller starts
// pelora-server, and kavio-client's tray starts the client and its settings
// window (the same program in other modes). Also the few lookups that
// starting a program needs: this program's path, the executable search path,
// the environment.
//
// The caller owns the ChildProcess that Start returns. The child's standard
// output and error come back through pipes, its standard input is the null
// device, and it never outlives this process: on Linux it gets SIGTERM when
// the thread that started it ends (a parent-death signal), so Start must be
// called on a thread that lives as long as the child should, usually the
// one that then calls Wait; on Windows it runs in a job that ends with the
// ChildProcess object. No descriptor or handle of this process (listening
// sockets above all) is inherited.
//
// Read, CancelReads, Interrupt, Kill and Wait may be called from different
// threads; Read from one thread at a time. Wait before destroying the object
// (on Linux that also reaps the child). The free functions read process-wide
// state and are safe from any thread that does not change it.
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pelora::process {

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

}  // namespace pelora::process
