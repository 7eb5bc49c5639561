// The POSIX side of platform.h. There is no notification area to use here,
// so the tray runs the server alone; stop signals are waited for with
// sigwait, and the server ends on SIGINT (its tunnel client with it).
#include <signal.h>
#include <csignal>

#include <cstdlib>

#include "cmd/pelora-tray/platform.h"

namespace pelora::trayapp {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void PrepareStop() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void WaitForStop() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void ignoreConsoleClose(const std::function<void(const std::string&)>&) {}

std::string detectSystemLanguage() {
  // The locale's language, as the desktop's programs read it.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return std::string_view(v).starts_with("zh") ? "zh" : "en";
  }
  return "en";
}

std::unique_ptr<tray::Tray> MakeTray(const std::function<void(const std::string&)>&) {
  return std::make_unique<tray::Unavailable>("no notification area on this system");
}

DialogRunner SettingsDialog(const std::function<void(const std::string&)>&) { return {}; }

void EndServerTree(process::ChildProcess& server) {
  // An orderly stop: the server stops its tunnel client itself (and the
  // client would end with it anyway). The caller kills after a while.
  if (!server.Interrupt()) server.Kill();
}

void killStaleProcesses(const std::string&, const std::function<void(const std::string&)>&) {}

void copyToClipboard(const std::string&) {}

// There is no tray (and so no screenshot command) here.
void openImage(const std::string&, const std::function<void(const std::string&)>& log) {
  if (log) log("[tray] open image: no picture viewer is started on this system");
}

std::string ServerExeName() { return "pelora-server"; }

}  // namespace pelora::trayapp
