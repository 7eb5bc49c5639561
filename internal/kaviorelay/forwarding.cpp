#include "internal/kaviorelay/forwarding.h"

#include <set>

#include "internal/base/text.h"

namespace pelora::kaviorelay {

namespace {

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// A field value as HTTP allows it: no control character but the tab (CR,
// LF and NUL would split or cut the header; DEL and the others are refused
// by strict clients and proxies).
bool safeValue(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool codeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The comma-separated tokens of a Connection value, lower case.
void connectionOptions(std::string_view v, std::set<std::string>& out) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = base::TrimSpace(v.substr(0, comma));
    if (!item.empty()) out.insert(base::ToLower(item));
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
  }
}

}  // namespace

wire::Headers RequestHeaders(const HeaderList& fields, const ForwardedFor& fwd) {
  std::set<std::string> dropped = {
      "connection", "keep-alive", "transfer-encoding", "upgrade",
      "te",         "expect",     "x-forwarded-proto", "x-forwarded-host"};
  for (const auto& [name, value] : fields) {
    if (base::EqualFold(name, "connection")) connectionOptions(value, dropped);
  }
  wire::Headers out;
  for (const auto& [name, value] : fields) {
    std::string lower = base::ToLower(name);
    if (dropped.contains(lower) || lower.starts_with("proxy-")) continue;
    std::string key = wire::CanonicalHeaderName(name);
    auto [it, fresh] = out.try_emplace(key, value);
    if (!fresh) it->second += (lower == "cookie" ? "; " : ", ") + value;
  }
  std::string& xff = out["X-Forwarded-For"];
  xff = xff.empty() ? fwd.client_ip : xff + ", " + fwd.client_ip;
  out["X-Forwarded-Proto"] = fwd.proto;
  if (!fwd.host.empty()) out["X-Forwarded-Host"] = fwd.host;
  return out;
}

HeaderList ReplyHeaders(const wire::Headers& headers) {
  static const std::set<std::string> kDropped = {
      "connection",       "keep-alive", "transfer-encoding", "content-length", "upgrade",
      "proxy-connection", "trailer"};
  HeaderList out;
  for (const auto& [name, value] : headers) {
    if (!token(name) || !safeValue(value)) continue;
    std::string lower = base::ToLower(name);
    if (kDropped.contains(lower)) continue;
    if (lower == "set-cookie") {
      for (auto& cookie : SplitSetCookie(value)) out.emplace_back(name, std::move(cookie));
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

std::vector<std::string> SplitSetCookie(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i + 1 < v.size(); i++) {
    if (v[i] != ',' || v[i + 1] != ' ') continue;
    size_t name = i + 2;
    size_t end = name;
    while (end < v.size() && tokenChar(v[end])) end++;
    if (end == name || end == v.size() || v[end] != '=') continue;
    std::string_view one = base::TrimSpace(v.substr(start, i - start));
    if (!one.empty()) out.emplace_back(one);
    start = name;
    i = name - 1;
  }
  std::string_view last = base::TrimSpace(v.substr(start));
  if (!last.empty()) out.emplace_back(last);
  return out;
}

std::optional<PathCode> SplitPathCode(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  size_t slash = path.find('/', 1);
  std::string_view code = path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
  if (code.empty() || code.size() > 64) return std::nullopt;
  for (char c : code) {
    if (!codeChar(c)) return std::nullopt;
  }
  PathCode p;
  p.code = code;
  if (slash == std::string_view::npos) {
    p.redirect = "/" + p.code + "/" + std::string(query);
  } else {
    p.url = std::string(path.substr(slash)) + std::string(query);
  }
  return p;
}

bool FinalStatus(int64_t status) { return status >= 200 && status <= 599; }

}  // namespace pelora::kaviorelay
