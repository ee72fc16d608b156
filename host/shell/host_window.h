#pragma once
// A plain window over the app delegate's labels and buttons: the identity, the status line,
// start and stop, and the four permission buttons. It follows the labels and buttons as the
// delegate changes them. Closing it only hides it; the app and the agent go on.

#include <memory>

#include "host/shell/app_delegate.h"

namespace orvi::host {

std::unique_ptr<HostWindowHandle> make_host_window(AppDelegate& delegate);

}  // namespace orvi::host
