// orvi-agent-helper as the host app starts it on a Mac, runnable here: the real entry and engine
// on the macOS platform layer, its frameworks being our fakes (FAKE_MAC_FULL). The bridge
// variables work as on a Mac. The host app's tests and its Linux stand-in supervise this program
// in place of the agent; it is built with the tests and never installed.

#include "agent/core/entry.h"
#include "agent/platform/environment.h"
#include "agent/platform/mac/platform_mac.h"

int main(int argc, char** argv) {
  const auto platform = orvi::make_mac_platform({FAKE_MAC_FULL, FAKE_MAC_FULL, FAKE_MAC_FULL});
  return orvi::agent_main(orvi::program_arguments(argc, argv), *platform);
}
