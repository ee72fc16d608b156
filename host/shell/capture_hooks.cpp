// The capture bridge and the received-files list, as the shell calls them. They do nothing
// until the capture stream and the window's file list are in place.

#include "host/shell/app_delegate.h"

namespace orvi::host {

void AppDelegate::handleCaptureBridge(std::string_view) {}
void AppDelegate::startCaptureBridge() {}
void AppDelegate::stopCaptureBridge() {}
void AppDelegate::refreshReceivedFiles() {}

}  // namespace orvi::host
