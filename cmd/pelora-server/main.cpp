// pelora-server: configuration, access token, listener, serving, orderly stop.
#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cmd/pelora-server/listener.h"
#include "cmd/pelora-server/tunnel_start.h"
#include "internal/base/filelimit.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/home_dir.h"
#include "internal/base/log.h"
#include "internal/capture/capture.h"
#include "internal/config/config.h"
#include "internal/server/server.h"

using namespace pelora;

namespace {

// The user's console: the standard output is a terminal, not a file or a
// pipe that a service manager may keep as a log.
bool stdoutIsConsole() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

// A server whose token the user did not give shows the page's link with the
// token once, so that the local page can be opened at all. The token is the
// user's own secret on their own console; it never goes to the log
// (standard error), which may be kept.
void showLocalLink(const std::string& boundAddr, const std::string& token) {
  if (!stdoutIsConsole()) return;
  std::printf("open in browser: %s\n", startup::LocalLink(boundAddr, token).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  config::Config cfg = config::FromEnv();
  std::string agentToken;
  bool noClipboard = !cfg.Clipboard;

  base::FlagSet fs("pelora-server");
  fs.String("listen", &cfg.ListenAddr, "local WebSocket bind address");
  fs.String("quality", &cfg.DefaultQuality, "quality preset: low|medium|high");
  fs.String("mode", &cfg.Mode, "connection mode: auto|p2p|relay");
  fs.Int("fps", &cfg.MaxFPS, "frame rate cap");
  fs.String("token", &cfg.AuthToken,
            "client auth token (auto-generated and persisted in <data-dir>/auth_token when empty)");
  fs.Bool("tunnel", &cfg.Tunnel.Enabled, "spawn the Kavio client");
  fs.String("kavio-agent-token", &agentToken,
            "Kavio agent token (e.g. kva_...) for automatic subdomain registration");
  fs.String("kavio-subdomain", &cfg.Tunnel.Subdomain,
            "Kavio subdomain name (auto-generated if empty)");
  fs.String("kavio-token", &cfg.Tunnel.Token,
            "Kavio tunnel token (e.g. kvt_...); overrides automatic registration");
  fs.Bool("tcp-only", &cfg.Tunnel.TCPOnly, "use a TCP-only tunnel");
  fs.Bool("no-clipboard", &noClipboard, "disable clipboard sharing");
  fs.Bool("verbose", &cfg.Verbose, "verbose logging");
  fs.Bool("demo", &cfg.Demo, "use the synthetic in-memory desktop backend (headless)");
  fs.String("cdp-addr", &cfg.CDPAddr, "Chrome DevTools Protocol address (e.g. 127.0.0.1:9222)");
  fs.String("data-dir", &cfg.DataDir,
            "directory for persistent state (subdomain info). Defaults to ~/.pelora. Env: "
            "PELORA_DATA_DIR");
  fs.ParseOrExit(argc, argv);
  cfg.Clipboard = !noClipboard;

  if (auto st = cfg.Validate(); !st) {
    std::fprintf(stderr, "config error: %s\n", st.error().message().c_str());
    return 2;
  }
  if (cfg.DataDir.empty()) cfg.DataDir = base::HomeSubdir(".pelora");

  // Stop requests are waited for below; prepared before any thread starts.
  startup::PrepareStop();

  base::Logf("Pelora starting (quality={} mode={} fps={} clipboard={} cdp={})", cfg.DefaultQuality,
             cfg.Mode, cfg.MaxFPS, base::BoolText(cfg.Clipboard), cfg.CDPAddr);

  const bool tokenGiven = !cfg.AuthToken.empty();
  if (!tokenGiven) {
    auto tok = config::loadOrGenAuthToken(cfg.DataDir);
    if (!tok) base::Fatalf("[pelora] cannot create an access token: {}", tok.error().message());
    if (!tok->warning.empty()) base::Logf("[pelora] warning: {}", tok->warning);
    if (tok->has_err) {
      base::Logf("[pelora] warning: could not persist auto-generated token: {}",
                 tok->err.message());
    }
    std::string path = config::TokenPath(cfg.DataDir);
    if (tok->generated) {
      base::Logf("[pelora] no token configured — auto-generated access token (saved in {})", path);
    } else {
      base::Logf("[pelora] reusing saved access token from {}", path);
    }
    cfg.AuthToken = tok->token;
  }

  // Many viewers and idle visitors need more descriptors than the usual default.
  base::RaiseFileLimit();

  // The desktop is chosen once: the native one when it can be opened now,
  // else the demo desktop. A viewer is never switched to a fake desktop
  // later because the native one failed for a moment.
  if (!cfg.Demo) {
    if (auto probe = capture::NewNative(); probe) {
      (void)(*probe)->Close();
    } else {
      base::Logf("[pelora] no native desktop ({}): serving the demo desktop",
                 probe.error().message());
      cfg.Demo = true;
    }
  }

  server::Server srv("", cfg);

  const std::string configured = cfg.ListenAddr;
  auto l = startup::pickListener(cfg.ListenAddr, 5);
  if (!l) {
    base::Fatalf("bind local WebSocket address (tried {} + {} attempts): {}", configured, 5,
                 l.error().message());
  }
  if (l->addr != cfg.ListenAddr) {
    base::Logf("[pelora] address {} was busy, using {} instead", cfg.ListenAddr, l->addr);
    cfg.ListenAddr = l->addr;
    if (cfg.Tunnel.LocalPort == 0) cfg.Tunnel.LocalPort = config::portFromAddr(l->addr);
  }
  base::Logf("local UI:   http://{}", cfg.ListenAddr);
  if (!tokenGiven) showLocalLink(cfg.ListenAddr, cfg.AuthToken);

  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  auto served = srv.Serve(l->fd, l->ipv6, static_cast<int>(cores),
                          [](const base::Error& e) { base::Fatalf("http: {}", e.message()); });
  if (!served) base::Fatalf("http: {}", served.error().message());

  // The tunnel comes up on a thread of its own: registration and the
  // client's start may take minutes, and a stop signal must still be heard.
  // Stopping the thread stops the client, which also dies with this process
  // however it ends.
  std::jthread tunnelThread;
  if (cfg.Tunnel.Enabled) {
    int localPort =
        cfg.Tunnel.LocalPort != 0 ? cfg.Tunnel.LocalPort : config::portFromAddr(cfg.ListenAddr);
    tunnelThread = std::jthread([&srv, &cfg, agentToken, localPort](std::stop_token stop) {
      startup::TunnelStartDeps deps;
      deps.setRelayURL = [&srv](std::string url) { srv.SetRelayURL(std::move(url)); };
      auto t = startup::StartTunnel(localPort, agentToken, cfg, deps, stop);
      if (!t) return;
      {
        std::stop_callback onStop(stop, [&t] { t->Stop(); });
        t->WaitDone();
      }
      base::Logf("tunnel exited");
    });
  } else {
    base::Logf("tunnel disabled; open http://{} in a browser on this host", cfg.ListenAddr);
  }

  startup::WaitForStop();
  base::Logf("shutting down…");
  if (tunnelThread.joinable()) {
    tunnelThread.request_stop();
    tunnelThread.join();
  }
  srv.Shutdown(std::chrono::seconds(3));
  return 0;
}
