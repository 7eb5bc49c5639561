// The management API: POST /kavio-api/subdomain/register, authorised by an
// agent token. Registering a name the agent already holds succeeds again
// with the same token (servers re-register their saved name at every
// start); a name another agent holds is 409.
#include <algorithm>
#include <ctime>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/kaviorelay/internal.h"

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
  constexpr std::string_view kBearer = "bearer ";
  std::string_view auth = base::TrimSpace(authorization);
  if (auth.size() <= kBearer.size() || !base::EqualFold(auth.substr(0, kBearer.size()), kBearer)) {
    return ErrorReply(401, "missing agent token: send Authorization: Bearer <agent token>");
  }
  std::string token(base::TrimSpace(auth.substr(kBearer.size())));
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

  auto parsed = base::ParseJSON(body);
  const json::object* req = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  const json::value* nameV = req ? req->if_contains("name") : nullptr;
  const json::value* baseV = req ? req->if_contains("domain_base") : nullptr;
  if (!nameV || !nameV->is_string() || (baseV && !baseV->is_string() && !baseV->is_null())) {
    return ErrorReply(
        400, R"(the body must be a JSON object {"name": "<label>", "domain_base": "<domain>"})");
  }
  std::string name = base::ToLower(nameV->get_string());
  if (!IsDNSLabel(name)) {
    return ErrorReply(400, fmt::format("subdomain {} is not a DNS label (1 to 63 of a-z, 0-9 and "
                                       "'-', not beginning or ending with '-')",
                                       base::Quote(nameV->get_string())));
  }
  if (std::binary_search(opts.reserved_labels.begin(), opts.reserved_labels.end(), name)) {
    return ErrorReply(403,
                      fmt::format("subdomain {} is reserved on this relay", base::Quote(name)));
  }
  if (opts.domain_base.empty()) {
    return ErrorReply(503, "this relay has no subdomain base domain configured");
  }
  if (baseV && baseV->is_string()) {
    std::string want = base::ToLower(baseV->get_string());
    while (!want.empty() && want.back() == '.') want.pop_back();
    if (!want.empty() && want != opts.domain_base) {
      return ErrorReply(
          400, fmt::format("domain base {} is not served here (this relay serves {})",
                           base::Quote(baseV->get_string()), base::Quote(opts.domain_base)));
    }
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
