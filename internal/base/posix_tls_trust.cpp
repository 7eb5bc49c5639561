#include <openssl/ssl.h>

#include "internal/base/tls_trust.h"

namespace pelora::base {

void UseSystemTrust(ssl_ctx_st* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace pelora::base
