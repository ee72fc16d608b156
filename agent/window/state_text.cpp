#include "agent/window/state_text.h"

namespace orvi {

std::string_view agent_state_text(bool has_engine, bool running, bool connected) {
  if (!has_engine) return STATE_STOPPED;
  // A connection still open counts as online even while its engine is being stopped.
  if (connected) return STATE_ONLINE;
  return running ? STATE_CONNECTING : STATE_STOPPED;
}

}  // namespace orvi
