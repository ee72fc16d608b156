// The capture bridge, as the shell calls it. It does nothing until the capture stream is in
// place.

#include "host/shell/app_delegate.h"

namespace orvi::host {

void AppDelegate::handleCaptureBridge(std::string_view) {}
void AppDelegate::startCaptureBridge() {}
void AppDelegate::stopCaptureBridge() {}

}  // namespace orvi::host
