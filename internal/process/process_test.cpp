// Real child processes (process_witness, built beside this test) on both
// platforms: what Start hands over, how a child is stopped, and the lookups.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "internal/process/child.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kExe = ".exe";
// Wine delivers no console control event to a process group, so there
// Interrupt reports (rightly) that it could not reach the child.
const bool kInterrupts =
    ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
constexpr char kListSep = ';';
void SetEnv(const std::string& k, const std::string& v) { _putenv_s(k.c_str(), v.c_str()); }
#else
constexpr const char* kExe = "";
constexpr bool kInterrupts = true;
constexpr char kListSep = ':';
void SetEnv(const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); }
#endif

// Found through SelfExecutable, so every test here also checks that.
std::string Witness() {
  return (fs::path(SelfExecutable()).parent_path() / (std::string("pelora_process_witness") + kExe))
      .string();
}

ChildSpec WitnessSpec(std::vector<std::string> args) {
  ChildSpec spec{Witness(), {Witness()}, Environment()};
  for (auto& a : args) spec.argv.push_back(std::move(a));
  return spec;
}

struct Ran {
  std::string out, err;
  bool cutShort = false;  // still open at the limit: killed by the test
};

// Reads both outputs to their end, handing each complete line of standard
// output to onLine (on this thread). A child whose pipes are still open
// after `limit` is killed and the result marked cut short.
Ran ReadAll(ChildProcess& c, const std::function<void(const std::string&)>& onLine = nullptr,
            std::chrono::milliseconds limit = 10s) {
  Ran r;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread dog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      r.cutShort = true;
      c.Kill();
      c.CancelReads();
    }
  });
  char buf[256];
  ChildProcess::Stream from;
  size_t lineStart = 0;
  for (long n; (n = c.Read(buf, sizeof buf, &from)) > 0;) {
    if (from == ChildProcess::Stream::kStderr) {
      r.err.append(buf, size_t(n));
      continue;
    }
    r.out.append(buf, size_t(n));
    for (size_t nl; (nl = r.out.find('\n', lineStart)) != std::string::npos; lineStart = nl + 1) {
      if (onLine) onLine(r.out.substr(lineStart, nl - lineStart));
    }
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  dog.join();
  return r;
}

Ran RunWitness(std::vector<std::string> args) {
  auto c = ChildProcess::Start(WitnessSpec(std::move(args)));
  if (!c) return {"", "start: " + c.error().message(), false};
  Ran r = ReadAll(**c);
  (*c)->Wait();
  return r;
}

// Arguments come back as given: the Windows form joins them into one
// command line, which the child's runtime must split the same way again.
TEST(ChildProcess, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {
      "plain", "with space", "tab\there", "quote\"inside", "trailing\\", "back\\\\\"slash",
      "",      "C:\\a b\\",  "-k",        "x=y z"};
  std::vector<std::string> argv = {"args"};
  std::string want;
  for (const auto& a : args) {
    argv.push_back(a);
    want += "[" + a + "]\n";
  }
  Ran r = RunWitness(argv);
  EXPECT_EQ(r.out, want) << r.err;
  EXPECT_FALSE(r.cutShort);
}

// The child gets exactly spec.env, not this process's environment; its
// input is the null device; its two outputs come back apart.
TEST(ChildProcess, EnvironmentInputAndOutputs) {
  SetEnv("PELORA_PROCESS_KEPT", "kept");
  SetEnv("PELORA_PROCESS_DROPPED", "dropped");
  ChildSpec spec =
      WitnessSpec({"env", "PELORA_PROCESS_KEPT", "PELORA_PROCESS_DROPPED", "PELORA_PROCESS_ADDED"});
  std::erase_if(spec.env,
                [](const std::string& e) { return e.starts_with("PELORA_PROCESS_DROPPED="); });
  spec.env.push_back("PELORA_PROCESS_ADDED=a b=c");
  auto c = ChildProcess::Start(spec);
  ASSERT_TRUE(c) << c.error().message();
  Ran env = ReadAll(**c);
  (*c)->Wait();
  EXPECT_EQ(env.out,
            "PELORA_PROCESS_KEPT=kept\nPELORA_PROCESS_DROPPED unset\nPELORA_PROCESS_ADDED=a b=c\n")
      << env.err;

  Ran streams = RunWitness({"streams"});
  EXPECT_EQ(streams.out, "out\n");
  EXPECT_EQ(streams.err, "err\n");

  Ran input = RunWitness({"stdin"});
  EXPECT_EQ(input.out, "stdin 0 bytes\n") << input.err;
  EXPECT_FALSE(input.cutShort);
}

