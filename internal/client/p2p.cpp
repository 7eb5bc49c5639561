#include "internal/client/p2p.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "internal/base/host_port.h"
#include "internal/base/text.h"
#include "internal/httpcall/httpcall.h"

namespace pelora::client::p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// A trimmed copy: the callers keep the text past the buffer it came from.
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string XmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "http(s)://host[:port]/..." into its parts.
std::optional<base::URLParts> ParseURL(std::string_view u) {
  auto parts = base::SplitURL(u, "http,https");
  if (!parts) return std::nullopt;
  return std::move(*parts);
}

// Numeric endpoints only: the targets are addresses, never names to look up.
std::optional<asio::ip::address> Address(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

// "host:port" with an address for host and a port that is one.
std::optional<asio::ip::address> Endpoint(std::string_view hostPort, int* port) {
  auto hp = base::SplitHostPort(hostPort);
  if (!hp) return std::nullopt;
  *port = hp->number;
  return Address(hp->host);
}

// Runs the context until *done, the deadline or a stop; otherwise cancel()
// ends what is in flight and its handlers run before returning false.
template <class Cancel>
bool RunUntil(asio::io_context& ctx, Clock::time_point deadline, const Stopper& s, const bool& done,
              Cancel cancel) {
  while (!done) {
    auto now = Clock::now();
    if (s.stopped() || now >= deadline) {
      cancel();
      ctx.restart();
      ctx.run();
      return false;
    }
    ctx.restart();
    ctx.run_for(std::min<Clock::duration>(50ms, deadline - now));
  }
  return true;
}

// The local address a UDP socket "connected" to the target would use (no
// packet is sent).
std::string LocalAddressTowards(const std::string& target, const std::string& fallback) {
  int port = 0;
  auto addr = Endpoint(target, &port);
  if (!addr) return fallback;
  asio::io_context ctx;
  udp::socket sock(ctx);
  boost::system::error_code ec;
  sock.open(addr->is_v6() ? udp::v6() : udp::v4(), ec);
  if (ec) return fallback;
  sock.connect(udp::endpoint(*addr, uint16_t(port)), ec);
  if (ec) return fallback;
  auto local = sock.local_endpoint(ec);
  if (ec) return fallback;
  auto a = local.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

bool Connect(const asio::ip::address& addr, int port, std::chrono::milliseconds limit,
             const Stopper& s) {
  asio::io_context ctx;
  tcp::socket sock(ctx);
  bool done = false, ok = false;
  sock.async_connect(tcp::endpoint(addr, uint16_t(port)),
                     [&](boost::system::error_code ec) { done = true, ok = !ec; });
  RunUntil(ctx, Clock::now() + limit, s, done, [&] { sock.close(); });
  return ok;
}

// One plain-HTTP exchange with a device on the network: addresses only,
// never a name to look up; status 0 when it failed, the body cut at maxBody
// included.
httpcall::Reply HttpExchange(const std::string& url, std::string method,
                             std::vector<std::pair<std::string, std::string>> headers,
                             std::string body, std::chrono::milliseconds limit, size_t maxBody,
                             const Stopper& s) {
  auto u = ParseURL(url);
  if (!u || u->scheme != "http") return {};
  headers.insert(headers.begin(), {"Connection", "close"});
  const httpcall::Request req{std::move(method), url, std::move(headers), std::move(body)};
  auto r = httpcall::Call(req, {.maxBody = maxBody, .maxHeader = 16 * 1024, .lookUpNames = false},
                          Clock::now() + limit, s.token());
  if (!r) return {};
  return std::move(*r);
}

// Deeper than any device tree a router describes: such a document is read
// as text, never handed to the recursive parser.
bool TooDeep(std::string_view xml, int limit) {
  int depth = 0;
  for (size_t i = 0; i + 1 < xml.size(); ++i) {
    if (xml[i] != '<') continue;
    char c = xml[i + 1];
    if (c == '/') {
      --depth;
    } else if (c != '?' && c != '!') {
      auto end = xml.find('>', i);
      if (end == std::string_view::npos) break;
      if (xml[end - 1] != '/' && ++depth > limit) return true;
    }
  }
  return false;
}

namespace pt = boost::property_tree;

std::string SearchDevice(const pt::ptree& device) {
  if (auto services = device.get_child_optional("serviceList")) {
    for (const auto& [name, svc] : *services) {
      if (name != "service") continue;
      std::string type = svc.get("serviceType", "");
      std::string control = Trimmed(svc.get("controlURL", ""));
      if (type.find("WANIPConnection") != std::string::npos && !control.empty()) return control;
    }
  }
  if (auto devices = device.get_child_optional("deviceList")) {
    for (const auto& [name, sub] : *devices) {
      if (name != "device") continue;
      if (auto found = SearchDevice(sub); !found.empty()) return found;
    }
  }
  return "";
}

std::string ControlURLFromText(std::string_view xml) {
  auto at = xml.find("WANIPConnection");
  if (at == std::string_view::npos) return "";
  auto start = xml.rfind("<service", at);
  auto end = xml.find("</service>", at);
  if (start == std::string_view::npos || end == std::string_view::npos) return "";
  std::string_view span = xml.substr(start, end - start);
  auto open = span.find("<controlURL>");
  auto close = span.find("</controlURL>");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 12)
    return "";
  return Trimmed(span.substr(open + 12, close - open - 12));
}

}  // namespace

