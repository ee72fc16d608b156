#include "agent/platform/dpi.h"

namespace orvi {

// X11 and Quartz report sizes and take pointer positions in one coordinate space already.
void declare_dpi_awareness() {}

}  // namespace orvi
