#include "agent/core/settings.h"

#include <cstdlib>

#include "agent/core/config.h"
#include "agent/core/permissions.h"
#include "common/receive_folder.h"

namespace orvi {
namespace {

// As the process's C library hands it over, which is how OpenSSL reads the same variables.
std::string raw_environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

AgentSettings AgentSettings::from_environment(AgentTimings timings) {
  AgentSettings settings;
  settings.timings = timings;
  settings.receive_dir = receive_folder(home_dir());
  settings.host_screen_trusted = env_flag("ORVI_MAC_SCREEN_TRUSTED");
  settings.host_input_trusted = env_flag("ORVI_MAC_INPUT_TRUSTED");
  settings.ca_file = raw_environment("SSL_CERT_FILE");
  settings.ca_dir = raw_environment("SSL_CERT_DIR");
  return settings;
}

}  // namespace orvi
