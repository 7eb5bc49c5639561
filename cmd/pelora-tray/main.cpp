// pelora-tray: keeps a pelora-server running with the user's settings and
// shows it in the notification area; without one (Linux today) it runs the
// server alone in the console until Ctrl+C.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/pelora-tray/app.h"
#include "cmd/pelora-tray/find_server.h"
#include "cmd/pelora-tray/platform.h"
#include "cmd/pelora-tray/texts.h"
#include "internal/autostart/autostart.h"
#include "internal/base/home_dir.h"
#include "internal/base/utf8_path.h"
#include "internal/settings/settings.h"
#include "internal/wire/endpoints.h"

using namespace pelora;
using namespace pelora::trayapp;

namespace {

// The tray log: <home>/.pelora/tray.log, else standard error; every line
// starts with the local date and time.
class TrayLog {
 public:
  TrayLog() {
    std::string home = base::HomeDir();
    if (home.empty()) return;
    auto dir = base::PathFromUtf8(home) / ".pelora";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A path, not a narrow name: on Windows that would be read in the ANSI
    // code page and miss a profile folder named in another script.
    file_.open(dir / "tray.log", std::ios::binary | std::ios::app);
  }
  void Write(const std::string& line) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out = stamp + line + "\n";
    std::lock_guard lock(mu_);
    if (file_.is_open()) {
      file_.write(out.data(), static_cast<std::streamsize>(out.size()));
      file_.flush();
      return;
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
  std::ofstream file_;
};

// Server-only mode: prints each new public address with its token until a
// stop request.
void runServerOnly(TrayApp& app) {
  std::printf("Pelora %s\n", translate("msg.serverOnly").c_str());
  std::fflush(stdout);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread printer([&] {
    std::string shown;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) {
      std::string url = app.publicURL();
      if (url.empty() || url == shown) continue;
      shown = url;
      std::string token = app.currentSettings().AuthToken;
      std::printf("%s %s%s\n", translate("msg.serverOnlyURL").c_str(), url.c_str(),
                  token.empty() ? "" : ("?token=" + token).c_str());
      std::fflush(stdout);
    }
  });
  WaitForStop();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  printer.join();
  std::printf("Pelora: shutting down (server-only mode).\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  PrepareStop();
  TrayLog trayLog;
  auto log = [&](const std::string& line) { trayLog.Write(line); };
  log("=== Tray log started ===");
  ignoreConsoleClose(log);

  settings::Settings s;
  if (auto loaded = settings::Load(); loaded) {
    s = *loaded;
  } else {
    log("warning: could not load settings: " + loaded.error().message());
  }
  if (s.AuthToken.empty()) {
    if (auto token = settings::GenerateToken(); token) {
      s.AuthToken = *token;
      if (auto st = settings::Save(&s); !st)
        log("warning: could not save settings: " + st.error().message());
    } else {
      log("warning: could not generate an access token: " + token.error().message());
    }
  }
  SetUILanguage(ChooseLanguage(s.Language, detectSystemLanguage()));

  // One tray per user session: a second one gives way before it starts a
  // server (which would fight the first for its port and tunnel).
  auto tray = MakeTray(log);
  if (auto st = tray->Claim(); !st) {
    log("[tray] " + st.error().message());
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  killStaleProcesses(s.AgentToken, log);

  Deps deps;
  deps.findServer = [] { return findServerBinary(SystemFiles(), ServerExeName()); };
  deps.endTree = EndServerTree;
  deps.copyToClipboard = copyToClipboard;
  deps.openImage = [log](const std::string& path) { openImage(path, log); };
  deps.home = base::HomeDir();
  deps.enableAutoStart = [](const std::string& exe) { return autostart::enable(exe); };
  deps.disableAutoStart = [] { return autostart::disable(); };
  deps.exePath = process::SelfExecutable();
  deps.killStale = [log](const std::string& key) { killStaleProcesses(key, log); };
  deps.systemLanguage = detectSystemLanguage;
  deps.runDialog = SettingsDialog(log);
  deps.log = log;
  deps.env = process::Environment();
  deps.domain = wire::CurrentEndpoints().domain_base;
  TrayApp app(s, *tray, std::move(deps));
  tray->SetCallback([&app](const std::string& id) { app.onMenuItem(id); });
  tray->SetTooltip(Tooltip("tip.stopped"));
  app.refreshMenu();
  app.onMenuItem("start");  // the server starts together with the tray

  if (auto st = tray->Run(); !st) {
    log(fmt::format("tray unavailable ({}) — running in server-only mode", st.error().message()));
    runServerOnly(app);
  }
  app.Shutdown();
  return 0;
}
