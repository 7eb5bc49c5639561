// Who may hold a tunnel. Runs on the store thread: it looks tokens up.
//
//   key (a subdomain's token)   -> that subdomain, subdomain_only
//   key (a free tunnel's token) -> the same path code again, while the token
//                                  is valid and the client id matches
//   client_id alone             -> a new free tunnel: path code and a token
//                                  valid 24 hours
#include <ctime>

#include "internal/kaviorelay/internal.h"
#include "internal/kaviorelay/paths.h"

namespace pelora::kaviorelay {

namespace {

// Client ids are the client's own random identifiers; anything else is
// refused before it reaches a log line or the database.
bool validClientID(std::string_view s) {
  if (s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The Host a client connected with, when it is a plain host[:port].
bool validHost(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

Admission refuse(int status, std::string reason, bool auth_failure) {
  Admission a;
  a.status = status;
  a.reason = std::move(reason);
  a.auth_failure = auth_failure;
  return a;
}

constexpr const char* kUnavailable = "tunnel service unavailable, try again later";

}  // namespace

ControlQuery ParseControlQuery(std::string_view target) {
  ControlQuery q;
  size_t qm = target.find('?');
  if (qm == std::string_view::npos) return q;
  std::string_view rest = target.substr(qm + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (name == "key") q.key = value;
    if (name == "client_id") q.client_id = value;
  }
  return q;
}

Admission Relay::Impl::admit(const ControlQuery& q, const std::string& host,
                             const std::string& client_ip) {
  if (!validClientID(q.client_id)) {
    return refuse(403, "invalid client_id: use up to 128 of A-Z a-z 0-9 - _ . :", false);
  }
  const int64_t now = std::time(nullptr);
  Admission a;
  a.identity.client_id = q.client_id;
  a.identity.client_ip = client_ip;
  a.connected.client_ip = client_ip;

  std::string freeHost = opts.free_host;
  if (freeHost.empty()) freeHost = validHost(host) ? host : "localhost";

  if (!q.key.empty()) {
    if (q.key.size() > 256) return refuse(401, "invalid tunnel token", true);
    Digest d = DigestOf(q.key);
    auto sub = store->FindSubdomain(d);
    if (!sub) {
      base::Logf("[relay] {}", sub.error().message());
      return refuse(503, kUnavailable, false);
    }
    if (*sub) {
      const Subdomain& s = **sub;
      std::string url = opts.public_scheme + "://" + subdomainHost(s.name);
      a.identity.kind = TunnelKind::kSubdomain;
      a.identity.subdomain = s.name;
      a.connected.public_url = url;
      a.connected.tunnel_code = s.name;
      a.connected.subdomain_only = true;
      a.connected.subdomain = s.name;
      a.connected.subdomain_url = url;
      return a;
    }
    auto free = store->FindFreeTunnel(d);
    if (!free) {
      base::Logf("[relay] {}", free.error().message());
      return refuse(503, kUnavailable, false);
    }
    if (*free) {
      const FreeTunnel& f = **free;
      if (f.expires_at <= now) {
        return refuse(401, "free tunnel token expired; connect without a key for a new address",
                      false);
      }
      if (f.client_id != q.client_id) {
        return refuse(403, "this free tunnel token belongs to another client", true);
      }
      a.identity.kind = TunnelKind::kFree;
      a.identity.code = f.code;
      a.connected.public_url = opts.public_scheme + "://" + freeHost + "/" + f.code;
      a.connected.tunnel_code = f.code;
      a.connected.expires_at = FormatTime(f.expires_at);
      return a;
    }
    auto agent = store->FindAgent(d);
    if (agent && *agent) {
      return refuse(
          403, "agent tokens are for the management API; register a subdomain and use its token",
          false);
    }
    return refuse(401, "invalid tunnel token", true);
  }

  if (q.client_id.empty()) {
    return refuse(401, "a key or a client_id is required", false);
  }
  // A new free tunnel (it replaces the client id's earlier one, so that
  // reconnecting without the token adds no rows). Path codes are random; a
  // clash with a stored one is retried with a fresh code. New ones cost a
  // place of the address's bucket, so that one address cannot fill the
  // database.
  if (!freeLimiter.Take(client_ip, std::chrono::steady_clock::now())) {
    Admission later;
    later.close_code = wire::kCloseTryLater;
    later.reason = fmt::format(
        "too many new free tunnels from this address (at most {} a minute); try again later",
        opts.free_per_minute);
    return later;
  }
  auto token = NewToken(kFreePrefix);
  if (!token) {
    base::Logf("[relay] {}", token.error().message());
    return refuse(503, kUnavailable, false);
  }
  FreeTunnel f;
  f.client_id = q.client_id;
  f.expires_at = now + std::chrono::duration_cast<std::chrono::seconds>(kFreeTokenLife).count();
  for (int attempt = 0;; attempt++) {
    auto code = RandomHex(5);
    if (!code) return refuse(503, kUnavailable, false);
    f.code = *code;
    auto st = store->AddFreeTunnel(f, DigestOf(*token));
    if (st) break;
    if (!st.error().Is(kExists) || attempt == 4) {
      base::Logf("[relay] {}", st.error().message());
      return refuse(503, kUnavailable, false);
    }
  }
  a.identity.kind = TunnelKind::kFree;
  a.identity.code = f.code;
  a.connected.public_url = opts.public_scheme + "://" + freeHost + "/" + f.code;
  a.connected.tunnel_code = f.code;
  a.connected.auth_token = *token;
  a.connected.expires_at = FormatTime(f.expires_at);
  return a;
}

}  // namespace pelora::kaviorelay
