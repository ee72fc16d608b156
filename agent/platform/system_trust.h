#pragma once
// The certificate authorities this system trusts, for the agent's TLS: the relay's WebSocket
// (OpenSSL) and file downloads (libcurl). OpenSSL's own default store (SSL_CERT_FILE,
// SSL_CERT_DIR, the distribution's bundle) is used everywhere; on Windows, where OpenSSL's
// default paths mean nothing, the system's ROOT certificate store is loaded as well.

#include <openssl/ssl.h>

namespace orvi {

// Adds the system's trusted roots to `context`. Returns how many certificates came from a
// system store beside OpenSSL's default paths (0 where there is none to read).
int add_system_trust(SSL_CTX* context);

// libcurl's CURLOPT_SSL_OPTIONS bits that make it trust the same roots.
long curl_system_trust_options();

}  // namespace orvi
