#include "internal/kaviomgr/kaviomgr.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/httpcall/httpcall.h"
#include "internal/wire/endpoints.h"

namespace pelora::kaviomgr {
namespace json = boost::json;

std::string APIError::Text() const {
  return fmt::format("kavio API {} -> {}: {}", Path, Status, Message);
}

namespace {

Failure failure(base::Error e) { return Failure{std::move(e), std::nullopt}; }

// The value of a string member, or "" (any other type or absent).
std::string stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool isTokenByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::string ReplyExcerpt(std::string_view body) {
  std::string out;
  out.reserve(std::min(body.size(), kQuotedReply));
  size_t i = 0;
  while (i < body.size() && out.size() < kQuotedReply) {
    // "token": "<value>" in any spacing: the value goes.
    if (body.compare(i, 7, "\"token\"") == 0) {
      size_t j = i + 7;
      while (j < body.size() && (body[j] == ' ' || body[j] == ':' || body[j] == '\t')) j++;
      if (j < body.size() && body[j] == '"') {
        size_t end = body.find('"', j + 1);
        out.append(body.substr(i, j + 1 - i));
        out.append("***");
        i = end == std::string_view::npos ? body.size() : end;
        continue;
      }
    }
    // Bare tokens of the service (kva_, kvt_, kvf_ and the like) anywhere.
    if (i + 4 <= body.size() && body.compare(i, 2, "kv") == 0 && body[i + 3] == '_' &&
        (i == 0 || !isTokenByte(body[i - 1]))) {
      out.append(body.substr(i, 4));
      out.append("***");
      i += 4;
      while (i < body.size() && isTokenByte(body[i])) i++;
      continue;
    }
    out.push_back(body[i++]);
  }
  if (out.size() > kQuotedReply) out.resize(kQuotedReply);
  return out;
}

std::expected<void, Failure> Client::Do(const Context& ctx, const std::string& method,
                                        const std::string& path, const json::value* body,
                                        json::value* result) {
  std::string payload;
  if (body) {
    payload = base::WriteSorted(*body);
    if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  }
  std::string base = base_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpcall::Request req{method, base + path, {{"User-Agent", "pelora-server"}}, payload};
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!agentToken_.empty()) req.headers.emplace_back("Authorization", "Bearer " + agentToken_);
  auto deadline = std::min(ctx.deadline, std::chrono::steady_clock::now() + kRequestLimit);
  auto reply = httpcall::Call(
      req, {.maxBody = kMaxReply, .maxHeader = 64 * 1024, .lookUpNames = true}, deadline, ctx.stop);
  if (!reply) {
    return std::unexpected(
        failure(base::Wrapf(reply.error(), "{} {}", method, base::Quote(req.url))));
  }

  if (reply->status < 400) {
    if (result && !reply->body.empty()) {
      auto parsed = base::ParseJSON(reply->body);
      if (!parsed) {
        // The reply may be anything (a proxy's page, a token-bearing
        // record cut short): quote little of it, and no token.
        return std::unexpected(failure(base::Errorf("decode response from {}: {} (body={})", path,
                                                    parsed.error().message(),
                                                    base::Quote(ReplyExcerpt(reply->body)))));
      }
      *result = std::move(*parsed);
    }
    return {};
  }
  APIError api{reply->status, path, std::string(base::TrimSpace(reply->body))};
  if (auto parsed = base::ParseJSON(reply->body); parsed && parsed->is_object()) {
    const auto& o = parsed->get_object();
    if (std::string e = stringMember(o, "error"); !e.empty()) {
      api.Message = e;
    } else if (std::string m = stringMember(o, "message"); !m.empty()) {
      api.Message = m;
    }
  }
  return std::unexpected(Failure{base::Error(api.Text()), api});
}

Result<Subdomain> Client::Register(const Context& ctx, const std::string& name,
                                   const std::string& domainBase) {
  std::string dbase = domainBase.empty() ? wire::CurrentEndpoints().domain_base : domainBase;
  json::value body = json::object{{"name", name}, {"domain_base", dbase}};
  json::value reply;
  if (auto r = Do(ctx, "POST", "/kavio-api/subdomain/register", &body, &reply); !r) {
    return std::unexpected(r.error());
  }
  Subdomain s;
  const json::object* top = reply.is_object() ? &reply.get_object() : nullptr;
  if (top) {
    if (const json::value* sub = top->if_contains("subdomain"); sub && sub->is_object()) {
      const auto& o = sub->get_object();
      s.ID = stringMember(o, "id");
      s.Subdomain = stringMember(o, "subdomain");
      s.DomainBase = stringMember(o, "domain_base");
      s.Token = stringMember(o, "token");
      s.Status = stringMember(o, "status");
      if (const json::value* on = o.if_contains("online"); on && on->is_bool()) {
        s.Online = on->get_bool();
      }
      s.DomainURL = stringMember(o, "domain_url");
    }
  }
  if (s.Subdomain.empty()) s.Subdomain = name;
  if (s.DomainBase.empty()) s.DomainBase = dbase;
  if (top) {
    if (s.Token.empty()) s.Token = stringMember(*top, "token");
    if (s.ID.empty()) s.ID = stringMember(*top, "id");
    if (s.DomainURL.empty()) s.DomainURL = stringMember(*top, "domain_url");
  }
  if (s.DomainURL.empty()) s.DomainURL = name + "." + dbase;
  return s;
}

}  // namespace pelora::kaviomgr
