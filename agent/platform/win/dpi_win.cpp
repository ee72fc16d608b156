#include "agent/platform/dpi.h"

#include "agent/platform/win/windows_api.h"

namespace orvi {

void declare_dpi_awareness() {
  // Fails when the awareness was already set (by a manifest, or an earlier call); either way
  // the process keeps a consistent coordinate space, so the result does not matter.
  SetProcessDPIAware();
}

}  // namespace orvi
