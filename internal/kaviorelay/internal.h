#pragma once
// Shared by the relay's own .cpp files only: the Relay's private state and
// the decisions that run on its store thread (admitting a control
// connection, registering a subdomain). Beast stays out of this header.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "internal/base/conn_gate.h"
#include "internal/base/log.h"
#include "internal/base/sparse_log.h"
#include "internal/kaviorelay/budget.h"
#include "internal/kaviorelay/kaviorelay.h"
#include "internal/kaviorelay/limiter.h"
#include "internal/kaviorelay/placement.h"
#include "internal/kaviorelay/registry.h"
#include "internal/kaviorelay/store.h"
#include "internal/wire/wire.h"

namespace pelora::kaviorelay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bulk bytes a tunnel's outbox holds before producers wait.
inline constexpr size_t kOutboxBulkBytes = 4 << 20;
// The reason text of a refused handshake is cut to this many bytes.
inline constexpr size_t kMaxReasonBytes = 512;
// Management API request bodies larger than this are refused (413).
inline constexpr size_t kMaxAPIBody = 16 * 1024;
// Free tunnels' tokens are valid this long.
inline constexpr std::chrono::hours kFreeTokenLife{24};
// A visitor's request body through a tunnel: larger ones get 413. Its
// Base64 in one `request` message must stay within the message limit.
inline constexpr size_t kMaxUploadBytes = 2 << 20;
static_assert(kMaxUploadBytes / 3 * 4 + 64 * 1024 < wire::kMaxMessageBytes);

// The query of a control handshake, as the client sends it (unescaped).
struct ControlQuery {
  std::string key, client_id;
};
ControlQuery ParseControlQuery(std::string_view target);

// The outcome of a control handshake's credentials.
struct Admission {
  int status = 0;  // 0: admitted; else the HTTP status of the refusal
  std::string reason;
  bool auth_failure = false;  // counts against the address (AddressLimiter)
  // Admitted credentials whose tunnel may not open now: the upgrade goes
  // through and the connection is closed at once with this code and reason
  // (the client shows the reason and tries again later).
  uint16_t close_code = 0;
  TunnelIdentity identity;
  wire::Connected connected;
};

// A complete HTTP reply of the API and the relay's own pages.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

// Where a request goes: visitors of a registered subdomain are recognised by
// Host first (their own "/ws" and "/kavio-api/" paths belong to the tunnel);
// on every other host "/ws" is the control endpoint and "/kavio-api/" the
// management API; the rest are visitors of free tunnels (by path code).
enum class Route { kControl, kAPI, kFreeVisitor, kSubdomainVisitor };
Route RouteOf(const Options& o, std::string_view host, std::string_view path);
// The subdomain label a Host header names ("web" for "Web.base.:443"), or
// "" when it names no single label under the domain base or a reserved one.
std::string SubdomainOf(const Options& o, std::string_view host);
// The single label under domainBase that a Host header (or host[:port])
// names, reserved or not; "" when none.
std::string LabelUnder(std::string_view domainBase, std::string_view host);

