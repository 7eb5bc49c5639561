/*
 * Turns environment variables into checked relay options in two steps. OptionsFromEnv reads each
 * variable by its kind and refuses text it cannot parse, while Finish fills in the data directory,
 * brings names to one form and checks values alone and against each other. Both stop at the first
 * error. An unset or empty variable leaves its field as Options sets it up, so defaults show
 * through. ReservedLabels and the byte size functions work on their own and keep no state.
 */
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/kaviorelay/internal.h"
#include "internal/kaviorelay/placement.h"

namespace pelora::kaviorelay {

namespace {

// Empty counts as unset, so an empty variable cannot clear a default. The pointer belongs to the
// environment and is good only until that changes, so callers parse or copy the text at once.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Leaves *out alone when the variable is unset or malformed. The sign is not checked here: zero
// and negative durations pass and are refused by Finish. The cast cuts off parts below a
// millisecond, so a positive value under 1ms becomes 0 and is refused there too.
base::Status envDuration(const char* name, std::chrono::milliseconds* out) {
  const char* v = env(name);
  if (!v) return {};
  std::chrono::nanoseconds d{};
  if (!base::ParseDuration(v, &d)) {
    return base::Fail(
        base::Errorf("{}={} is not a duration (like 90s or 1m30s)", name, base::Quote(v)));
  }
  *out = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return {};
}

base::Status envInt(const char* name, int* out) {
  const char* v = env(name);
  if (!v) return {};
  long long n = 0;
  // The range is checked while n is still a long long, so the narrowing to int below cannot change
  // the value. Zero is accepted.
  if (!base::ParseInt(v, &n) || n < 0 || n > 1'000'000) {
    return base::Fail(base::Errorf("{}={} is not a count", name, base::Quote(v)));
  }
  *out = static_cast<int>(n);
  return {};
}

// Zero parses here; Finish refuses it for both body budgets.
base::Status envBytes(const char* name, size_t* out) {
  const char* v = env(name);
  if (!v) return {};
  if (!ParseByteSize(v, out)) {
    return base::Fail(
        base::Errorf("{}={} is not a byte size (like 16MiB or 1048576)", name, base::Quote(v)));
  }
  return {};
}

}  // namespace

// Gathers the fixed names, the labels of the relay's own hosts and the configured list, then
// returns them sorted and without duplicates. It brings the domain base to lower case without
// trailing dots itself, so it does not depend on Finish having done so. Names are not checked
// here; Finish does that.
std::vector<std::string> ReservedLabels(const Options& o) {
  std::vector<std::string> out = {"admin", "api",   "kavio-api", "localhost",
                                  "mail",  "relay", "www",       "ws"};
  std::string base = base::ToLower(o.domain_base);
  while (!base.empty() && base.back() == '.') base.pop_back();
  for (const std::string& host : {o.free_host, o.control_host}) {
    // A host for which LabelUnder gives an empty label, adds nothing to the list.
    if (std::string label = LabelUnder(base, host); !label.empty()) out.push_back(label);
  }
  // Each turn cuts one name off the front. For the last one comma is npos, so substr takes all
  // that is left and rest becomes empty, which ends the loop. Blank entries are dropped: "Foo,
  // ,bar" gives foo and bar.
  for (std::string_view rest = o.reserved_names; !rest.empty();) {
    size_t comma = rest.find(',');
    std::string name = base::ToLower(base::TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!name.empty()) out.push_back(std::move(name));
  }
  // unique removes only neighbours that are equal, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Reads plain digits followed directly by an optional unit, and writes *out only on success.
// "16MiB" has two digits and shift 20, giving 16777216. A sign, a space before the unit or a
// fraction makes it fail.
bool ParseByteSize(std::string_view text, size_t* out) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  if (digits == 0 || digits > 12) return false;
  const std::string_view unit = text.substr(digits);
  int shift = 0;
  // Units are matched by exact case, and the short and long forms mean the same power of 1024:
  // "1K" and "1KiB" are both 1024, while "1k" and "1KB" are refused.
  if (unit.empty()) {
    shift = 0;
  } else if (unit == "K" || unit == "KiB") {
    shift = 10;
  } else if (unit == "M" || unit == "MiB") {
    shift = 20;
  } else if (unit == "G" || unit == "GiB") {
    shift = 30;
  } else {
    return false;
  }
  long long n = 0;
  if (!base::ParseInt(text.substr(0, digits), &n)) return false;
  // 12 digits and at most 2^30 stay far within 64 bits.
  *out = static_cast<size_t>(n) << shift;
  return true;
}

// Never rounds: it uses the largest unit that divides n exactly, or else plain bytes. 1048576
// gives "1MiB", 1572864 gives "1536KiB" and 1500 gives "1500". The n >= unit test keeps 0, which
// every unit divides, from becoming "0GiB".
std::string FormatByteSize(size_t n) {
  static constexpr std::pair<int, const char*> kUnits[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
  for (const auto& [shift, name] : kUnits) {
    const size_t unit = size_t{1} << shift;
    if (n >= unit && n % unit == 0) return fmt::format("{}{}", n >> shift, name);
  }
  return std::to_string(n);
}

base::Result<Options> OptionsFromEnv() {
  Options o;
  // The tables here and below hold pointers into o, so a new text or count setting needs just one
  // more row. They are used only before o is returned.
  struct {
    const char* name;
    std::string* target;
  } texts[] = {
      {"KAVIO_RELAY_LISTEN", &o.listen},
      {"KAVIO_RELAY_TLS_LISTEN", &o.tls_listen},
      {"KAVIO_RELAY_TLS_CERT", &o.tls_cert},
      {"KAVIO_RELAY_TLS_KEY", &o.tls_key},
      {"KAVIO_RELAY_FREE_HOST", &o.free_host},
      {"KAVIO_RELAY_DOMAIN_BASE", &o.domain_base},
      {"KAVIO_RELAY_PUBLIC_SCHEME", &o.public_scheme},
      {"KAVIO_RELAY_DATA_DIR", &o.data_dir},
      {"KAVIO_RELAY_TCP_ENTRY", &o.tcp_entry},
      {"KAVIO_RELAY_TCP_PORT_RANGE", &o.tcp_port_range},
      {"KAVIO_RELAY_TCP_TLS_CERT", &o.tcp_tls_cert},
      {"KAVIO_RELAY_TCP_TLS_KEY", &o.tcp_tls_key},
      {"KAVIO_RELAY_CONTROL_HOST", &o.control_host},
      {"KAVIO_RELAY_RESERVED_NAMES", &o.reserved_names},
  };
  for (const auto& t : texts) {
    if (const char* v = env(t.name)) *t.target = v;
  }
  if (auto st = envDuration("KAVIO_RELAY_SILENCE_LIMIT", &o.silence_limit); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = envDuration("KAVIO_RELAY_PING_INTERVAL", &o.ping_interval); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = envDuration("KAVIO_RELAY_REPLY_TIMEOUT", &o.reply_timeout); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = envDuration("KAVIO_RELAY_STREAM_IDLE_LIMIT", &o.stream_idle_limit); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = envDuration("KAVIO_RELAY_DIRECT_CHECK_INTERVAL", &o.direct_check_interval); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = envInt("KAVIO_RELAY_AUTH_FAIL_LIMIT", &o.auth_fail_limit); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = envInt("KAVIO_RELAY_THREADS", &o.threads); !st) return std::unexpected(st.error());
  struct {
    const char* name;
    int* target;
  } counts[] = {
      {"KAVIO_RELAY_MAX_CONNS", &o.max_conns},
      {"KAVIO_RELAY_MAX_WAITING", &o.max_waiting},
      {"KAVIO_RELAY_MAX_WAITING_PER_ADDRESS", &o.max_waiting_per_address},
      {"KAVIO_RELAY_FREE_PER_MINUTE", &o.free_per_minute},
      {"KAVIO_RELAY_FREE_LIVE_PER_ADDRESS", &o.free_live_per_address},
  };
  for (const auto& c : counts) {
    if (auto st = envInt(c.name, c.target); !st) return std::unexpected(st.error());
  }
  if (auto st = envBytes("KAVIO_RELAY_TUNNEL_BODY_BUDGET", &o.tunnel_body_budget); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = envBytes("KAVIO_RELAY_BODY_BUDGET", &o.relay_body_budget); !st) {
    return std::unexpected(st.error());
  }
  // Unlike the other settings, an unknown word is no error: any non-empty value besides these
  // three, in any letter case, turns verbose off.
  if (const char* v = env("KAVIO_RELAY_VERBOSE")) {
    std::string s = base::ToLower(v);
    o.verbose = s == "1" || s == "true" || s == "yes";
  }
  return o;
}

// Changes o in place and may leave it partly changed when it fails, so use o only after success.
// The order matters where a later check reads a field that an earlier step has rewritten.
base::Status Finish(Options& o) {
  if (o.data_dir.empty()) {
    const char* home = std::getenv("HOME");
    // Without a usable HOME the directory is relative, so it depends on where the process was
    // started.
    o.data_dir = home && *home ? std::string(home) + "/.kavio-relay" : ".kavio-relay";
  }
  o.public_scheme = base::ToLower(o.public_scheme);
  if (o.public_scheme != "http" && o.public_scheme != "https") {
    return base::Fail(
        base::Errorf("public scheme {} must be http or https", base::Quote(o.public_scheme)));
  }
  o.domain_base = base::ToLower(o.domain_base);
  while (!o.domain_base.empty() && o.domain_base.back() == '.') o.domain_base.pop_back();
  // This and the next four checks catch what envDuration lets through, including values that were
  // cut down to zero.
  if (o.silence_limit <= std::chrono::milliseconds(0)) {
    return base::Fail(base::Error("the silence limit must be above zero"));
  }
  if (o.ping_interval <= std::chrono::milliseconds(0)) {
    return base::Fail(base::Error("the ping interval must be above zero"));
  }
  if (o.reply_timeout <= std::chrono::milliseconds(0)) {
    return base::Fail(base::Error("the reply time-out must be above zero"));
  }
  if (o.stream_idle_limit <= std::chrono::milliseconds(0)) {
    return base::Fail(base::Error("the stream idle limit must be above zero"));
  }
  if (o.direct_check_interval <= std::chrono::milliseconds(0)) {
    return base::Fail(base::Error("the direct check interval must be above zero"));
  }
  if (o.tunnel_body_budget == 0 || o.relay_body_budget == 0) {
    return base::Fail(base::Error("the request body budgets must be above zero"));
  }
  // Certificate and key are required only when there is a TLS listener; without one, either may be
  // set alone.
  if (!o.tls_listen.empty() && (o.tls_cert.empty() || o.tls_key.empty())) {
    return base::Fail(base::Error("a TLS listener needs both a certificate and a key file"));
  }
  // The two differ in emptiness only when exactly one is set, so both or neither pass.
  if (o.tcp_tls_cert.empty() != o.tcp_tls_key.empty()) {
    return base::Fail(base::Error("the TLS entry needs both a certificate and a key file"));
  }
  if (!o.tcp_port_range.empty() && !ParsePortRange(o.tcp_port_range)) {
    return base::Fail(base::Errorf("TCP port range {} is not [HOST:]LO-HI (like 40000-40099)",
                                   base::Quote(o.tcp_port_range)));
  }
  o.reserved_labels = ReservedLabels(o);
  // This covers the whole merged list, so a label taken from free_host or control_host can fail
  // here just like a configured name.
  for (const auto& name : o.reserved_labels) {
    if (!IsDNSLabel(name)) {
      return base::Fail(base::Errorf("reserved name {} is not a DNS label", base::Quote(name)));
    }
  }
  // One of the two listeners is enough, so a relay may serve TLS only.
  if (o.listen.empty() && o.tls_listen.empty()) {
    return base::Fail(base::Error("nothing to listen on: set a listen or a TLS listen address"));
  }
  return {};
}

}  // namespace pelora::kaviorelay
