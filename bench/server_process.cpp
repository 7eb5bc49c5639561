/*
 * Locates a built program, runs one pelora-server from it for the length of a benchmark, and
 * samples a process's memory and CPU time from /proc. ServerUnderTest ties the steps together: its
 * data directory exists first, then it finds the binary, picks a port, starts the child and waits
 * for its ready line. The readers need just a pid, so a benchmark can take the difference of two
 * samples around the work it measures.
 */
#include "bench/server_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelora::bench {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void Die(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string BuildProgram(const std::string& name, const char* envOverride) {
  // An empty variable counts as unset and falls through to the build tree.
  if (const char* v = std::getenv(envOverride); v && *v) {
    if (::access(v, X_OK) != 0) {
      Die(std::string(envOverride) + "=" + v + " is not an executable file");
    }
    return v;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) Die("cannot read /proc/self/exe: " + ec.message());
  fs::path p = self.parent_path().parent_path() / "bin" / name;
  if (::access(p.c_str(), X_OK) != 0) {
    Die(name + " not found at " + p.string() + " (built beside this benchmark); build it with " +
        "`scripts/build " + name + "` or set " + envOverride + " to its path");
  }
  return p.string();
}

Memory ReadMemory(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Memory m;
  while (std::getline(f, line)) {
    // Six characters is the length of either label; stol skips the padding and stops at the unit,
    // so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = std::stol(line.substr(6));
  }
  return m;
}

double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name may itself hold spaces and parentheses, so only the last ')' surely ends it.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string tok;
  long utime = 0, stime = 0;
  // Fields counted from 3 (the state) after the command name.
  for (int i = 3; i <= 15 && in >> tok; i++) {
    if (i == 14) utime = std::stol(tok);
    if (i == 15) stime = std::stol(tok);
  }
  // Both counts are in clock ticks: 250 + 50 at 100 ticks a second is 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelora-bench-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so afterwards it holds the real name.
  if (!::mkdtemp(tmpl.data())) Die("cannot make a temporary directory " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing out of the destructor.
  fs::remove_all(path_, ec);
}

ServerUnderTest::ServerUnderTest(const std::string& token, std::vector<std::string> args,
                                 std::vector<std::string> env) {
  std::string bin = BuildProgram("pelora-server", "PELORA_SERVER_BIN");
  port_ = testsupport::FreePort();
  std::vector<std::string> argv{
      bin,         "-tunnel=false", "-token",  token,
      "-data-dir", dataDir_.path(), "-listen", "127.0.0.1:" + std::to_string(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    child_ = std::make_unique<testsupport::Child>(argv, env);
  } catch (const std::exception& e) {
    Die(std::string("cannot start ") + bin + ": " + e.what());
  }
  if (!child_->WaitLine("local UI:", 20s)) {
    Die("pelora-server did not start:\n" + child_->Output());
  }
  // The port was free a moment ago; a server that had to move elsewhere is
  // not the one the benchmark would talk to.
  if (child_->WaitLine("was busy", 0ms)) Die("port taken before the server bound it; run again");
}

// The server is stopped here, before the members go; child_ is then destroyed ahead of dataDir_,
// which was declared first.
ServerUnderTest::~ServerUnderTest() {
  child_->Signal(SIGINT);
  if (!child_->Wait(5s)) child_->Signal(SIGKILL);
  child_->Wait(5s);
}

}  // namespace pelora::bench
