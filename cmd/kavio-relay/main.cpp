// kavio-relay: the self-hostable tunnel service. Reads its settings
// (KAVIO_RELAY_* environment, then options), serves until SIGINT or SIGTERM,
// then closes every tunnel with 1001. `agent …` subcommands manage the
// agents that may register subdomains.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include <fmt/ranges.h>

#include "internal/base/allocator.h"
#include "internal/base/duration.h"
#include "internal/base/filelimit.h"
#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/kaviorelay/kaviorelay.h"

using namespace pelora;

namespace {

// Turns an option's text into milliseconds. *out is written only on success, so a rejected text
// leaves the earlier setting in place. The cast drops any part below a millisecond: 1,999,999 ns
// becomes 1 ms, and a positive value under 1 ms becomes 0. Nothing here rejects zero.
bool parseDuration(const std::string& text, const char* name, std::chrono::milliseconds* out) {
  std::chrono::nanoseconds d{};
  if (!base::ParseDuration(text, &d)) {
    std::fprintf(stderr, "invalid value %s for -%s: not a duration (like 90s or 1m30s)\n",
                 base::Quote(text).c_str(), name);
    return false;
  }
  *out = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return true;
}

// Counterpart of parseDuration for sizes. ParseByteSize gets the caller's field directly, with no
// local in between, so after a false return the field should not be relied on; main exits in that
// case.
bool parseBytes(const std::string& text, const char* name, size_t* out) {
  if (!kaviorelay::ParseByteSize(text, out)) {
    std::fprintf(stderr, "invalid value %s for -%s: not a byte size (like 16MiB or 1048576)\n",
                 base::Quote(text).c_str(), name);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  base::KeepLargeBuffers();
  // Every visitor and tunnel is a descriptor; the usual soft limit of 1,024
  // would be the relay's capacity.
  base::RaiseFileLimit();
  // What a burst of visitors leaves in the heaps goes back once the relay
  // is idle (see the maintenance loop); few heaps keep that to a few peaks.
  base::LimitHeaps(4);
  // The environment is read before the options so that its values become the defaults the options
  // overwrite. An error here returns before the command line is looked at, so a bad KAVIO_RELAY_*
  // value stops even -h.
  auto env = kaviorelay::OptionsFromEnv();
  if (!env) {
    std::fprintf(stderr, "config error: %s\n", env.error().message().c_str());
    return 2;
  }
  // A modifiable copy: the flag set below is given the addresses of its fields, so it has to stay
  // in place until parsing is done.
  kaviorelay::Options o = *env;
  // Durations and sizes are offered as text options, so each setting makes a round trip: formatted
  // here, perhaps overwritten by ParseOrExit, then parsed back into o. An option that was not
  // given is parsed back too, so whatever FormatDuration and FormatByteSize print must be accepted
  // by the matching parser, or a plain start would end with status 2.
  std::string silence = base::FormatDuration(o.silence_limit);
  std::string ping = base::FormatDuration(o.ping_interval);
  std::string replyTimeout = base::FormatDuration(o.reply_timeout);
  std::string streamIdle = base::FormatDuration(o.stream_idle_limit);
  std::string directCheck = base::FormatDuration(o.direct_check_interval);
  std::string tunnelBudget = kaviorelay::FormatByteSize(o.tunnel_body_budget);
  std::string relayBudget = kaviorelay::FormatByteSize(o.relay_body_budget);

  base::FlagSet fs("kavio-relay");
  fs.String("listen", &o.listen,
            "HTTP address for the control WebSocket (/ws), the management API and visitors; "
            "empty: none. Env: KAVIO_RELAY_LISTEN");
  fs.String("tls-listen", &o.tls_listen,
            "HTTPS address for the same routes (needs -tls-cert and -tls-key). Env: "
            "KAVIO_RELAY_TLS_LISTEN");
  fs.String("tls-cert", &o.tls_cert, "PEM certificate chain file. Env: KAVIO_RELAY_TLS_CERT");
  fs.String("tls-key", &o.tls_key, "PEM private key file. Env: KAVIO_RELAY_TLS_KEY");
  fs.String("free-host", &o.free_host,
            "public host[:port] of free tunnels' URLs (https://HOST/<code>); empty: the Host the "
            "client connected to. Env: KAVIO_RELAY_FREE_HOST");
  fs.String("domain-base", &o.domain_base,
            "base domain of registered subdomains (NAME.BASE, needs a wildcard DNS record); "
            "empty: no registration. Env: KAVIO_RELAY_DOMAIN_BASE");
  fs.String("public-scheme", &o.public_scheme,
            "scheme of the public URLs handed to clients: https or http. Env: "
            "KAVIO_RELAY_PUBLIC_SCHEME");
  fs.String("data-dir", &o.data_dir,
            "folder for the database and the relay key (default ~/.kavio-relay). Env: "
            "KAVIO_RELAY_DATA_DIR");
  fs.String("silence-limit", &silence,
            "close a tunnel with 4008 after this long without inbound traffic. Env: "
            "KAVIO_RELAY_SILENCE_LIMIT");
  fs.String("ping-interval", &ping,
            "send a JSON ping to a tunnel whose client has been quiet this long. Env: "
            "KAVIO_RELAY_PING_INTERVAL");
  fs.String("reply-timeout", &replyTimeout,
            "answer a visitor 504 when the tunnel's client has not begun its reply within this "
            "long. Env: KAVIO_RELAY_REPLY_TIMEOUT");
  fs.String("stream-idle-limit", &streamIdle,
            "cut a visitor's reply whose body brought nothing (not even a keep-alive) for this "
            "long. Env: KAVIO_RELAY_STREAM_IDLE_LIMIT");
  fs.String("direct-check-interval", &directCheck,
            "check (connect to) a tunnel's reported direct addresses at most once per this "
            "interval. Env: KAVIO_RELAY_DIRECT_CHECK_INTERVAL");
  fs.String("tcp-entry", &o.tcp_entry,
            "shared TCP entries for the tunnels' TCP services, a comma list of listen addresses "
            "(like :22,:3389): plain (KAVIO/1 handshake) and TLS (server name) on the same "
            "port; empty: none. Env: KAVIO_RELAY_TCP_ENTRY");
  // Kept as plain text here. A malformed range such as "soon" gets through ParseOrExit and the
  // conversions after it; it is Finish that turns it down, with status 2.
  fs.String("tcp-port-range", &o.tcp_port_range,
            "exclusive ports for TCP services that cannot go on an entry (free tunnels, "
            "conflicts), [HOST:]LO-HI; empty: none. Env: KAVIO_RELAY_TCP_PORT_RANGE");
  fs.String("tcp-tls-cert", &o.tcp_tls_cert,
            "PEM certificate chain for the TLS entry (wildcard *.DOMAIN-BASE); empty: -tls-cert. "
            "Env: KAVIO_RELAY_TCP_TLS_CERT");
  fs.String("tcp-tls-key", &o.tcp_tls_key,
            "PEM private key for the TLS entry; empty: -tls-key. Env: KAVIO_RELAY_TCP_TLS_KEY");
  fs.Int("auth-fail-limit", &o.auth_fail_limit,
         "failed authentications per minute per address before 429 (0: no limit). Env: "
         "KAVIO_RELAY_AUTH_FAIL_LIMIT");
  fs.String("control-host", &o.control_host,
            "host[:port] clients use for the control endpoint, when it is a name under "
            "-domain-base: its label is then never a subdomain. Env: KAVIO_RELAY_CONTROL_HOST");
  fs.String("reserved-names", &o.reserved_names,
            "subdomain labels nobody may register, a comma list, besides www, api, admin, ws, "
            "kavio-api, localhost, mail, relay and the labels of -free-host and -control-host. "
            "Env: KAVIO_RELAY_RESERVED_NAMES");
  // Zero does not mean "no limit" here, as it does for the per-address limits; it asks for a
  // derived value. The same goes for -threads.
  fs.Int("max-conns", &o.max_conns,
         "connections at once (0: from the descriptor limit, with room kept for tunnels). Env: "
         "KAVIO_RELAY_MAX_CONNS");
  fs.Int("max-waiting", &o.max_waiting,
         "connections at once that have not yet sent a whole request, TLS handshake or TCP "
         "handshake line; past it the oldest is closed. Env: KAVIO_RELAY_MAX_WAITING");
  fs.Int("max-waiting-per-address", &o.max_waiting_per_address,
         "of those, from one address (an IPv4 address or an IPv6 /64; 0: no limit). Env: "
         "KAVIO_RELAY_MAX_WAITING_PER_ADDRESS");
  fs.Int("free-per-minute", &o.free_per_minute,
         "new free tunnels per minute from one address (0: no limit). Env: "
         "KAVIO_RELAY_FREE_PER_MINUTE");
  fs.Int("free-live-per-address", &o.free_live_per_address,
         "free tunnels connected at once from one address (0: no limit). Env: "
         "KAVIO_RELAY_FREE_LIVE_PER_ADDRESS");
  fs.Int("threads", &o.threads,
         "I/O threads, each serving its share of the tunnels (0: one per core). Env: "
         "KAVIO_RELAY_THREADS");
  fs.Bool("verbose", &o.verbose, "log every tunnel and refusal. Env: KAVIO_RELAY_VERBOSE");
  fs.String("tunnel-body-budget", &tunnelBudget,
            "visitors' request bytes one tunnel may hold in the relay (bodies being read, "
            "messages waiting for its client); more get 503 with Retry-After. Env: "
            "KAVIO_RELAY_TUNNEL_BODY_BUDGET");
  fs.String("body-budget", &relayBudget,
            "the same for all tunnels together. Env: KAVIO_RELAY_BODY_BUDGET");
  // Fills the variables bound above. Help ends the process in here with status 0, when no thread
  // or listener exists yet. Words that are not options are left in fs.Args().
  fs.ParseOrExit(argc, argv);
  // Has to come after ParseOrExit, which fills the strings, and before Finish, which works on o.
  // With -silence-limit 1m30s, silence holds "1m30s" and o.silence_limit becomes 90,000 ms. The
  // chain stops at the first bad value, so one run reports one error.
  if (!parseDuration(silence, "silence-limit", &o.silence_limit) ||
      !parseDuration(ping, "ping-interval", &o.ping_interval) ||
      !parseDuration(replyTimeout, "reply-timeout", &o.reply_timeout) ||
      !parseDuration(streamIdle, "stream-idle-limit", &o.stream_idle_limit) ||
      !parseDuration(directCheck, "direct-check-interval", &o.direct_check_interval) ||
      !parseBytes(tunnelBudget, "tunnel-body-budget", &o.tunnel_body_budget) ||
      !parseBytes(relayBudget, "body-budget", &o.relay_body_budget)) {
    return 2;
  }
  // Runs on the merged environment and options, ahead of the branch below, so the agent commands
  // and the service work from the same settings.
  if (auto st = kaviorelay::Finish(o); !st) {
    std::fprintf(stderr, "config error: %s\n", st.error().message().c_str());
    return 2;
  }
  // With "-data-dir X agent list" the remaining words are "agent" and "list". Any leftover word
  // leads here, so a stray one never starts the service. The signals are not blocked yet, so
  // Ctrl-C still interrupts an agent command.
  if (!fs.Args().empty()) return kaviorelay::RunAgentCommand(o, fs.Args(), stdout, stderr);

  // The stop signals are taken by sigwait below: block them before any thread starts.
  sigset_t stopSignals;
  // sigaddset needs an initialised set. The same set is used for blocking and for sigwait, so a
  // stop signal added here is covered in both places.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask. Without it, a SIGTERM could be delivered to one of the relay's
  // threads, and its default action would end the process with the tunnels still open. A signal
  // that arrives during Start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a socket whose peer has gone would otherwise kill the whole process; ignored, the
  // write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  auto relay = kaviorelay::Relay::Start(o);
  // Fatalf must not return, since the code below dereferences relay unchecked. A failed start,
  // such as a database file that is not one, exits with 1, while configuration errors exit with 2.
  if (!relay) base::Fatalf("kavio-relay: {}", relay.error().message());
  base::Logf("kavio-relay data in {}; free tunnels at {}://{}/<code>; subdomains {}", o.data_dir,
             o.public_scheme, o.free_host.empty() ? "<Host of the client>" : o.free_host,
             o.domain_base.empty() ? "off (no -domain-base)" : "under " + o.domain_base);
  if (std::string a = (*relay)->HttpAddress(); !a.empty()) {
    base::Logf("kavio-relay listening on http://{} (control endpoint ws://{}/ws)", a, a);
  }
  if (std::string a = (*relay)->TlsAddress(); !a.empty()) {
    base::Logf("kavio-relay listening on https://{} (control endpoint wss://{}/ws)", a, a);
  }
  if (auto entries = (*relay)->TcpEntryAddresses(); !entries.empty()) {
    base::Logf("kavio-relay TCP entries on {} (plain KAVIO/1 and TLS)",
               fmt::format("{}", fmt::join(entries, ", ")));
  }
  // Unlike the addresses above, this is the option's text as given, not something read back from
  // the relay.
  if (!o.tcp_port_range.empty()) {
    base::Logf("kavio-relay exclusive TCP ports {}", o.tcp_port_range);
  }

  int sig = 0;
  // The main thread sleeps here while the relay's own threads serve. Both signals lead to the same
  // stop, so sig is not examined. A second one during Shutdown stays blocked and does not cut it
  // short.
  sigwait(&stopSignals, &sig);
  base::Logf("kavio-relay stopping: closing every tunnel");
  (*relay)->Shutdown(std::chrono::seconds(5));
  // Logged only after Shutdown has returned, so this line marks a completed orderly stop; the exit
  // status is then 0.
  base::Logf("kavio-relay stopped");
  return 0;
}
