#pragma once
// kavio-relay, the self-hostable tunnel service: the control WebSocket that
// tunnel clients hold open (/ws), the management API that servers register
// their subdomains with (/kavio-api/…), and, on the same listeners, the
// visitors' HTTP entry: a free tunnel under its path code on any host, a
// registered subdomain by its Host (WebSocket upgrades included). Visitors
// of the tunnels' TCP services come through the TCP entries (shared ports
// routed by subdomain, plain or TLS) or through exclusive ports from a
// range. Its state (agents, subdomains, free-tunnel tokens) lives in SQLite
// in the data folder.
//
// The program's main() reads Options (environment, then flags), calls
// Relay::Start, waits for a stop signal and calls Shutdown. Start and
// Shutdown are called from the main thread; the relay runs its own threads.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pelora::kaviorelay {

struct Options {
  std::string listen = ":6639";   // HTTP and ws
  std::string tls_listen;         // HTTPS and wss; empty: none
  std::string tls_cert, tls_key;  // PEM files (chain, key) for tls_listen
  // Host (and port) of free tunnels' URLs; empty: the Host the client used.
  std::string free_host;
  // Base domain of registered subdomains; empty: registration is refused.
  std::string domain_base;
  std::string public_scheme = "https";              // of the URLs handed to clients
  std::string data_dir;                             // empty: ~/.kavio-relay
  std::chrono::milliseconds silence_limit{90'000};  // 4008 after this long without inbound traffic
  std::chrono::milliseconds ping_interval{30'000};  // JSON ping to a client quiet this long
  // A visitor whose request the client has not begun to answer this long
  // gets 504.
  std::chrono::milliseconds reply_timeout{100'000};
  // A reply body that stalls this long (no chunk, not even a keep-alive
  // one; clients send those after 20 s of silence) is cut off.
  std::chrono::milliseconds stream_idle_limit{120'000};
  // A tunnel's reported direct addresses are checked (connected to) at
  // most once per this interval, however often its client reports.
  std::chrono::milliseconds direct_check_interval{60'000};
  // Shared TCP entries, a comma list of listen addresses (":22,:3389");
  // empty: none.
  std::string tcp_entry;
  // Exclusive ports for TCP services, "[HOST:]LO-HI"; empty: none.
  std::string tcp_port_range;
  // The TLS entry's wildcard certificate (*.domain_base), PEM chain and
  // key; empty: tls_cert and tls_key. Without any, TLS visitors of the
  // entries are refused.
  std::string tcp_tls_cert, tcp_tls_key;
  // The host (and port) clients reach the control endpoint at, when it is
  // a name under domain_base: its label, like the free host's, is never a
  // subdomain. Empty: unknown (then only the free host's label and the
  // built-in names are kept back).
  std::string control_host;
  // Labels nobody may register besides the built-in ones (ReservedLabels),
  // a comma list.
  std::string reserved_names;
  // Filled by Finish: ReservedLabels of these options.
  std::vector<std::string> reserved_labels;
  int auth_fail_limit = 10;  // failed authentications per minute per address
  // Connections (base/conn_gate.h): all at once (0: from the descriptor
  // limit), those still waiting for a request, handshake or line, and of
  // those per address (an IPv4 address or an IPv6 /64).
  int max_conns = 0;
  int max_waiting = 1024;
  int max_waiting_per_address = 32;
  // Free tunnels per address: new ones a minute (a bucket that holds as
  // many) and connected ones at once; 0: no limit.
  int free_per_minute = 10;
  int free_live_per_address = 10;
  int threads = 0;  // 0: the number of cores
  bool verbose = false;

  // Visitors' request bytes the relay holds for the tunnels' clients (a
  // body being read, its `request` message or body slices waiting to go
  // out), per tunnel and in all. A request that would go past either is
  // answered 503 with Retry-After, its body unread. Per tunnel: room for
  // three whole 2 MiB uploads to a client without the request-bodies
  // extension (each holds its body and its Base64 at once while it is
  // encoded), or sixteen windows of 1 MiB with it, which is more than its
  // outbox lets out at a time anyway. In all: what a small host (1 GB)
  // can give visitors without a token, and the relay's growth bound under
  // a flood of uploads (eight stalled tunnels' worth).
  size_t tunnel_body_budget = 16 << 20;
  size_t relay_body_budget = 128 << 20;
};

// Defaults overridden by the KAVIO_RELAY_* environment variables (see the
// README); a bad value is an error that names the variable.
base::Result<Options> OptionsFromEnv();
// A byte count as the options take it: digits with an optional binary unit
// (KiB, MiB, GiB; K, M, G mean the same), like 16MiB or 1048576.
bool ParseByteSize(std::string_view text, size_t* out);
// The same count written back, in the largest unit that divides it.
std::string FormatByteSize(size_t n);

// Fills defaults (data folder) and checks the combination.
base::Status Finish(Options& o);

class Relay {
 public:
  // Opens the data folder, the database and the relay key, and binds the
  // listeners; serving starts at once on the relay's own threads.
  static base::Result<std::unique_ptr<Relay>> Start(Options opts);
  ~Relay();

  // The bound addresses, e.g. "127.0.0.1:6639"; TlsAddress is empty without TLS.
  std::string HttpAddress() const;
  std::string TlsAddress() const;
  // The TCP entries' bound addresses, in the order given.
  std::vector<std::string> TcpEntryAddresses() const;

  // Stops accepting, closes every tunnel with 1001, waits at most `limit`
  // for them to end and joins the threads. Once.
  void Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `agent add NAME`, `agent list`, `agent revoke NAME` on the data folder's
// database. Writes results to out and errors to err; returns the exit status.
int RunAgentCommand(const Options& opts, const std::vector<std::string>& args, std::FILE* out,
                    std::FILE* err);

// A DNS label as registration accepts it: 1 to 63 of a-z, 0-9 and '-', not
// beginning or ending with '-'.
bool IsDNSLabel(std::string_view s);

// The labels under the domain base that are never a tunnel's: the built-in
// ones (www, api, admin, ws, kavio-api, localhost, mail, relay), those of
// the control and free hosts when they are names under the base, and the
// operator's reserved_names. Lower case, sorted.
std::vector<std::string> ReservedLabels(const Options& o);

}  // namespace pelora::kaviorelay
