#include "cmd/client/options.h"

#include <algorithm>
#include <climits>
#include <functional>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/client/client.h"

namespace pelora::clientcmd {
namespace {

enum class Kind { kText, kInt, kSwitch };

struct Opt {
  std::string name;
  Kind kind;
  std::string help;
  std::string* text = nullptr;
  int* num = nullptr;
  bool* flag = nullptr;
};

std::vector<Opt> table(Options* o) {
  const char* keyHelp = "Auth token (leave empty for free auto-registered tunnel)";
  const char* portHelp = "Local service port (0 = no HTTP port, TCP-only mode; default: 0)";
  return {
      {"k", Kind::kText, keyHelp, &o->k},
      {"key", Kind::kText, keyHelp, &o->key},
      {"p", Kind::kInt, portHelp, nullptr, &o->p},
      {"port", Kind::kInt, portHelp, nullptr, &o->port},
      {"s", Kind::kText, "Server address", &o->s},
      {"server", Kind::kText, "Server address", &o->server},
      {"host", Kind::kText, "Local service address", &o->host},
      {"p2p-port", Kind::kInt,
       "P2P listen port (default: same as -p local port; deprecated, P2P now uses direct "
       "connection)",
       nullptr, &o->p2p_port},
      {"no-p2p", Kind::kSwitch,
       "Force server relay mode (default behavior; visitors always use the stable relay URL, "
       "never redirected)",
       nullptr, nullptr, &o->no_p2p},
      {"p2p", Kind::kSwitch,
       "Enable P2P direct only (visitors are redirected to your direct IPv6/IPv4 address; HTTP "
       "relay bypassed)",
       nullptr, nullptr, &o->p2p},
      {"tcp-ports", Kind::kText,
       "TCP forward ports, comma-separated (e.g. 22,3306; requires --key token)", &o->tcp_ports},
      {"daemon", Kind::kSwitch, "Run as daemon (double-fork, detach from terminal)", nullptr,
       nullptr, &o->daemon},
      {"stop", Kind::kSwitch, "Stop daemon (via PID file)", nullptr, nullptr, &o->stop},
  };
}

bool parseBool(const std::string& v, bool* out) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    if (v == y) return *out = true, true;
  }
  for (const char* n : no) {
    if (v == n) return *out = false, true;
  }
  return false;
}

}  // namespace

Outcome Parse(const std::vector<std::string>& args, const std::string& defaultServer, Options* out,
              std::string* error) {
  Options o;
  o.s = o.server = defaultServer;
  auto opts = table(&o);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (a == "--") break;
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      *error = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = std::find_if(opts.begin(), opts.end(), [&](const Opt& x) { return x.name == name; });
    if (it == opts.end()) {
      if (name == "h" || name == "help") return Outcome::kHelp;
      *error = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (it->kind == Kind::kSwitch) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        *error =
            fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name);
        return Outcome::kError;
      }
      *it->flag = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *error = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      value = args[++i];
    }
    if (it->kind == Kind::kText) {
      *it->text = value;
      continue;
    }
    long long n = 0;
    if (!base::ParseInt(value, &n)) {
      *error = fmt::format("invalid value {} for flag -{}: parse error", base::Quote(value), name);
      return Outcome::kError;
    }
    if (n < INT_MIN || n > INT_MAX) {
      *error = fmt::format("invalid value {} for flag -{}: value out of range", base::Quote(value),
                           name);
      return Outcome::kError;
    }
    *it->num = static_cast<int>(n);
  }
  *out = o;
  return Outcome::kOk;
}