TEST(ChildProcess, StartFailsWithTheSystemsReason) {
  std::string missing = (fs::path(Witness()).parent_path() / "no-such-program").string();
  auto c = ChildProcess::Start({missing, {missing}, Environment()});
  ASSERT_FALSE(c);
#ifdef _WIN32
  EXPECT_EQ(c.error().message(), "start " + missing + ": error 2");
#else
  EXPECT_EQ(c.error().message(), "No such file or directory");
#endif
}

// Interrupt asks; a child that listens ends by itself. Kill ends one that
// does not. Once the child has been waited for, neither reaches anything.
TEST(ChildProcess, InterruptAndKill) {
  struct Case {
    const char* mode;
    bool kill;  // after the interrupt
    std::string out;
  };
  for (const Case& tc :
       {Case{"interrupt", false, "ready\ninterrupted\n"}, Case{"stubborn", true, "ready\n"}}) {
    SCOPED_TRACE(tc.mode);
    if (!kInterrupts && !tc.kill) {
      std::printf("skipped %s: no console control events here\n", tc.mode);
      continue;
    }
    auto c = ChildProcess::Start(WitnessSpec({tc.mode}));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_GT((*c)->Pid(), 0);
    bool delivered = false;
    Ran r = ReadAll(**c, [&](const std::string& line) {
      if (line != "ready") return;
      delivered = (*c)->Interrupt();
      if (tc.kill) (*c)->Kill();
    });
    (*c)->Wait();
    if (kInterrupts) {
      EXPECT_TRUE(delivered);
    }
    EXPECT_FALSE(r.cutShort);
    EXPECT_EQ(r.out, tc.out) << r.err;
    EXPECT_FALSE((*c)->Interrupt());
    (*c)->Kill();  // harmless now
  }
}

// CancelReads releases a Read that waits on a child which writes nothing
// more (as when a grandchild holds the pipes open).
TEST(ChildProcess, CancelReadsEndsAWaitingRead) {
  auto c = ChildProcess::Start(WitnessSpec({"stubborn"}));
  ASSERT_TRUE(c) << c.error().message();
  std::thread canceller;
  Ran r = ReadAll(**c, [&](const std::string& line) {
    if (line == "ready") canceller = std::thread([&] { (*c)->CancelReads(); });
  });
  if (canceller.joinable()) canceller.join();
  EXPECT_FALSE(r.cutShort);
  EXPECT_EQ(r.out, "ready\n");
  (*c)->Kill();
  (*c)->Wait();
}

#ifndef _WIN32
// The child ends with the thread that started it (the parent-death signal):
// a launcher thread that dies does not leave its child behind.
TEST(ChildProcess, EndsWithTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    auto c = ChildProcess::Start(WitnessSpec({"stubborn"}));
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  Ran r = ReadAll(*child);
  child->Wait();
  EXPECT_FALSE(r.cutShort) << "the child outlived the thread that started it";
}

// Only the three standard descriptors reach the child, even ones of this
// process that lack close-on-exec.
TEST(ChildProcess, InheritsOnlyTheStandardDescriptors) {
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  int plain = ::dup(null);  // without close-on-exec
  ASSERT_GE(plain, 0);
  for (auto [fd, want] : {std::pair{0, "open"}, {2, "open"}, {plain, "closed"}}) {
    Ran r = RunWitness({"fd", std::to_string(fd)});
    EXPECT_EQ(r.out, "fd " + std::to_string(fd) + " " + want + "\n") << r.err;
  }
  ::close(plain);
  ::close(null);
}
#endif

TEST(LookPath, FindsExecutablesOnTheSearchPath) {
  fs::path root =
      fs::temp_directory_path() / ("pelora-process-" + std::to_string(std::random_device{}()));
  fs::path bin = root / "bin";
  fs::create_directories(bin / (std::string("folder") + kExe));
  auto file = [&](const std::string& name, bool exec) {
    fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n";
    if (exec) fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
    return p.string();
  };
  std::string tool = file(std::string("tool") + kExe, true);
  file("readonly", false);
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  SetEnv("PATH", (root / "missing").string() + kListSep + bin.string());

  struct Case {
    std::string name, want;
  };
  std::vector<Case> cases = {
      {"tool", tool},  // through the search path, a missing folder passed over
      {tool, tool},    // a name with a folder part is checked as it is
      {"absent", ""},  //
      {"folder", ""},  // a folder is no program
      {"", ""},        //
  };
#ifndef _WIN32
  cases.push_back({"readonly", ""});  // not executable
#endif
  for (const auto& tc : cases) EXPECT_EQ(LookPath(tc.name), tc.want) << "name " << tc.name;

  SetEnv("PATH", saved);
  fs::remove_all(root);
}

}  // namespace
}  // namespace pelora::process
