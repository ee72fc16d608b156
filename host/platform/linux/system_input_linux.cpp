// The Linux stand-in's input worker: XTEST and the CLIPBOARD selection of DISPLAY.

#include "host/input/input_worker.h"
#include "host/platform/linux/pasteboard_x11.h"
#include "host/platform/linux/xtest_events.h"

namespace orvi::host {

std::unique_ptr<InputWorker> make_system_input_worker() {
  return make_input_worker([] {
    return InjectionBackend{open_xtest_events(), open_x11_pasteboard()};
  });
}

}  // namespace orvi::host
