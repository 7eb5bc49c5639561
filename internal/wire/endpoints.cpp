#include "internal/wire/endpoints.h"

#include <cstdlib>

#ifndef KAVIO_DEFAULT_SERVER
#error "KAVIO_DEFAULT_SERVER comes from internal/wire/CMakeLists.txt"
#endif

namespace pelora::wire {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Endpoints BuiltinEndpoints() {
  return {KAVIO_DEFAULT_SERVER, trimSlash(KAVIO_DEFAULT_API_BASE), KAVIO_DEFAULT_DOMAIN_BASE,
          KAVIO_DEFAULT_FREE_HOST};
}

Endpoints CurrentEndpoints() {
  Endpoints b = BuiltinEndpoints();
  return {envOr("KAVIO_SERVER", b.server), trimSlash(envOr("KAVIO_API_BASE", b.api_base)),
          envOr("KAVIO_DOMAIN_BASE", b.domain_base), envOr("KAVIO_FREE_HOST", b.free_host)};
}

}  // namespace pelora::wire
