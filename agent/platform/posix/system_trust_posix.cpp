#include "agent/platform/system_trust.h"

namespace orvi {

int add_system_trust(SSL_CTX* context) {
  SSL_CTX_set_default_verify_paths(context);
  return 0;
}

// libcurl was built with the distribution's bundle.
long curl_system_trust_options() {
  return 0;
}

}  // namespace orvi
