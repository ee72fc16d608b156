// The received-files list, as the shell calls it. It does nothing until the window's file list
// is in place. (The capture bridge lives in host/capture.)

#include "host/shell/app_delegate.h"

namespace orvi::host {

void AppDelegate::refreshReceivedFiles() {}

}  // namespace orvi::host
