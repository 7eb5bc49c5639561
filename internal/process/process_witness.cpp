// The child that process_test starts: it reports what it was given, one
// line each, flushed at once (its output is a pipe), so the test sees what
// ChildProcess::Start really handed over.
//
//   args A B ...    each argument as "[A]"
//   env NAME ...    "NAME=value" or "NAME unset"
//   streams         "out" on standard output, "err" on standard error
//   stdin           "stdin N bytes": what it read before end of input
//   fd N            "fd N open" or "fd N closed" (POSIX)
//   interrupt       "ready", then "interrupted" once asked to stop
//   stubborn        "ready", then ignores interrupts until it is killed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

#ifdef _WIN32
HANDLE stopped = nullptr;
BOOL WINAPI onCtrl(DWORD) {
  if (stopped) ::SetEvent(stopped);
  return TRUE;
}
BOOL WINAPI ignoreCtrl(DWORD) { return TRUE; }

void awaitInterrupt() {
  stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onCtrl, TRUE);
  say("ready");
  ::WaitForSingleObject(stopped, INFINITE);
  say("interrupted");
}

[[noreturn]] void stubborn() {
  ::SetConsoleCtrlHandler(ignoreCtrl, TRUE);
  say("ready");
  for (;;) ::Sleep(INFINITE);
}

std::string fdState(int) { return "fd check not on Windows"; }
#else
void awaitInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  say("ready");
  int sig = 0;
  ::sigwait(&set, &sig);
  say("interrupted");
}

[[noreturn]] void stubborn() {
  ::signal(SIGINT, SIG_IGN);
  say("ready");
  for (;;) ::pause();
}

std::string fdState(int fd) {
  return "fd " + std::to_string(fd) + (::fcntl(fd, F_GETFD) < 0 ? " closed" : " open");
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" alone on both platforms, as our programs write them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    for (int i = 2; i < argc; i++) say(std::string("[") + argv[i] + "]");
  } else if (mode == "env") {
    for (int i = 2; i < argc; i++) {
      const char* v = std::getenv(argv[i]);
      say(std::string(argv[i]) + (v ? std::string("=") + v : std::string(" unset")));
    }
  } else if (mode == "streams") {
    say("out");
    std::fputs("err\n", stderr);
    std::fflush(stderr);
  } else if (mode == "stdin") {
    size_t n = 0;
    while (std::fgetc(stdin) != EOF) n++;
    say("stdin " + std::to_string(n) + " bytes");
  } else if (mode == "fd" && argc > 2) {
    say(fdState(std::atoi(argv[2])));
  } else if (mode == "interrupt") {
    awaitInterrupt();
  } else if (mode == "stubborn") {
    stubborn();
  } else {
    std::fputs("process_witness: unknown mode\n", stderr);
    return 2;
  }
  return 0;
}
