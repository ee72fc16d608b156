// The Mac's input worker: the CoreGraphics event functions, loaded at run time, and the
// pasteboard through Qt.

#include "common/mac_events.h"
#include "host/input/input_worker.h"
#include "host/platform/mac/pasteboard_qt.h"

namespace orvi::host {

std::unique_ptr<InputWorker> make_system_input_worker() {
  return make_input_worker([] {
    return InjectionBackend{mac::open_core_graphics_events(), make_qt_pasteboard()};
  });
}

}  // namespace orvi::host
