/*
 * Decodes a first byte, a handshake line, an Authorization header and a registration body, without
 * keeping any state between calls. The handshake and header decoders answer bad input with an
 * empty optional, the body decoder with the status and text of the reply. Labels and domains come
 * back lowered, while a token keeps its case.
 */
#include "internal/kaviorelay/parse.h"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/kaviorelay/kaviorelay.h"

namespace pelora::kaviorelay {

namespace json = boost::json;

bool IsTLSRecordStart(uint8_t first) { return first == 0x16; }

std::optional<EntryLine> ParseEntryLine(std::string_view line) {
  constexpr std::string_view kMagic = "KAVIO/1 ";
  if (!line.starts_with(kMagic)) return std::nullopt;
  line.remove_prefix(kMagic.size());
  size_t sp = line.find(' ');
  long long port = 0;
  // The range is checked on the wide integer, before the cast to int. "KAVIO/1 Web 8080" gives web
  // and 8080; "KAVIO/1  80", with two spaces, gives an empty label and port 80.
  if (sp == std::string_view::npos || !base::ParseInt(line.substr(sp + 1), &port) || port <= 0 ||
      port > 65535) {
    return std::nullopt;
  }
  return EntryLine{base::ToLower(line.substr(0, sp)), static_cast<int>(port)};
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kBearer = "bearer ";
  std::string_view auth = base::TrimSpace(authorization);
  // Trimming first turns a scheme followed by blanks alone into "Bearer", 6 bytes against the 7 of
  // kBearer, so it ends here.
  if (auth.size() <= kBearer.size() || !base::EqualFold(auth.substr(0, kBearer.size()), kBearer)) {
    return std::nullopt;
  }
  // auth ends in a non-blank byte after the scheme, so this is never empty.
  return base::TrimSpace(auth.substr(kBearer.size()));
}

std::expected<RegisterRequest, Refusal> ParseRegisterBody(std::string_view body,
                                                          std::string_view servedBase) {
  auto parsed = base::ParseJSON(body);
  // req, nameV and baseV point into parsed and hold only while it lives. A failed parse or a
  // non-object leaves them null, which leads to the 400 for the body's shape.
  const json::object* req = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  const json::value* nameV = req ? req->if_contains("name") : nullptr;
  const json::value* baseV = req ? req->if_contains("domain_base") : nullptr;
  if (!nameV || !nameV->is_string() || (baseV && !baseV->is_string() && !baseV->is_null())) {
    return std::unexpected(Refusal{
        400, R"(the body must be a JSON object {"name": "<label>", "domain_base": "<domain>"})"});
  }
  RegisterRequest r;
  r.name = base::ToLower(nameV->get_string());
  if (!IsDNSLabel(r.name)) {
    return std::unexpected(
        Refusal{400, fmt::format("subdomain {} is not a DNS label (1 to 63 of a-z, 0-9 and "
                                 "'-', not beginning or ending with '-')",
                                 base::Quote(nameV->get_string()))});
  }
  if (servedBase.empty()) {
    return std::unexpected(Refusal{503, "this relay has no subdomain base domain configured"});
  }
  if (baseV && baseV->is_string()) {
    // "Example.COM." becomes example.com before the exact comparison; a base of dots alone becomes
    // empty and counts as none given.
    r.domain_base = base::ToLower(baseV->get_string());
    while (!r.domain_base.empty() && r.domain_base.back() == '.') r.domain_base.pop_back();
    if (!r.domain_base.empty() && r.domain_base != servedBase) {
      return std::unexpected(
          Refusal{400, fmt::format("domain base {} is not served here (this relay serves {})",
                                   base::Quote(baseV->get_string()), base::Quote(servedBase))});
    }
  }
  return r;
}

}  // namespace pelora::kaviorelay
