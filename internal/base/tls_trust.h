#pragma once
// The roots a TLS client trusts, one file per platform (posix_tls_trust.cpp,
// win_tls_trust.cpp): OpenSSL's default paths, which the SSL_CERT_FILE and
// SSL_CERT_DIR settings replace (tests point them at their own CA); on
// Windows also the system's trusted roots, since OpenSSL has no folder of
// its own there.
struct ssl_ctx_st;

namespace pelora::base {

void UseSystemTrust(ssl_ctx_st* ctx);

}  // namespace pelora::base
