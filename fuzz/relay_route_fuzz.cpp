// Fuzz target: how kavio-relay routes an HTTP request by its Host header
// and target. The first byte picks the relay's domain base (none or one of
// three); the rest is "<host>\n<target>". Checked: a subdomain is a DNS
// label found again under the base in any case and with a port, never with
// a second label in front, and never without a base; the route is one of
// the four and is the subdomain's exactly when there is one; a path code
// and its forwarded path give back the target, and its redirect is itself
// a path with the same code; the control query's key and client id survive
// being written into a query again.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/kaviorelay/forwarding.h"
#include "internal/kaviorelay/internal.h"

namespace {

using namespace pelora;
using namespace pelora::kaviorelay;

void checkHost(const Options& o, std::string_view host, std::string_view path) {
  const std::string sub = SubdomainOf(o, host);
  if (o.domain_base.empty()) FUZZ_CHECK(sub.empty());
  if (!sub.empty()) {
    FUZZ_CHECK(IsDNSLabel(sub));
    FUZZ_CHECK(SubdomainOf(o, sub + "." + o.domain_base) == sub);
    FUZZ_CHECK(SubdomainOf(o, FuzzUpper(sub) + "." + FuzzUpper(o.domain_base) + ".:8443") == sub);
    FUZZ_CHECK(SubdomainOf(o, "x." + sub + "." + o.domain_base).empty());
  }
  const Route r = RouteOf(o, host, path);
  FUZZ_CHECK(r == Route::kControl || r == Route::kAPI || r == Route::kFreeVisitor ||
             r == Route::kSubdomainVisitor);
  FUZZ_CHECK((r == Route::kSubdomainVisitor) == !sub.empty());
}

void checkPathCode(std::string_view target) {
  auto pc = SplitPathCode(target);
  if (!pc) return;
  FUZZ_CHECK(!pc->code.empty() && pc->code.size() <= 64);
  FUZZ_CHECK(pc->code.find_first_of("/?") == std::string::npos);
  const std::string head = "/" + pc->code;
  FUZZ_CHECK(target.starts_with(head));
  FUZZ_CHECK(pc->url.empty() != pc->redirect.empty());
  if (!pc->url.empty()) {
    FUZZ_CHECK(pc->url.front() == '/' && head + pc->url == target);
    return;
  }
  // "/<code>?q" goes to "/<code>/?q", which serves "/?q" of the same code.
  const std::string_view query = target.substr(head.size());
  FUZZ_CHECK(query.empty() || query.front() == '?');
  FUZZ_CHECK(pc->redirect == head + "/" + std::string(query));
  auto again = SplitPathCode(pc->redirect);
  FUZZ_CHECK(again && again->code == pc->code && again->redirect.empty() &&
             again->url == "/" + std::string(query));
}

void checkQuery(std::string_view target) {
  const ControlQuery q = ParseControlQuery(target);
  if (target.find('?') == std::string_view::npos) FUZZ_CHECK(q.key.empty() && q.client_id.empty());
  FUZZ_CHECK(q.key.find('&') == std::string::npos && q.client_id.find('&') == std::string::npos);
  const ControlQuery again = ParseControlQuery("/ws?key=" + q.key + "&client_id=" + q.client_id);
  FUZZ_CHECK(again.key == q.key && again.client_id == q.client_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kBases[] = {"", "relay.test", "tunnel.example.test", "a-1.b"};
  Options o;
  o.domain_base = kBases[data[0] % 4];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = in.find('\n');
  const std::string_view host = in.substr(0, nl);
  const std::string_view target = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  const std::string_view path = target.substr(0, target.find('?'));
  checkHost(o, host, path);
  checkPathCode(target);
  checkQuery(target);
  return 0;
}