Targets CurrentTargets() {
  Targets t;
  t.ipv4Probe = Env("KAVIO_P2P_IPV4_PROBE", "8.8.8.8:80");
  t.ipv6Probe = Env("KAVIO_P2P_IPV6_PROBE", "[2001:4860:4860::8888]:80");
  std::string list = Env("KAVIO_P2P_IPV6_TEST",
                         "[2001:4860:4860::8888]:80,[2606:4700:4700::1111]:80,[2620:fe::fe]:80");
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');)
    if (!Trimmed(item).empty()) t.ipv6Test.push_back(Trimmed(item));
  t.ssdp = Env("KAVIO_SSDP_ADDR", "239.255.255.250:1900");
  return t;
}

bool UsablePublicIPv6(std::string_view addr) {
  std::string a = base::ToLower(addr);
  if (a.empty() || a == "::") return false;
  return !(a.starts_with("fe80") || a.starts_with("::1") || a.starts_with("fc") ||
           a.starts_with("fd"));
}

std::string SSDPSearch() {
  return "M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:1900\r\nMAN:\"ssdp:discover\"\r\nMX:2\r\n"
         "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
}

std::string LocationFromReply(std::string_view reply) {
  size_t pos = 0;
  while (pos <= reply.size()) {
    size_t end = reply.find("\r\n", pos);
    std::string_view line =
        reply.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (base::ToLower(line.substr(0, 9)) == "location:") return Trimmed(line.substr(9));
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return "";
}

std::string findControlURL(std::string_view xml) {
  if (!TooDeep(xml, 32)) {
    try {
      pt::ptree doc;
      std::istringstream in{std::string(xml)};
      pt::read_xml(in, doc, pt::xml_parser::trim_whitespace);
      if (auto device = doc.get_child_optional("root.device")) {
        if (auto found = SearchDevice(*device); !found.empty()) return found;
      }
    } catch (const std::exception&) {
      // not XML: the text search below
    }
  }
  return ControlURLFromText(xml);
}

std::string ResolveControlURL(std::string_view location, std::string_view control) {
  if (control.empty()) return "";
  if (control.starts_with("http")) return std::string(control);
  auto u = ParseURL(location);
  if (!u) return "";
  std::string path(control);
  if (!path.starts_with('/')) path = "/" + path;
  return fmt::format("{}://{}{}", u->scheme, base::JoinHostPort(u->hp.host, u->hp.port), path);
}

std::string SOAPBody(std::string_view action, const Args& args) {
  std::string out = "<?xml version=\"1.0\"?>";
  out +=
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  out += fmt::format("<u:{} xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">", action);
  for (const auto& [name, value] : args)
    out += fmt::format("<{}>{}</{}>", name, XmlText(value), name);
  out += fmt::format("</u:{}></s:Body></s:Envelope>", action);
  return out;
}

std::optional<std::string> SOAPValue(std::string_view body, std::string_view name) {
  std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  auto a = body.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = body.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return Trimmed(body.substr(a, b - a));
}

std::optional<int> SOAPErrorCode(std::string_view body) {
  auto v = SOAPValue(body, "errorCode");
  if (!v || v->empty() || v->size() > 6 || !std::all_of(v->begin(), v->end(), ::isdigit))
    return std::nullopt;
  return std::atoi(v->c_str());
}

std::vector<int> FallbackPorts(int preferred) {
  std::vector<int> out;
  for (int off = 1; off <= 10; ++off) {
    for (int p : {preferred + off, preferred - off})
      if (p >= 1 && p <= 65535) out.push_back(p);
  }
  return out;
}

std::string MappingDescription(std::string_view tunnelCode, std::string_view key) {
  if (!tunnelCode.empty()) return fmt::format("Tunnel-{}", tunnelCode);
  if (key.size() > 7) return fmt::format("Tunnel-{}", key.substr(0, 8));
  return "Tunnel-";
}

std::string ModeOf(bool ipv6, bool upnp) {
  return ipv6 && upnp ? "dual" : ipv6 ? "ipv6" : upnp ? "upnp" : "relay";
}

std::string ModeLabel(std::string_view mode) {
  if (mode == "ipv6") return "IPv6 direct (preferred)";
  if (mode == "upnp") return "UPnP IPv4 direct";
  if (mode == "dual") return "IPv6 + UPnP dual-stack direct";
  return "Server relay";
}

// ---- network ----

std::string getLocalIP(const Targets& t) { return LocalAddressTowards(t.ipv4Probe, "127.0.0.1"); }

std::string getPublicIPv6(const Targets& t) {
  std::string a = LocalAddressTowards(t.ipv6Probe, "");
  return UsablePublicIPv6(a) ? a : "";
}

bool testIPv6Connectivity(const Targets& t, const Stopper& s) {
  for (const auto& target : t.ipv6Test) {
    int port = 0;
    auto addr = Endpoint(target, &port);
    if (addr && Connect(*addr, port, 3s, s)) return true;
    if (s.stopped()) return false;
  }
  return false;
}

bool testDirectReachable(const std::string& host, int port, const Stopper& s) {
  auto addr = Address(host);
  return addr && Connect(*addr, port, 3s, s);
}

std::string ssdpDiscover(const Targets& t, const Stopper& s) {
  int port = 0;
  auto addr = Endpoint(t.ssdp, &port);
  if (!addr) return "";
  asio::io_context ctx;
  udp::socket sock(ctx);
  boost::system::error_code ec;
  sock.open(addr->is_v6() ? udp::v6() : udp::v4(), ec);
  if (ec) return "";
  const std::string search = SSDPSearch();
  sock.send_to(asio::buffer(search), udp::endpoint(*addr, uint16_t(port)), 0, ec);
  if (ec) return "";
  const auto deadline = Clock::now() + 3s;
  std::string location;
  bool done = false;
  char buf[2048];
  udp::endpoint from;
  std::function<void()> receive = [&] {
    sock.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code e, size_t n) {
      if (e) {
        done = true;
        return;
      }
      location = LocationFromReply(std::string_view(buf, n));
      if (!location.empty()) {
        done = true;
        return;
      }
      receive();  // not a gateway's answer: the next one
    });
  };
  receive();
  RunUntil(ctx, deadline, s, done, [&] { sock.close(); });
  return location;
}

