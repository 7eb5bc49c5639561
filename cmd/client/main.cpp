// kavio-client: the proxy subcommands, or options, client identity,
// persisted token, daemon stages, and the tunnel session until a signal or a
// fatal error.
#include <csignal>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "cmd/client/daemon.h"
#include "cmd/client/options.h"
#include "cmd/client/proxy.h"
#include "cmd/client/tray_config.h"
#include "internal/base/allocator.h"
#include "internal/client/client.h"
#include "internal/client/console.h"
#include "internal/client/control_url.h"
#include "internal/client/state.h"
#include "internal/wire/endpoints.h"

using namespace pelora;
namespace asio = boost::asio;
using client::Err;
using client::Errf;
using client::Out;

namespace {

// Shutdown after the first signal takes at most this long in all.
constexpr auto kShutdownLimit = std::chrono::seconds(2);

}  // namespace

int main(int argc, char** argv) {
  base::KeepLargeBuffers();
#ifndef _WIN32
  // A write to a peer that went away is an error to handle, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "ssh-proxy") clientcmd::RunSSHProxy(rest);
    if (args[0] == "tcp-proxy") clientcmd::RunTCPProxy(rest);
    if (args[0] == "rdp") clientcmd::RunRDP(rest);
  }
  clientcmd::DispatchTraySubcommand(args);

  wire::Endpoints ep = wire::CurrentEndpoints();
  clientcmd::Options o;
  std::string error;
  switch (clientcmd::Parse(args, ep.server, &o, &error)) {
    case clientcmd::Outcome::kHelp:
      Err(clientcmd::Usage(ep.server, ep.domain_base));
      return 0;
    case clientcmd::Outcome::kError:
      Err(error + "\n" + clientcmd::Usage(ep.server, ep.domain_base));
      return 2;
    case clientcmd::Outcome::kOk:
      break;
  }
  if (o.stop) clientcmd::StopDaemon();

  std::string clientID = client::LoadOrCreateClientID();
  clientcmd::Resolved r = clientcmd::Resolve(o, ep.server);
  std::string token = r.token;
  // KAVIO_TOKEN is the default of -k: a program that starts the client
  // (pelora-server) passes the token there, not on a command line that every
  // local user can read.
  if (const char* envToken = std::getenv("KAVIO_TOKEN"); token.empty() && envToken) {
    token = envToken;
  }
  if (token.empty()) {
    auto u = client::BuildControlURL(r.server, "", "");
    std::string persisted = u ? client::LoadAuthToken(u->base) : "";
    if (!persisted.empty()) {
      Out("  [Info] Reusing persisted auth_token for stable tunnel URL\n");
      token = persisted;
    }
  }
  if (r.local_port == 0 && o.tcp_ports.empty()) {
    Err("Error: either -p (local port) or --tcp-ports must be specified.\n");
    Err("Use -p PORT for HTTP tunneling, or --tcp-ports 22 for SSH/RDP forwarding.\n");
    Err("Run 'kavio-client --help' for more information.\n");
    return 1;
  }

  const char* stageEnv = std::getenv("KORVA_DAEMON");
  std::string stage = stageEnv ? stageEnv : "";
  if (o.daemon) {
    if (stage == "1") clientcmd::DaemonFork2(args);
    if (stage == "2") {
      clientcmd::RedirectStdio();
    } else {
      clientcmd::StartDaemon(args);
    }
  }
  bool pidFile = o.daemon || stage == "2";
  if (pidFile) clientcmd::WritePIDFile();

  asio::io_context io(1);
  client::Settings settings{r.server, token, r.local_port, o.host, r.p2p, o.tcp_ports, clientID};
  client::TunnelClient tunnel(io, settings);

  asio::signal_set signals(io);
  for (int s : clientcmd::StopSignals()) signals.add(s);
  asio::steady_timer deadline(io);
  bool stopping = false;
  std::function<void(boost::system::error_code, int)> onSignal = [&](boost::system::error_code ec,
                                                                     int) {
    if (ec) return;
    if (stopping) {
      // A second signal: the user wants out now.
      if (pidFile) clientcmd::RemovePIDFile();
      std::_Exit(1);
    }
    stopping = true;
    Out("\n  Received signal, shutting down...\n");
    tunnel.Close();
    deadline.expires_after(kShutdownLimit);
    deadline.async_wait([&](boost::system::error_code dec) {
      if (!dec) io.stop();
    });
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  base::Status result;
  asio::co_spawn(io, tunnel.Run(), [&](std::exception_ptr e, base::Status st) {
    result = e ? base::Status(base::Fail("internal error")) : std::move(st);
    signals.cancel();
    deadline.cancel();
    io.stop();
  });
  io.run();

  if (pidFile) clientcmd::RemovePIDFile();
  if (!result) {
    Errf("Error: {}\n", result.error());
    return 1;
  }
  Out("\n  Stopped\n");
  return 0;
}
