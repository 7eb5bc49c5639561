// Fuzz target: a subdomain registration as kavio-relay's management API
// reads it. The first byte picks the relay's domain base (none or one of
// two); the rest is "<Authorization header>\n<body>". Checked: a bearer
// token is a non-empty view into the header without blanks at its ends and
// is found again behind "Bearer " in any case; an accepted name is a DNS
// label that a body written from it (upper case, the base with a trailing
// dot) registers again; a refusal is a 400 or, only without a base, a 503,
// and its message is valid UTF-8 (it goes into a JSON reply).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/kaviorelay/kaviorelay.h"
#include "internal/kaviorelay/parse.h"

namespace {

using namespace pelora;
using namespace pelora::kaviorelay;

void checkBearer(std::string_view header) {
  auto t = BearerToken(header);
  if (!t) return;
  FUZZ_CHECK(!t->empty() && base::TrimSpace(*t) == *t);
  // A view into the header itself: the caller copies it before the header goes.
  FUZZ_CHECK(std::less_equal<>()(header.data(), t->data()) &&
             std::less_equal<>()(t->data() + t->size(), header.data() + header.size()));
  for (std::string again : {"Bearer " + std::string(*t), " bEARER \t" + std::string(*t) + "\r\n"}) {
    auto u = BearerToken(again);
    FUZZ_CHECK(u && *u == *t);
  }
}

void checkBody(std::string_view body, std::string_view served) {
  auto r = ParseRegisterBody(body, served);
  if (!r) {
    FUZZ_CHECK(r.error().status == 400 || (r.error().status == 503 && served.empty()));
    FUZZ_CHECK(!r.error().message.empty() && base::ValidUTF8(r.error().message));
    return;
  }
  FUZZ_CHECK(!served.empty() && IsDNSLabel(r->name));
  FUZZ_CHECK(r->domain_base.empty() || r->domain_base == served);
  boost::json::object o;
  o["name"] = FuzzUpper(r->name);
  o["domain_base"] = FuzzUpper(served) + ".";
  auto again = ParseRegisterBody(base::WriteSorted(o), served);
  FUZZ_CHECK(again && again->name == r->name && again->domain_base == served);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kBases[] = {"", "relay.test", "tunnel.example.test"};
  const std::string_view served = kBases[data[0] % 3];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = in.find('\n');
  checkBearer(in.substr(0, nl));
  checkBody(nl == std::string_view::npos ? "" : in.substr(nl + 1), served);
  return 0;
}