std::string getControlURL(const std::string& location, const Stopper& s) {
  auto answer = HttpExchange(location, "GET", {}, "", 5s, 256 * 1024, s);
  if (answer.status != 200) return "";
  return ResolveControlURL(location, findControlURL(answer.body));
}

SOAPAnswer soapCall(const std::string& controlURL, std::string_view action, const Args& args,
                    const Stopper& s) {
  auto answer =
      HttpExchange(controlURL, "POST",
                   {{"Content-Type", "text/xml; charset=\"utf-8\""},
                    {"SOAPAction",
                     fmt::format("\"urn:schemas-upnp-org:service:WANIPConnection:1#{}\"", action)}},
                   SOAPBody(action, args), 5s, 64 * 1024, s);
  return {answer.status, std::move(answer.body)};
}

// ---- the attempt ----

DirectAccess::DirectAccess(Env env) : env_(std::move(env)) {}

DirectAccess::~DirectAccess() {
  stopP2P();
  infoStop_.Stop();
  if (info_.joinable()) info_.join();
}

void DirectAccess::out(const std::string& line) {
  if (env_.out) env_.out(line);
}

std::string DirectAccess::mode() const {
  std::lock_guard lock(mu_);
  return p2pMode_;
}

void DirectAccess::upnpClose(const std::string& gateway, int external) {
  Stopper fresh;  // the delete itself runs to its time limit
  soapCall(gateway, "DeletePortMapping",
           {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(external)},
            {"NewProtocol", "TCP"}},
           fresh);
}

