#pragma once

namespace orvi {

inline constexpr const char* APP_NAME = "ORVI Farsee Desktop Agent";
inline constexpr const char* AGENT_VERSION = "0.1.21";

}  // namespace orvi
