#include "host/input/input_worker.h"

namespace orvi::host {
namespace {

// Takes every command and posts nothing, until the system's event posting is in place.
class NullInputWorker final : public InputWorker {
 public:
  void post(std::string) override {}
  void release_held_button() override {}
};

}  // namespace

std::unique_ptr<InputWorker> make_system_input_worker() {
  return std::make_unique<NullInputWorker>();
}

}  // namespace orvi::host
