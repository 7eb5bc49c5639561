#include "internal/server/token_check.h"

#include "internal/base/constant_time.h"
#include "internal/base/encoding.h"
#include "internal/server/internal.h"

namespace pelora::server {

void TokenCheck::See(std::string_view carried) {
  if (want_.empty() || carried.empty()) return;
  if (base::ConstantTimeEqual(carried, want_)) {
    right_ = true;
  } else {
    wrong_ = true;
  }
}

void TokenCheck::SeeRequest(const http::fields& header, std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos || base::PercentDecode(part.substr(0, eq), true) != "token")
      continue;
    See(base::PercentDecode(part.substr(eq + 1), true));
  }
  auto [first, last] = header.equal_range("X-Pelora-Token");
  for (auto it = first; it != last; ++it) See(it->value());
}

}  // namespace pelora::server
