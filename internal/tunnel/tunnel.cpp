#include "internal/tunnel/tunnel.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/home_dir.h"
#include "internal/base/text.h"
#include "internal/base/utf8_path.h"
#include "internal/process/child.h"
#include "internal/wire/endpoints.h"

namespace pelora::tunnel {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
constexpr std::string_view kExe = ".exe";
constexpr std::string_view kOS = "windows";
#else
constexpr std::string_view kExe = "";
constexpr std::string_view kOS = "linux";
#endif
#if defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "amd64";
#endif

// The names a client distribution uses for the executable.
std::array<std::string, 3> distributedNames() {
  return {fmt::format("kavio-client-{}-{}{}", kOS, kArch, kExe), "kavio-client.exe", "kavio.exe"};
}

bool existsAny(const std::string& path) {
  const fs::path p = base::PathFromUtf8(path);
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && fs::exists(p, ec);
}

bool existsNotFolder(const std::string& path) {
  const fs::path p = base::PathFromUtf8(path);
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

bool hasKey(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry[key.size()] == '=' &&
#ifdef _WIN32
         base::EqualFold(entry.substr(0, key.size()), key);
#else
         entry.substr(0, key.size()) == key;
#endif
}

}  // namespace

base::Result<std::string> ResolveBinary(const std::string& binary) {
  std::string self = process::SelfExecutable();
  return ResolveBinaryFrom(
      binary, self.empty() ? "" : base::Utf8FromPath(base::PathFromUtf8(self).parent_path()));
}

base::Result<std::string> ResolveBinaryFrom(const std::string& binary, const std::string& ownDir) {
  if (!binary.empty()) {
    if (existsAny(binary)) return binary;
    if (auto p = process::LookPath(binary); !p.empty()) return p;
  }
  // Beside the server first: an installed pair finds each other before any
  // other client on the machine.
  if (!ownDir.empty()) {
    const fs::path dir = base::PathFromUtf8(ownDir);
    std::vector<std::string> names = {"kavio-client" + std::string(kExe)};
    for (auto& n : distributedNames()) names.push_back(n);
    for (const auto& n : names) {
      std::string p = base::Utf8FromPath(dir / n);
      if (existsNotFolder(p)) return p;
    }
  }
  for (const char* n : {"kavio", "kavio-client"}) {
    if (auto p = process::LookPath(n); !p.empty()) return p;
  }
  std::vector<std::string> fixed = {"/usr/local/bin/kavio", "/usr/bin/kavio", "./kavio-client",
                                    "./kavio"};
  if (std::string home = base::HomeDir(); !home.empty())
    fixed.push_back(home + "/.local/bin/kavio");
  for (const auto& p : fixed) {
    if (existsNotFolder(p)) return p;
  }
  return base::Fail("tunnel: kavio client not found (install with `pip install kavio` or see " +
                    wire::CurrentEndpoints().api_base + ")");
}

bool IsScript(const std::string& path) {
  std::ifstream f(base::PathFromUtf8(path), std::ios::binary);
  char head[2] = {};
  return f.read(head, 2) && head[0] == '#' && head[1] == '!';
}

std::string UnwrapNativeClient(const std::string& path) {
  if (!IsScript(path)) return path;
  std::vector<fs::path> roots;
  if (std::string home = base::HomeDir(); !home.empty()) {
    roots.push_back(base::PathFromUtf8(home) / ".local/lib");
    roots.push_back(base::PathFromUtf8(home) / ".local/lib64");
  }
  for (const char* r : {"/usr/local/lib", "/usr/lib", "/opt/homebrew/lib"}) roots.emplace_back(r);
  for (const auto& root : roots) {
    // The interpreters' folders (python3*) in name order, as a glob lists them.
    std::vector<fs::path> pythons;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (base::Utf8FromPath(it->path().filename()).starts_with("python3")) {
        pythons.push_back(it->path());
      }
    }
    std::sort(pythons.begin(), pythons.end());
    for (const auto& name : distributedNames()) {
      for (const char* packages : {"site-packages", "dist-packages"}) {
        for (const auto& py : pythons) {
          fs::path p = py / packages / "kavio" / "bin" / name;
          if (fs::exists(p, ec)) return base::Utf8FromPath(p);
        }
      }
    }
  }
  return "";
}

