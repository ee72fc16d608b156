#pragma once
// Program-wide permission probes. Each returns a boolean and never fails.

namespace orvi {

class Platform;

bool accessibility_permission_available(const Platform& platform);
bool request_accessibility_permission(const Platform& platform);

// "1" exactly, read at every use.
bool env_flag(const char* name);
bool capture_bridge_enabled();
bool input_bridge_enabled();

}  // namespace orvi
