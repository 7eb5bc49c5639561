#include "cmd/pelora-tray/app.h"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "cmd/pelora-tray/screenshot.h"
#include "cmd/pelora-tray/texts.h"
#include "internal/base/format.h"

namespace pelora::trayapp {

using namespace std::chrono_literals;

// A started server: the process, and whether it has exited and its output
// has been read to the end (both under the app's lock).
struct TrayApp::Child {
  std::unique_ptr<process::ChildProcess> proc;
  bool exited = false;
  bool readerDone = false;
};

namespace {
// A line longer than this ends the reading of its stream.
constexpr size_t kMaxLine = 1 << 20;
// How long the exit watcher lets the reader drain what the server printed
// last before it stops the reads (a grandchild may keep the pipes open).
constexpr auto kDrain = 1s;
// How long a stop waits for the server to end after ending its tree.
constexpr auto kStopWait = 10s;
}  // namespace

TrayApp::TrayApp(settings::Settings s, tray::Tray& t, Deps deps)
    : tray_(t), deps_(std::move(deps)), settings_(std::move(s)) {}

TrayApp::~TrayApp() { Shutdown(); }

void TrayApp::log(const std::string& line) {
  if (deps_.log) deps_.log(line);
}

void TrayApp::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  tasks_.emplace_back(std::move(fn));
}

State TrayApp::state() const {
  std::lock_guard lock(mu_);
  return state_;
}
std::string TrayApp::publicURL() const {
  std::lock_guard lock(mu_);
  return publicURL_;
}
std::string TrayApp::localUIURL() const {
  std::lock_guard lock(mu_);
  return localUIURL_;
}
settings::Settings TrayApp::currentSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Menu and tooltip updates pass one ordering lock, and each reads what it
// shows under the app lock while holding it, so an update worked out from an
// older state can never land after one from a newer state. pick (called
// under the app lock) gives the tooltip's key, or null to leave it.
void TrayApp::updateUI(const std::function<const char*()>& pick) {
  std::lock_guard ui(uiMu_);
  State st;
  bool autoStart, haveURL;
  const char* tip = nullptr;
  {
    std::lock_guard lock(mu_);
    st = state_;
    autoStart = settings_.AutoStart;
    haveURL = !publicURL_.empty();
    if (pick) tip = pick();
  }
  tray_.SetMenu(MenuPlan(st, autoStart, haveURL));
  if (tip) tray_.SetTooltip(Tooltip(tip));
}

void TrayApp::refreshMenu() { updateUI({}); }

void TrayApp::showIf(const char* tip, const std::function<bool()>& stillTrue) {
  updateUI([&]() -> const char* { return !stillTrue || stillTrue() ? tip : nullptr; });
}

void TrayApp::onMenuItem(const std::string& id) {
  if (id == "start") {
    spawn([this] { startServer(); });
  } else if (id == "stop") {
    spawn([this] { stopServer(); });
  } else if (id == "exit") {
    spawn([this] {
      stopServer();
      tray_.Stop();
    });
  } else if (id == "copy_address") {
    copyAddress();
  } else if (id == "screenshot") {
    spawn([this] { takeScreenshot(); });
  } else if (id == "settings") {
    openSettings();
  } else if (id == "autostart_on" || id == "autostart_off") {
    toggleAutoStart(id == "autostart_on");
  }
}

void TrayApp::startServer() {
  settings::Settings s;
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_ || state_ != State::kStopped) return;
    state_ = State::kStarting;
    s = settings_;
  }
  log("[tray] startServer called");
  showIf("tip.starting", [&] { return state_ == State::kStarting; });

  const std::string path = deps_.findServer ? deps_.findServer() : "";
  log("[tray] serverPath=" + base::Quote(path));
  auto fail = [&](const char* tip) {
    {
      std::lock_guard lock(mu_);
      state_ = State::kStopped;
    }
    showIf(tip, [&] { return state_ == State::kStopped; });
  };
  if (path.empty()) return fail("tip.noServer");

  process::ChildSpec spec{path, {path}, deps_.env};
  auto args = ServerArgs(s);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  log(fmt::format("[tray] starting server: {} {}", path, ArgsForLog(args)));
  auto started = deps_.start(spec);
  if (!started) {
    log("[tray] cmd.Start error: " + started.error().message());
    return fail("tip.noStart");
  }
  auto c = std::make_shared<Child>();
  c->proc = std::move(*started);
  log(fmt::format("[tray] server started, PID={}", c->proc->Pid()));
  bool abandon = false;
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) {
      abandon = true;
      state_ = State::kStopped;
    } else {
      cmd_ = c;
      state_ = State::kRunning;
      publicURL_.clear();
    }
  }
  if (abandon) {
    deps_.endTree(*c->proc);
  } else {
    showIf("tip.waitingURL", [&] { return cmd_ == c; });
  }
  spawn([this, c] { readOutput(c); });

  // The exit watcher, on this thread: the child ends with the thread that
  // started it on Linux.
  c->proc->Wait();
  {
    std::unique_lock lock(mu_);
    c->exited = true;
    wake_.notify_all();
    if (!wake_.wait_for(lock, kDrain, [&] { return c->readerDone; })) c->proc->CancelReads();
  }
  bool current = false;
  {
    std::lock_guard lock(mu_);
    if (cmd_ == c) {
      current = true;
      cmd_.reset();
      state_ = State::kStopped;
      publicURL_.clear();
    }
  }
  if (current) showIf("tip.stopped", [&] { return state_ == State::kStopped; });
}

