#pragma once
// Benchmark support: finding the programs of the build tree, running a
// pelora-server under test, and reading a process's figures from /proc.
// Used from a benchmark's main thread; nothing here is thread-safe except
// the /proc readers, which keep no state. Failures that leave a benchmark
// nothing to measure print a clear message and exit(1): they are not
// exceptions for the caller to catch.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/testsupport/testsupport.h"

namespace pelora::bench {

[[noreturn]] void Die(const std::string& what);

// The path of program `name` of this build tree: the environment variable
// `envOverride` when set, else <directory of this executable>/../bin/<name>
// (benchmarks land in build/bench, programs in build/bin), so a benchmark
// works from any working directory. Exits with a message naming both places
// when the program is not there.
std::string BuildProgram(const std::string& name, const char* envOverride);

struct Memory {
  long rssKiB = 0;  // VmRSS: resident now
  long hwmKiB = 0;  // VmHWM: the highest resident size since the process started
};
// Zeros when the process is gone.
Memory ReadMemory(int pid);
// User plus system CPU time of the process, in seconds.
double CpuSeconds(int pid);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One pelora-server on 127.0.0.1 with the tunnel off, its own data directory
// and a fixed token. Stopped (SIGINT, then SIGKILL after 5 s) on destruction.
class ServerUnderTest {
 public:
  // args are added to the server's own; env as for testsupport::Child
  // ("K=V" sets, "K" removes). Exits when the server does not come up.
  ServerUnderTest(const std::string& token, std::vector<std::string> args,
                  std::vector<std::string> env = {});
  ~ServerUnderTest();
  int port() const { return port_; }
  int pid() const { return child_->pid(); }
  std::string Output() { return child_->Output(); }

 private:
  TempDir dataDir_;
  int port_ = 0;
  std::unique_ptr<testsupport::Child> child_;
};

}  // namespace pelora::bench