bool DirectAccess::upnpOpen(const std::string& gateway, int external, int internal,
                            const std::string& lan, const std::string& description,
                            const Stopper& stop) {
  auto call = [&](int lease) {
    return soapCall(gateway, "AddPortMapping",
                    {{"NewRemoteHost", ""},
                     {"NewExternalPort", std::to_string(external)},
                     {"NewProtocol", "TCP"},
                     {"NewInternalPort", std::to_string(internal)},
                     {"NewInternalClient", lan},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", description},
                     {"NewLeaseDuration", std::to_string(lease)}},
                    stop);
  };
  // A lease, renewed while the tunnel is up, so a mapping never outlives a
  // client that ended without cleaning up by more than the lease; no expiry
  // only where the router takes nothing else (error 725).
  int lease = int(env_.lease.count());
  auto answer = call(lease);
  if (answer.status != 200 && SOAPErrorCode(answer.body) == 725) {
    lease = 0;
    answer = call(0);
  }
  if (answer.status != 200) return false;
  std::lock_guard lock(mu_);
  leaseSeconds_ = lease;
  return true;
}

int DirectAccess::upnpOpenWithFallback(const std::string& gateway, int preferred,
                                       const std::string& lan, const std::string& description,
                                       const Stopper& stop) {
  if (upnpOpen(gateway, preferred, preferred, lan, description, stop)) return preferred;
  if (stop.stopped()) return 0;
  out(fmt::format("  [P2P] Port {} not available on router, trying nearby fallback ports...\n",
                  preferred));
  for (int p : FallbackPorts(preferred)) {
    if (stop.stopped()) return 0;
    if (upnpOpen(gateway, p, preferred, lan, description, stop)) return p;
  }
  return 0;
}

void DirectAccess::Start(int localPort, std::string publicIP, std::string tunnelCode,
                         std::string key, std::function<void(const wire::P2pInfo&)> send) {
  stopP2P();
  auto stop = std::make_shared<Stopper>();
  {
    std::lock_guard lock(mu_);
    stop_ = stop;
  }
  attempt_ = std::thread([this, localPort, publicIP = std::move(publicIP),
                          tunnelCode = std::move(tunnelCode), key = std::move(key), stop,
                          send = std::move(send)]() mutable {
    tryP2P(localPort, std::move(publicIP), std::move(tunnelCode), std::move(key), stop,
           send ? std::move(send) : env_.send);
  });
}

// The machine's own public IPv6 address, if it has one that the world
// reaches and the local service listens on: its direct URL, or "".
std::string DirectAccess::tryIPv6(int localPort, const Stopper& stop) {
  const std::string v6 = getPublicIPv6(env_.targets);
  if (v6.empty()) {
    out("  [P2P] No public IPv6 address detected\n");
    return "";
  }
  out(fmt::format("  [P2P] Detected public IPv6: {}\n", v6));
  if (!testIPv6Connectivity(env_.targets, stop)) {
    out("  [P2P] IPv6 connectivity test: failed (IPv6 unreachable)\n");
    return "";
  }
  out("  [P2P] IPv6 connectivity test: passed\n");
  if (!testDirectReachable(v6, localPort, stop)) {
    out(fmt::format("  [P2P] Local service not reachable on [{}]:{}\n", v6, localPort));
    out("  [P2P] Tip: bind your service to 0.0.0.0 or [::] to enable P2P direct\n");
    return "";
  }
  std::string url = fmt::format("http://[{}]:{}", v6, localPort);
  out(fmt::format("  [P2P] IPv6 direct ready: {}\n", url));
  return url;
}

