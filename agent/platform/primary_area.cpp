#include "agent/platform/platform.h"

#include <stdexcept>

namespace orvi {

CaptureArea primary_area(const std::vector<CaptureArea>& areas) {
  if (areas.size() > 1) return areas[1];
  if (areas.empty()) throw std::runtime_error("no screen found");
  return areas[0];
}

}  // namespace orvi
