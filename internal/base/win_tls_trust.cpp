// windows.h first: wincrypt.h needs its types.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdlib>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/tls_trust.h"

namespace pelora::base {

void UseSystemTrust(ssl_ctx_st* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);
  // A CA file named by the setting stands alone, as on other systems.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return;
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(roots, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  ::CertCloseStore(roots, 0);
}

}  // namespace pelora::base