std::vector<std::string> BuildArgs(const Config& cfg, bool tokenOnCommandLine) {
  std::vector<std::string> args;
  if (tokenOnCommandLine && !cfg.Token.empty()) args.insert(args.end(), {"-k", cfg.Token});
  args.push_back(cfg.TCPOnly ? "--tcp-ports" : "-p");
  args.push_back(std::to_string(cfg.LocalPort));
  return args;
}

std::string PublicURLFromLine(std::string_view line) {
  std::string_view t = line;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  std::string lower = base::ToLower(t);
  if (!lower.starts_with("[ok]")) return "";
  if (lower.find("proxy url") == std::string::npos &&
      lower.find("subdomain mode") == std::string::npos) {
    return "";
  }
  size_t a = t.find("http://"), b = t.find("https://");
  size_t at = std::min(a, b);
  if (at == std::string_view::npos) return "";
  size_t end = t.find_first_of(" \t\n\f\r", at);
  std::string_view url = t.substr(at, end == std::string_view::npos ? t.npos : end - at);
  size_t schemeEnd = url.find("://") + 3;
  return url.size() > schemeEnd ? std::string(url) : "";
}

void LineSplitter::Feed(std::string_view data) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    if (dropped_ > 0 || line_.size() + part.size() > max_) {
      dropped_ += line_.size() + part.size();
      line_.clear();
    } else {
      line_.append(part);
    }
    if (nl == std::string_view::npos) return;
    endLine();
    data.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  if (!line_.empty() || dropped_ > 0) endLine();
}

void LineSplitter::endLine() {
  if (dropped_ > 0) {
    onLong_(dropped_);
    dropped_ = 0;
    return;
  }
  std::string_view l = line_;
  if (l.ends_with('\r')) l.remove_suffix(1);
  onLine_(l);
  line_.clear();
}

struct Tunnel::State {
  Config cfg;
  LogFn logf;

  mutable std::shared_mutex urlMu;
  std::string url;

  std::mutex mu;
  std::condition_variable_any cv;
  bool started = false;  // the waiter has tried to start the child
  std::optional<base::Error> startErr;
  std::string offered;  // the first address the reader found
  bool exited = false;
  bool readerDone = false;
  std::unique_ptr<process::ChildProcess> child;  // set once, before `started`

  std::thread waiter, reader;

  void readOutput();
  void stop();
  void finish();  // stops the child and joins both threads
};

void Tunnel::State::readOutput() {
  bool found = false;
  auto log = [this](std::string_view l) { logf("kavio> " + std::string(l)); };
  auto onLong = [this](size_t n) {
    logf(fmt::format("kavio> [a line of {} bytes was dropped: lines are at most {} bytes]", n,
                     kMaxLine));
  };
  LineSplitter out(
      [&](std::string_view l) {
        log(l);
        if (found) return;
        if (std::string u = PublicURLFromLine(l); !u.empty()) {
          found = true;
          std::lock_guard lock(mu);
          offered = std::move(u);
          cv.notify_all();
        }
      },
      onLong);
  LineSplitter err(log, onLong);
  std::vector<char> buf(64 * 1024);
  process::ChildProcess::Stream from;
  long n;
  while ((n = child->Read(buf.data(), buf.size(), &from)) > 0) {
    (from == process::ChildProcess::Stream::kStdout ? out : err).Feed({buf.data(), size_t(n)});
  }
  out.Finish();
  err.Finish();
  std::lock_guard lock(mu);
  readerDone = true;
  cv.notify_all();
}

void Tunnel::State::stop() {
  if (!child) return;
  {
    std::lock_guard lock(mu);
    if (exited) return;
  }
  // On Windows no interrupt reaches another process: the wait is the grace.
  child->Interrupt();
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, 2s, [&] { return exited; })) {
    lock.unlock();
    child->Kill();
  }
}

void Tunnel::State::finish() {
  stop();
  if (waiter.joinable()) waiter.join();
  if (reader.joinable()) {
    // A grandchild may hold the pipes open after the child ended.
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 1s, [&] { return readerDone; })) child->CancelReads();
    lock.unlock();
    reader.join();
  }
}

