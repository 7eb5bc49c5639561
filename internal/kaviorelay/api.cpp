// The management API: POST /kavio-api/subdomain/register, authorised by an
// agent token. Registering a name the agent already holds succeeds again
// with the same token (servers re-register their saved name at every
// start); a name another agent holds is 409.
#include <algorithm>
#include <ctime>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/kaviorelay/internal.h"
#include "internal/kaviorelay/parse.h"

namespace pelora::kaviorelay {

namespace json = boost::json;

bool IsDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Reply ErrorReply(int status, std::string_view message) {
  json::object o;
  o["error"] = message;
  return Reply{status, "application/json", base::WriteSorted(o), {}};
}

Reply Relay::Impl::registerSubdomain(std::string_view authorization, std::string_view body,
                                     bool* auth_failure) {
  std::optional<std::string_view> bearer = BearerToken(authorization);
  if (!bearer) {
    return ErrorReply(401, "missing agent token: send Authorization: Bearer <agent token>");
  }
  std::string token(*bearer);
  if (token.size() > 256) {
    *auth_failure = true;
    return ErrorReply(401, "unknown agent token");
  }
  auto agent = store->FindAgent(DigestOf(token));
  if (!agent) {
    base::Logf("[relay] {}", agent.error().message());
    return ErrorReply(503, "registration unavailable, try again later");
  }
  if (!*agent) {
    *auth_failure = true;
    return ErrorReply(401, "unknown agent token");
  }

  auto request = ParseRegisterBody(body, opts.domain_base);
  if (!request) return ErrorReply(request.error().status, request.error().message);
  const std::string& name = request->name;
  if (std::binary_search(opts.reserved_labels.begin(), opts.reserved_labels.end(), name)) {
    return ErrorReply(403,
                      fmt::format("subdomain {} is reserved on this relay", base::Quote(name)));
  }

  auto id = RandomHex(8);
  if (!id) return ErrorReply(503, "registration unavailable, try again later");
  Subdomain wanted{"sd_" + *id, name, (*agent)->id, static_cast<int64_t>(std::time(nullptr))};
  auto held = store->ClaimSubdomain(wanted, DigestOf(SubdomainToken(key, wanted.id)));
  if (!held) {
    base::Logf("[relay] {}", held.error().message());
    return ErrorReply(503, "registration unavailable, try again later");
  }
  if (held->agent_id != (*agent)->id) {
    return ErrorReply(409, fmt::format("subdomain {} is already taken", base::Quote(name)));
  }
  if (held->id == wanted.id) {
    logf("agent {} registered subdomain {}", (*agent)->name, name);
  }
  json::object sub;
  sub["id"] = held->id;
  sub["subdomain"] = held->name;
  sub["domain_base"] = opts.domain_base;
  sub["token"] = SubdomainToken(key, held->id);
  sub["status"] = "active";
  sub["online"] = registry.FindBySubdomain(held->name) != nullptr;
  sub["domain_url"] = subdomainHost(held->name);
  json::object reply;
  reply["subdomain"] = std::move(sub);
  return Reply{200, "application/json", base::WriteSorted(reply), {}};
}

}  // namespace pelora::kaviorelay