std::string Usage(const std::string& defaultServer, const std::string& domainBase) {
  std::string u =
      fmt::format("Tunnel Client v{} (Relay + HTTP-Port + TCP + Subdomain)\n\n", client::kVersion);
  u += "Usage:\n";
  u += "  kavio-client -p 8080                              HTTP tunnel (auto-assigned URL)\n";
  u += "  kavio-client -k TOKEN -p 8080                     HTTP subdomain tunnel\n";
  u += "  kavio-client -k TOKEN --tcp-ports 22              SSH forwarding (no -p needed)\n";
  u += "  kavio-client -k TOKEN -p 8080 --tcp-ports 22      HTTP + SSH forwarding\n\n";
  u += "Options:\n";
  Options defaults;
  defaults.s = defaults.server = defaultServer;
  auto opts = table(&defaults);
  std::sort(opts.begin(), opts.end(), [](const Opt& a, const Opt& b) { return a.name < b.name; });
  for (const Opt& o : opts) {
    u += "  -" + o.name;
    if (o.kind == Kind::kText) u += " string";
    if (o.kind == Kind::kInt) u += " int";
    u += "\n    \t" + o.help;
    if (o.kind == Kind::kText && !o.text->empty()) u += " (default " + base::Quote(*o.text) + ")";
    if (o.kind == Kind::kInt && *o.num != 0) u += fmt::format(" (default {})", *o.num);
    if (o.kind == Kind::kSwitch && *o.flag) u += " (default true)";
    u += "\n";
  }
  auto line = [](const std::string& cmd, const std::string& note) {
    return fmt::format("  {:<49} {}\n", cmd, note);
  };
  std::string host = "myapp." + domainBase;
  u += "\nExamples:\n";
  u += "  kavio-client -p 8080                              Free tunnel, auto-assigned\n";
  u += "  kavio-client -k TOKEN -p 8080                     Registered user subdomain tunnel\n";
  u += "  kavio-client -k TOKEN --tcp-ports 22              Forward SSH only (no HTTP port)\n";
  u += "  kavio-client -k TOKEN --tcp-ports 3389            Forward RDP only\n";
  u += "  kavio-client -k TOKEN -p 8080 --tcp-ports 22      HTTP + SSH\n";
  u += "  kavio-client -k TOKEN -p 8080 --tcp-ports 22,3306 HTTP + SSH + MySQL\n\n";
  u += "Note: -p is optional when using --tcp-ports only.\n";
  u += "  If -p is specified, the local service must be running before starting kavio.\n\n";
  u += "SSH ProxyCommand (SSH-over-TLS for subdomain routing):\n";
  u += line("kavio ssh-proxy " + host + " 22", "Connect via TLS-wrapped SSH");
  u += "  In ~/.ssh/config: ProxyCommand kavio ssh-proxy %h %p\n\n";
  u += "TCP ProxyCommand (plain-TCP with KAVIO/1 handshake, for RDP/MySQL/etc.):\n";
  u += line("kavio tcp-proxy " + host + " 3389", "ProxyCommand mode (pipe stdin/stdout)");
  u += line("kavio tcp-proxy -l 13389 " + host + " 3389", "Local bridge mode (listen on 13389)");
  u += "  For mstsc.exe: use local bridge mode, then connect to localhost:13389\n\n";
  u += "One-shot RDP (auto-bridge + launch mstsc/xfreerdp/Microsoft Remote Desktop):\n";
  u += line("kavio rdp " + host, "(port defaults to 3389)");
  u += line("kavio rdp --lport 13389 " + host, "(force local bridge port)");
  u += "\n";
  u += "Daemon mode:\n";
  u += "  kavio-client -p 80 --daemon                       Run as background daemon\n";
  u += "  kavio-client --stop                                     Stop daemon\n\n";
  u += "P2P / Relay transport mode (default: relay = stable URL, no visitor redirect):\n";
  u += "  (default)   Server relay only - proxy/temporary URL stays stable (recommended)\n";
  u += "  --p2p       P2P direct only - visitors are redirected to your direct IPv6/IPv4 "
       "address\n";
  u += "  --no-p2p    Explicit server relay only - identical to the default, kept for "
       "compatibility\n";
  return u;
}

Resolved Resolve(const Options& o, const std::string& defaultServer) {
  Resolved r;
  r.token = !o.key.empty() ? o.key : o.k;
  r.local_port = o.p != 0 ? o.p : o.port;
  r.server = o.s;
  if (o.s == defaultServer && o.server != defaultServer) r.server = o.server;
  r.p2p = o.p2p && !o.no_p2p;
  return r;
}

}  // namespace pelora::clientcmd
