#pragma once
// Direct access: the local HTTP service made reachable without the relay,
// over the machine's public IPv6 address or through a UPnP port mapping on
// the router, and reported to the tunnel service (p2p_info) so that it can
// send visitors straight there.
//
// The pure parts (addresses, the SSDP search and its replies, the device
// description, SOAP bodies and answers, the fallback ports) are functions
// tested by table. The network parts block, each with its own time limit,
// and end early when their Stopper is stopped. DirectAccess runs one attempt
// per tunnel connection on a thread of its own and keeps the mapping it made
// leased (an hour at a time) until Stop deletes it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/wire/wire.h"

namespace pelora::client::p2p {

// Where the probes go and where the discovery is sent: settings with build
// defaults, overridden by KAVIO_P2P_IPV4_PROBE, KAVIO_P2P_IPV6_PROBE,
// KAVIO_P2P_IPV6_TEST (comma list) and KAVIO_SSDP_ADDR ("host:port" each,
// IPv6 in brackets). Tests point them at hosts of their own.
struct Targets {
  std::string ipv4Probe, ipv6Probe;
  std::vector<std::string> ipv6Test;
  std::string ssdp;
};
Targets CurrentTargets();

// ---- pure ----

// A local IPv6 address that others can reach: not link-local (fe80), not
// loopback, not unique-local (fc/fd), not "::".
bool UsablePublicIPv6(std::string_view addr);
// The 133-byte M-SEARCH for an Internet gateway device.
std::string SSDPSearch();
// The LOCATION of an SSDP reply ("" when it has none).
std::string LocationFromReply(std::string_view reply);
// The WANIPConnection control URL of a device description: from the parsed
// XML (depth first, in document order), else from the text; "" when there
// is none. Oversized or too deeply nested documents are read as text only.
std::string findControlURL(std::string_view xml);
// A control URL made absolute against the description's location; "" when
// the location cannot be read.
std::string ResolveControlURL(std::string_view location, std::string_view control);
using Args = std::vector<std::pair<std::string, std::string>>;
// The SOAP envelope of a WANIPConnection:1 action.
std::string SOAPBody(std::string_view action, const Args& args);
// From a SOAP answer: the UPnP error code of a fault, and a named value.
std::optional<int> SOAPErrorCode(std::string_view body);
std::optional<std::string> SOAPValue(std::string_view body, std::string_view name);
// The ports tried after the preferred one: +1, -1, +2, -2, ... +10, -10,
// those within 1 to 65535.
std::vector<int> FallbackPorts(int preferred);
// "Tunnel-<code>", or "Tunnel-" with the key's first 8 bytes.
std::string MappingDescription(std::string_view tunnelCode, std::string_view key);
std::string ModeOf(bool ipv6, bool upnp);
std::string ModeLabel(std::string_view mode);

// ---- network ----

class Stopper {
 public:
  void Stop() { source_.request_stop(); }
  bool stopped() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

std::string getLocalIP(const Targets& t);
std::string getPublicIPv6(const Targets& t);
bool testIPv6Connectivity(const Targets& t, const Stopper& s);
bool testDirectReachable(const std::string& host, int port, const Stopper& s);
// The gateway's LOCATION from the first SSDP reply that has one (3 s).
std::string ssdpDiscover(const Targets& t, const Stopper& s);
// The control URL behind a LOCATION (5 s; descriptions above 256 KiB are refused).
std::string getControlURL(const std::string& location, const Stopper& s);
struct SOAPAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};
SOAPAnswer soapCall(const std::string& controlURL, std::string_view action, const Args& args,
                    const Stopper& s);

// ---- the attempt ----

class DirectAccess {
 public:
  struct Env {
    Targets targets;
    std::function<void(const std::string&)> out;     // console lines
    std::function<void(const wire::P2pInfo&)> send;  // to the tunnel service
    std::chrono::seconds lease{3600};
  };
  explicit DirectAccess(Env env);
  ~DirectAccess();  // stopP2P()

  // A new connection: ends an earlier attempt, then tries anew on a thread
  // of its own. publicIP is the address the service saw ("" unknown); send
  // (when set) takes this attempt's p2p_info instead of Env::send.
  void Start(int localPort, std::string publicIP, std::string tunnelCode, std::string key,
             std::function<void(const wire::P2pInfo&)> send = nullptr);
  // Ends the attempt (waiting for it, bounded by its network time limits),
  // deletes the mapping it made and returns to relay mode.
  void stopP2P();
  std::string mode() const;

  // Relay mode's report, on a thread of its own (its probes take seconds).
  void showIPv6Info(int localPort);

 private:
  // What a UPnP mapping of this attempt maps and names.
  struct Mapping {
    int localPort = 0;
    std::string lan;          // this machine's LAN address
    std::string description;  // the mapping's name on the router
  };
  // The attempt, phase by phase: IPv6, the UPnP mapping, the report to the
  // tunnel service, then the mapping's lease kept until the stop.
  void tryP2P(int localPort, std::string publicIP, std::string tunnelCode, std::string key,
              std::shared_ptr<Stopper> stop, std::function<void(const wire::P2pInfo&)> send);
  std::string tryIPv6(int localPort, const Stopper& stop);
  std::string findGateway(const std::string& publicIP, const Stopper& stop);
  int mapIPv4(const Mapping& m, const std::string& publicIP, const Stopper& stop);
  std::string tryUPnP(const Mapping& m, const std::string& publicIP, bool besideIPv6,
                      const Stopper& stop);
  bool report(const std::string& v6url, const std::string& v4url,
              const std::function<void(const wire::P2pInfo&)>& send);
  void keepLease(const Mapping& m, const Stopper& stop);
  int upnpOpenWithFallback(const std::string& gateway, int preferred, const std::string& lan,
                           const std::string& description, const Stopper& stop);
  void upnpClose(const std::string& gateway, int external);
  bool upnpOpen(const std::string& gateway, int external, int internal, const std::string& lan,
                const std::string& description, const Stopper& stop);
  void out(const std::string& line);

  Env env_;
  mutable std::mutex mu_;  // the fields below
  std::condition_variable wake_;
  bool p2pOK_ = false;  // at least one direct address was reported
  std::string p2pMode_ = "relay";
  bool upnpOpened_ = false;
  int upnpPort_ = 0;
  std::string mappedGateway_;
  int leaseSeconds_ = 0;  // 0: the router keeps it until deleted
  std::shared_ptr<Stopper> stop_;
  std::thread attempt_, info_;
  std::atomic<bool> infoRunning_{false};
  Stopper infoStop_;  // ends a report still probing when this object goes
};

}  // namespace pelora::client::p2p