base::Result<std::unique_ptr<Tunnel>> Tunnel::Start(Config cfg, std::chrono::nanoseconds wait,
                                                    std::stop_token stop) {
  if (cfg.LocalPort == 0) return base::Fail("tunnel: LocalPort is required");
  auto resolved = ResolveBinary(cfg.Binary);
  if (!resolved) return base::Fail(resolved.error());

  auto s = std::make_shared<State>();
  s->logf = cfg.Logf ? cfg.Logf : [](std::string_view) {};
  s->cfg = std::move(cfg);
  const Config& c = s->cfg;

  // A script wrapper (or the client it starts) may not read kTokenEnv, so
  // it gets the token as -k; our own client takes it from the environment.
  bool wrapper = IsScript(*resolved);
  process::ChildSpec spec;
  spec.program = *resolved;
  bool ownHome = false;
  if (!c.Home.empty()) {
    if (std::string native = UnwrapNativeClient(*resolved); !native.empty()) {
      spec.program = native;
      std::error_code ec;
      fs::create_directories(base::PathFromUtf8(c.Home), ec);
      ownHome = !ec;
    }
  }
  spec.argv.push_back(spec.program);
  for (auto& a : BuildArgs(c, wrapper)) spec.argv.push_back(std::move(a));
  // The child's home and token replace any the server has: with a second
  // HOME entry the client would keep using the user's own folder and stand
  // by against the user's own client.
  for (auto& e : process::Environment()) {
    if (hasKey(e, kTokenEnv) || (ownHome && (hasKey(e, "HOME") || hasKey(e, "USERPROFILE")))) {
      continue;
    }
    spec.env.push_back(std::move(e));
  }
  spec.env.push_back("KAVIO_NON_INTERACTIVE=1");
  if (ownHome) {
    spec.env.push_back("HOME=" + c.Home);
    spec.env.push_back("USERPROFILE=" + c.Home);
  }
  if (!wrapper && !c.Token.empty()) spec.env.push_back(std::string(kTokenEnv) + "=" + c.Token);

  State* st = s.get();
  st->waiter = std::thread([st, spec = std::move(spec)] {
    auto child = process::ChildProcess::Start(spec);
    {
      std::lock_guard lock(st->mu);
      st->started = true;
      if (!child) {
        st->startErr = child.error();
        st->exited = true;
        st->cv.notify_all();
        return;
      }
      st->child = std::move(*child);
      st->cv.notify_all();
    }
    st->child->Wait();
    std::lock_guard lock(st->mu);
    st->exited = true;
    st->cv.notify_all();
  });

  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->started; });
  if (st->startErr) {
    base::Error e = *st->startErr;
    lock.unlock();
    st->waiter.join();
    return base::Fail(base::Wrapf(e, "tunnel: start kavio"));
  }
  st->reader = std::thread([st] { st->readOutput(); });

  auto deadline = std::chrono::steady_clock::now() + wait;
  st->cv.wait_until(lock, stop, deadline, [&] { return !st->offered.empty() || st->exited; });
  if (!st->offered.empty()) {
    std::string url = st->offered;
    lock.unlock();
    {
      std::unique_lock w(st->urlMu);
      st->url = url;
    }
    st->logf("tunnel: public url = " + url);
    return std::unique_ptr<Tunnel>(new Tunnel(std::move(s)));
  }
  bool exited = st->exited;
  lock.unlock();
  st->finish();
  if (exited) return base::Fail("tunnel: kavio client exited before publishing a url");
  if (stop.stop_requested()) return base::Fail("tunnel: start cancelled");
  return base::Fail(
      fmt::format("tunnel: timed out after {} waiting for public url", base::FormatDuration(wait)));
}

Tunnel::~Tunnel() { s_->finish(); }

std::string Tunnel::URL() const {
  std::shared_lock lock(s_->urlMu);
  return s_->url;
}

void Tunnel::WaitDone() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->exited; });
}

bool Tunnel::WaitDoneFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->exited; });
}

void Tunnel::Stop() { s_->stop(); }

}  // namespace pelora::tunnel
