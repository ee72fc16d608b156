#include <curl/curl.h>
#include <openssl/x509.h>

#include "agent/platform/system_trust.h"
#include "agent/platform/win/windows_api.h"

// After windows.h, which it needs.
#include <wincrypt.h>

namespace orvi {

// Every certificate of the current user's ROOT store, which also shows the machine's roots;
// what OpenSSL cannot read (or already has) is skipped.
int add_system_trust(SSL_CTX* context) {
  SSL_CTX_set_default_verify_paths(context);
  const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return 0;
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  return added;
}

long curl_system_trust_options() {
  return CURLSSLOPT_NATIVE_CA;
}

}  // namespace orvi