void TrayApp::readOutput(std::shared_ptr<Child> c) {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu_);
    secrets = {settings_.AuthToken, settings_.AgentToken};
  }
  std::string pending[2];
  bool dead[2] = {false, false};
  char buf[16384];
  for (;;) {
    process::ChildProcess::Stream from;
    long n = c->proc->Read(buf, sizeof buf, &from);
    if (n <= 0) break;
    int i = from == process::ChildProcess::Stream::kStdout ? 0 : 1;
    if (dead[i]) continue;
    pending[i].append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending[i].find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending[i].substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log("[server] " + MaskSecrets(line, secrets));
      auto info = ReadServerLine(line, deps_.domain);
      bool changed = false;
      {
        std::lock_guard lock(mu_);
        if (info.localUI) localUIURL_ = *info.localUI;
        if (info.publicURL && cmd_ == c) {
          publicURL_ = *info.publicURL;
          changed = true;
        }
      }
      if (changed) showIf("tip.running", [&] { return cmd_ == c; });
    }
    pending[i].erase(0, start);
    if (pending[i].size() > kMaxLine) {
      dead[i] = true;
      pending[i].clear();
    }
  }
  std::lock_guard lock(mu_);
  c->readerDone = true;
  wake_.notify_all();
}

void TrayApp::stopServer() {
  std::shared_ptr<Child> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(cmd_);
    cmd_.reset();
    state_ = State::kStopped;
    publicURL_.clear();
  }
  if (c) {
    log(fmt::format("[tray] stopping server PID={}", c->proc->Pid()));
    if (deps_.endTree) deps_.endTree(*c->proc);
    std::unique_lock lock(mu_);
    if (!wake_.wait_for(lock, kStopWait, [&] { return c->exited; })) {
      lock.unlock();
      c->proc->Kill();
      log("[tray] server did not end in time; killed");
    } else {
      lock.unlock();
      log("[tray] server stopped");
    }
  }
  // A server started while this one was ending keeps its own tooltip.
  showIf("tip.stopped", [&] { return state_ == State::kStopped; });
}

void TrayApp::copyAddress() {
  std::string url, token;
  {
    std::lock_guard lock(mu_);
    url = publicURL_;
    token = settings_.AuthToken;
  }
  if (url.empty()) {
    showIf("tip.noURL", {});
  } else {
    if (deps_.copyToClipboard) deps_.copyToClipboard(AddressWithToken(url, token));
    showIf("tip.copied", {});
  }
  restoreTooltipLater();
}

void TrayApp::showTooltipText(const std::string& text) {
  std::lock_guard ui(uiMu_);
  State st;
  bool autoStart, haveURL;
  {
    std::lock_guard lock(mu_);
    st = state_;
    autoStart = settings_.AutoStart;
    haveURL = !publicURL_.empty();
  }
  tray_.SetMenu(MenuPlan(st, autoStart, haveURL));
  tray_.SetTooltip(text);
}

void TrayApp::takeScreenshot() {
  showIf("tip.shotSaving", {});
  std::vector<std::string> targets;
  std::string token;
  {
    std::lock_guard lock(mu_);
    targets = ScreenshotTargets(localUIURL_, publicURL_);
    token = settings_.AuthToken;
  }
  auto png = FetchScreenshot(targets, token, [this](const std::string& l) { log(l); });
  if (!png) {
    log("[tray] server screenshot unavailable (" + png.error().message() +
        "), trying local backends");
    auto local = LocalScreenshotFallback(deps_.home);
    log("[tray] screenshot failed: " + png.error().message() +
        " (local: " + local.error().message() + ")");
    showIf("tip.shotFail", {});
  } else if (auto path = SaveScreenshotPNG(*png, ScreenshotDir(deps_.home), std::time(nullptr));
             !path) {
    log("[tray] screenshot save failed: " + path.error().message());
    showIf("tip.shotFail", {});
  } else {
    log(fmt::format("[tray] screenshot saved: {} ({} bytes)", *path, png->size()));
    std::string tip = Tooltip("tip.shotSaved");
    if (auto at = tip.find("%s"); at != std::string::npos) tip.replace(at, 2, *path);
    showTooltipText(tip);
    if (deps_.openImage) deps_.openImage(*path);
  }
  restoreTooltipLater();
}