// The router's control URL, used only when its own public address is the
// one the tunnel service saw (behind a second NAT a mapping on the first
// router would lead nowhere); "" otherwise.
std::string DirectAccess::findGateway(const std::string& publicIP, const Stopper& stop) {
  std::string location = ssdpDiscover(env_.targets, stop);
  if (location.empty()) return "";
  std::string control = getControlURL(location, stop);
  if (control.empty()) return "";
  auto answer = soapCall(control, "GetExternalIPAddress", {}, stop);
  auto external =
      answer.status == 200 ? SOAPValue(answer.body, "NewExternalIPAddress") : std::nullopt;
  if (!external || *external != publicIP) {
    out(fmt::format(
        "  [P2P] Router's public address ({}) is not {}: another NAT in between, UPnP skipped\n",
        external && !external->empty() ? *external : "unknown", publicIP));
    return "";
  }
  return control;
}

// Maps a public port to the local one; the public port, or 0.
int DirectAccess::mapIPv4(const Mapping& m, const std::string& publicIP, const Stopper& stop) {
  std::string gateway = findGateway(publicIP, stop);
  if (gateway.empty() || stop.stopped()) return 0;
  int external = upnpOpenWithFallback(gateway, m.localPort, m.lan, m.description, stop);
  if (external > 0) {
    std::lock_guard lock(mu_);
    upnpOpened_ = true;
    upnpPort_ = external;
    mappedGateway_ = gateway;
  }
  return external;
}

// The UPnP mapping: the only way in when IPv6 failed, or one more for
// IPv4-only visitors when it worked. Its direct URL, or "".
std::string DirectAccess::tryUPnP(const Mapping& m, const std::string& publicIP, bool besideIPv6,
                                  const Stopper& stop) {
  if (besideIPv6) {
    out("  [P2P] IPv6 successful, trying additional UPnP IPv4 (for IPv4-only users)...\n");
    if (!testDirectReachable(m.lan, m.localPort, stop)) {
      out("  [P2P] UPnP IPv4 additional mapping failed (service not on LAN interface)\n");
      return "";
    }
    int e = mapIPv4(m, publicIP, stop);
    if (e < 1) {
      out("  [P2P] UPnP IPv4 additional mapping failed (IPv4-only users will use server relay)\n");
      return "";
    }
    std::string url = fmt::format("http://{}:{}", publicIP, e);
    out(e == m.localPort
            ? fmt::format("  [P2P] UPnP IPv4 additional mapping successful: {}\n", url)
            : fmt::format(
                  "  [P2P] UPnP IPv4 additional mapping successful (fallback port {}): {}\n", e,
                  url));
    return url;
  }
  out("  [P2P] Trying UPnP IPv4 port mapping...\n");
  out(fmt::format("  [P2P] Public IPv4: {}\n", publicIP));
  out(fmt::format("  [P2P] LAN IP:     {}\n", m.lan));
  if (!testDirectReachable(m.lan, m.localPort, stop)) {
    out(fmt::format("  [P2P] Local service not reachable on {}:{}\n", m.lan, m.localPort));
    out("  [P2P] Tip: bind your service to 0.0.0.0 to enable UPnP P2P\n");
    return "";
  }
  int e = mapIPv4(m, publicIP, stop);
  if (e < 1) {
    out("  [P2P] UPnP failed (router UPnP not enabled or behind CGNAT)\n");
    return "";
  }
  out(e == m.localPort
          ? fmt::format("  [P2P] Map: {}:{} -> {}:{}\n", publicIP, m.localPort, m.lan, m.localPort)
          : fmt::format("  [P2P] Map: {}:{} -> {}:{} (fallback port)\n", publicIP, e, m.lan,
                        m.localPort));
  std::string url = fmt::format("http://{}:{}", publicIP, e);
  out("  [P2P] UPnP port mapping successful!\n");
  out(fmt::format("  [P2P] Direct address: {}\n", url));
  return url;
}

