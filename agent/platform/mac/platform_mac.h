#pragma once
// The macOS platform. Compiled on every OS: on macOS it is the native platform; elsewhere
// tests build it over our fake frameworks so the macOS branches of the agent run here.

#include <memory>

#include "agent/platform/mac/mac_frameworks.h"
#include "agent/platform/platform.h"

namespace orvi {

std::unique_ptr<Platform> make_mac_platform(MacFrameworkPaths paths = {});

}  // namespace orvi
