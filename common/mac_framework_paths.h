#pragma once
// Where the macOS frameworks that the agent and the host app load at run time live. Tests
// point every path at our fake framework library.

#include <string>

namespace orvi {

inline constexpr const char* APPLICATION_SERVICES =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
inline constexpr const char* CORE_FOUNDATION =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
inline constexpr const char* CORE_GRAPHICS =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";

struct MacFrameworkPaths {
  std::string application_services = APPLICATION_SERVICES;
  std::string core_foundation = CORE_FOUNDATION;
  std::string core_graphics = CORE_GRAPHICS;
};

}  // namespace orvi
