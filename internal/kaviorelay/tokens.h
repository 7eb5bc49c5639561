#pragma once
// Secrets of the relay: tokens handed to agents and tunnel clients, their
// digests, and the relay's own key.
//
// Tokens are shown once and stored only as SHA-256 digests; a stored digest
// is compared with the presented one in constant time. Tokens of registered
// subdomains are derived (HMAC-SHA-256 under the relay key, from the
// subdomain's id), so that registering the same name again hands back the
// same token although only its digest is stored.
//
// Any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelora::kaviorelay {

using Digest = std::array<uint8_t, 32>;

// Prefixes say what a token is for when a person holds one.
inline constexpr std::string_view kAgentPrefix = "kva_";      // management API
inline constexpr std::string_view kSubdomainPrefix = "kvt_";  // a registered subdomain's tunnel
inline constexpr std::string_view kFreePrefix = "kvf_";       // a free tunnel, valid 24 hours

// prefix + 48 lower-case hex digits from the cryptographic random source.
base::Result<std::string> NewToken(std::string_view prefix);
// Lower-case random hex of n bytes (ids, path codes are built from it).
base::Result<std::string> RandomHex(size_t n);

Digest DigestOf(std::string_view token);
bool DigestEqual(const Digest& a, const Digest& b);

// The relay key: 32 random bytes in <dir>/relay.key (mode 0600), created on
// first use. Losing it changes every subdomain's token.
base::Result<std::string> LoadOrCreateKey(const std::string& dir);

// The tunnel token of the subdomain with this id.
std::string SubdomainToken(std::string_view key, std::string_view subdomain_id);

}  // namespace pelora::kaviorelay