void TrayApp::openSettings() {
  settings::Settings copy;
  std::string address, token, oldKey;
  bool wasRunning;
  {
    std::unique_lock lock(mu_);
    if (settingsDialogOpen_) {
      lock.unlock();
      log("[tray] settings dialog already open — ignoring");
      return;
    }
    settingsDialogOpen_ = true;
    copy = settings_;
    address = publicURL_;
    token = settings_.AuthToken;
    oldKey = settings_.AgentToken;
    wasRunning = state_ == State::kRunning || state_ == State::kStarting;
  }
  std::optional<DialogResult> r;
  if (deps_.runDialog) {
    r = deps_.runDialog(copy, address, token);
  } else {
    log("[tray] settings dialog: not available on this system");
  }
  {
    std::lock_guard lock(mu_);
    settingsDialogOpen_ = false;
  }
  if (!r || !r->ok) return;
  settings::Settings next = SettingsFromDialog(copy, *r);
  if (next.AuthToken.empty()) {
    if (auto fresh = deps_.generateToken ? deps_.generateToken() : base::Result<std::string>("");
        fresh && !fresh->empty()) {
      next.AuthToken = *fresh;
      log("[tray] access token cleared by user — new token generated");
    } else {
      // Without a token anyone who finds the address could use the desktop:
      // keep the one in use.
      next.AuthToken = copy.AuthToken;
      log("[tray] access token cleared by user, but no new one could be made — keeping the old "
          "one");
    }
  }
  spawn(
      [this, next, oldKey, token, wasRunning] { applySettings(next, oldKey, token, wasRunning); });
}

void TrayApp::applySettings(settings::Settings next, const std::string& oldKey,
                            const std::string& oldToken, bool wasRunning) {
  {
    std::lock_guard lock(mu_);
    settings_ = next;
  }
  if (auto st = deps_.save ? deps_.save(next) : base::Status{}; !st) {
    log("save settings: " + st.error().message());
  } else {
    log(fmt::format("[tray] settings saved (key_len={} token_len={} lang={})",
                    next.AgentToken.size(), next.AuthToken.size(), next.Language));
  }
  SetUILanguage(
      ChooseLanguage(next.Language, deps_.systemLanguage ? deps_.systemLanguage() : "en"));
  refreshMenu();
  applyAutoStart(next.AutoStart);
  const ApplyPlan plan = PlanApply(next, oldKey, oldToken, wasRunning);
  if (plan.killStaleOldKey) {
    log("[tray] kavio key changed — killing stale clients of the old key");
    if (deps_.killStale) deps_.killStale(oldKey);
  }
  if (plan.killStaleNoKey && deps_.killStale) deps_.killStale("");
  if (plan.restartServer) {
    stopServer();
    spawn([this] { startServer(); });
  }
}

void TrayApp::applyAutoStart(bool on) {
  if (on) {
    if (auto st = deps_.enableAutoStart ? deps_.enableAutoStart(deps_.exePath) : base::Status{};
        !st) {
      log("autostart enable: " + st.error().message());
    }
  } else if (auto st = deps_.disableAutoStart ? deps_.disableAutoStart() : base::Status{}; !st) {
    log("autostart disable: " + st.error().message());
  }
}

void TrayApp::toggleAutoStart(bool on) {
  applyAutoStart(on);
  settings::Settings copy;
  {
    std::lock_guard lock(mu_);
    settings_.AutoStart = on;
    copy = settings_;
  }
  if (auto st = deps_.save ? deps_.save(copy) : base::Status{}; !st) {
    log("save settings: " + st.error().message());
  }
  refreshMenu();
}

void TrayApp::restoreTooltipLater() {
  spawn([this] {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, deps_.restoreAfter, [&] { return shuttingDown_; })) return;
    }
    updateUI(
        [&]() -> const char* { return state_ == State::kRunning ? "tip.running" : "tip.stopped"; });
  });
}

void TrayApp::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_ && tasks_.empty() && !cmd_) return;
    shuttingDown_ = true;
    wake_.notify_all();
  }
  stopServer();
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) t.join();
  }
}

}  // namespace pelora::trayapp