// Tells the tunnel service (and the console) what came of the attempt;
// false when it stays relayed.
bool DirectAccess::report(const std::string& v6url, const std::string& v4url,
                          const std::function<void(const wire::P2pInfo&)>& send) {
  wire::P2pInfo info;
  if (!v6url.empty()) info.urls.push_back({v6url, "ipv6"});
  if (!v4url.empty()) info.urls.push_back({v4url, "upnp"});
  info.mode = ModeOf(!v6url.empty(), !v4url.empty());
  {
    std::lock_guard lock(mu_);
    p2pMode_ = info.mode;
    p2pOK_ = !info.urls.empty();
  }
  if (send) send(info);
  if (info.urls.empty()) {
    out("  [Transport] All P2P direct failed, falling back to server relay\n");
    return false;
  }
  out(fmt::format("  [Transport] Channel: {} (auto fallback to server relay on P2P failure)\n",
                  ModeLabel(info.mode)));
  out("  [Transport] Visitors will be auto-redirected to direct connection (saves server relay "
      "traffic)\n");
  return true;
}

// Keeps the lease: renews at half time until the stop.
void DirectAccess::keepLease(const Mapping& m, const Stopper& stop) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (!upnpOpened_ || leaseSeconds_ == 0) return;
    auto wait = std::chrono::seconds(std::max(leaseSeconds_ / 2, 1));
    std::string gateway = mappedGateway_;
    int port = upnpPort_;
    if (wake_.wait_for(lock, wait, [&] { return stop.stopped(); })) return;
    lock.unlock();
    if (!upnpOpen(gateway, port, m.localPort, m.lan, m.description, stop) && !stop.stopped())
      out(fmt::format("  [P2P] Renewing the UPnP port mapping of port {} failed\n", port));
  }
}

void DirectAccess::tryP2P(int localPort, std::string publicIP, std::string tunnelCode,
                          std::string key, std::shared_ptr<Stopper> stop,
                          std::function<void(const wire::P2pInfo&)> send) {
  Mapping m{localPort, getLocalIP(env_.targets), MappingDescription(tunnelCode, key)};
  const std::string v6url = tryIPv6(localPort, *stop);
  std::string v4url;
  if (v6url.empty() && publicIP.empty()) {
    out("  [P2P] Cannot get public IPv4, skipping UPnP\n");
  } else if (!publicIP.empty()) {
    // Beside an IPv6 address the mapping has a name of its own.
    if (!v6url.empty()) m.description += "-v4";
    v4url = tryUPnP(m, publicIP, !v6url.empty(), *stop);
  }
  if (stop->stopped()) return;
  if (report(v6url, v4url, send)) keepLease(m, *stop);
}

void DirectAccess::stopP2P() {
  std::shared_ptr<Stopper> stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
    stop_.reset();
  }
  if (stop) stop->Stop();
  wake_.notify_all();
  // Bounded: every network step of the attempt ends within ~50 ms of a stop.
  if (attempt_.joinable()) attempt_.join();
  std::string gateway;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    if (upnpOpened_) gateway = mappedGateway_, port = upnpPort_;
    upnpOpened_ = false;
    upnpPort_ = 0;
    p2pOK_ = false;
    p2pMode_ = "relay";
  }
  if (port > 0) {
    upnpClose(gateway, port);
    out("  [P2P] Cleaned up UPnP port mapping\n");
  }
}

void DirectAccess::showIPv6Info(int localPort) {
  // One report at a time; a connection that comes while the last one still
  // probes goes without (the reader never waits for probes).
  if (infoRunning_.exchange(true)) return;
  if (info_.joinable()) info_.join();
  info_ = std::thread([this, localPort] {
    std::string v6 = getPublicIPv6(env_.targets);
    out("  [Relay] Server relay mode (default; use --p2p to enable P2P direct)\n");
    if (!v6.empty() && testIPv6Connectivity(env_.targets, infoStop_) &&
        testDirectReachable(v6, localPort, infoStop_)) {
      out(fmt::format("  [Relay] IPv6 direct access also available: http://[{}]:{}\n", v6,
                      localPort));
      out("  [Relay] (Visitors use server relay; IPv6 is for manual access only)\n");
    }
    out("  [Transport] Channel: Server relay\n");
    infoRunning_ = false;
  });
}

}  // namespace pelora::client::p2p