struct Relay::Impl {
  explicit Impl(Options o)
      : opts(std::move(o)),
        bodies(opts.relay_body_budget),
        gate(base::ConnGate::Limits{static_cast<size_t>(opts.max_conns), 0,
                                    static_cast<size_t>(opts.max_waiting),
                                    static_cast<size_t>(opts.max_waiting_per_address)}),
        limiter(opts.auth_fail_limit),
        freeLimiter(opts.free_per_minute) {
    unsigned n = opts.threads > 0 ? static_cast<unsigned>(opts.threads)
                                  : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; i++) {
      // Each is run by exactly one thread.
      iocs.push_back(std::make_unique<asio::io_context>(1));
      keepRunning.push_back(asio::make_work_guard(*iocs.back()));
    }
  }

  Options opts;
  // Visitors' request bytes held for all tunnels (budget.h); declared
  // before everything that may hold some.
  ByteBudget bodies;
  std::unique_ptr<Store> store;
  std::string key;  // relay key (subdomain tokens)
  // One io_context per serving thread, each run by that thread alone. A
  // connection lives on one of them; a tunnel's visitors move to their
  // tunnel's (serveConn), so the tunnel and the requests through it share a
  // thread and nothing is handed across threads per request, while other
  // tunnels use the other cores. The first also holds the listeners and the
  // housekeeping. Owned through pointers so that Shutdown can end their
  // pending work (coroutine frames) while the rest of the relay is alive.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::atomic<size_t> nextIoc{0};
  asio::io_context& mainIoc() { return *iocs.front(); }
  // The context that runs t's connection (null when it is none of ours).
  asio::io_context* homeOf(const Tunnel& t) {
    for (auto& io : iocs) {
      if (static_cast<asio::execution_context*>(io.get()) == &t.home()) return io.get();
    }
    return nullptr;
  }
  // Where the next new connection goes: the contexts in turn.
  asio::io_context& pickIoc() {
    return *iocs[nextIoc.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
  }
  asio::thread_pool storePool{1};  // every Store call runs here
  asio::thread_pool maintPool{1};  // Store::Maintain, which may wait for the disk
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> plain, secure;
  std::optional<asio::strand<asio::io_context::executor_type>> acceptorStrand;
  std::unique_ptr<asio::ssl::context> tls;
  std::string httpAddr, tlsAddr;
  Registry registry;
  // Every accepted connection holds a slot of the gate for its life.
  base::ConnGate gate;
  AddressLimiter limiter;      // failed authentications
  AddressLimiter freeLimiter;  // new free tunnels
  // Connected free tunnels per source address (base::SourceKey).
  std::mutex freeMu;
  std::map<std::string, int> freeLive;
  // Claims a place for a free tunnel from ip; false when the address has
  // all it may hold. Each true is matched by one freeEnded.
  // reconnect: it replaces a tunnel this client holds from the same address.
  bool freeStarted(const std::string& ip, bool reconnect);
  void freeEnded(const std::string& ip);
  std::atomic<bool> stopping{false};
  // Ids of visitors' requests and streams, unique for the relay's lifetime
  // (a late message for an ended stream can never reach a new one) and
  // drawn from one counter, so that a binary frame's id names either a
  // stream or a request's reply body, never both.
  std::atomic<uint64_t> exchangeIds{0};

  // TCP entries (tcp_entry.cpp). Bound at start; their acceptors and the
  // exclusive ports live on the acceptor strand.
  struct Entry {
    std::shared_ptr<tcp::acceptor> acc;
    int port = 0;
    std::string addr;
  };
  std::vector<Entry> entries;
  std::unique_ptr<asio::ssl::context> entryTls;  // null: TLS visitors refused
  std::optional<PortRange> portRange;
  struct Exclusive {
    std::shared_ptr<tcp::acceptor> acc;
    std::shared_ptr<Tunnel> owner;
  };
  std::map<int, Exclusive> exclusive;  // acceptor strand only
  // Acceptor strand: places t's services (replacing its last registration)
  // and binds their exclusive ports.
  wire::TcpRegistered registerTcp(const std::shared_ptr<Tunnel>& t,
                                  const std::vector<wire::TcpRegisterService>& services);
  // Acceptor strand: closes t's exclusive ports.
  void releaseTcp(const Tunnel* t);
  void startEntries();  // acceptor strand
  void closeEntries();  // acceptor strand

  // Running tunnel connections, so that Shutdown can wait for them.
  std::mutex liveMu;
  std::condition_variable liveCv;
  int live = 0;
  void tunnelStarted();
  void tunnelEnded();

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (opts.verbose) base::LogLine("[relay] " + fmt::format(f, std::forward<A>(a)...));
  }
  // A verbose line for a refusal that anyone can cause (a bad token, a
  // connection over a cap): at most one every few seconds, with a count of
  // those left out.
  template <class... A>
  void logRefusal(fmt::format_string<A...> f, A&&... a) {
    if (!opts.verbose) return;
    auto left = refusalLog.Allow();
    if (!left) return;
    std::string line = "[relay] " + fmt::format(f, std::forward<A>(a)...);
    if (*left) line += fmt::format(" ({} more refusals since the last report)", *left);
    base::LogLine(line);
  }
  base::SparseLog refusalLog;

  // Store thread only.
  Admission admit(const ControlQuery& q, const std::string& host, const std::string& client_ip);
  Reply registerSubdomain(std::string_view authorization, std::string_view body,
                          bool* auth_failure);

  std::string subdomainHost(const std::string& name) const { return name + "." + opts.domain_base; }

  // A slot of the gate for a connection just accepted; null when it may
  // not come in (then it is closed already, and a line logged).
  base::ConnGate::SlotPtr admitConn(tcp::socket& sock, const std::string& ip,
                                    std::string_view where);

  // Serving (serve.cpp).
  void startServing();
  void beginShutdown();
};

// A listener on "host:port", "[v6]:port" or ":port" (every interface, IPv6
// and IPv4), and the address it is bound to.
base::Result<std::unique_ptr<tcp::acceptor>> BindListener(asio::io_context& ioc,
                                                          const std::string& addr);
std::string EndpointText(const tcp::acceptor& acc);

// The completion of a detached coroutine: a fault inside one connection
// (or loop) is logged and ends that one only.
inline auto LogFault(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      base::Logf("[relay] {}: {}", what, x.what());
    }
  };
}

// {"error": message} as an API reply.
Reply ErrorReply(int status, std::string_view message);

}  // namespace pelora::kaviorelay
