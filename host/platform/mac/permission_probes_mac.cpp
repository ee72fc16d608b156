#include "host/platform/host_platform.h"

namespace orvi::host {
namespace {

class MacPermissionProbes final : public PermissionProbes {
 public:
  explicit MacPermissionProbes(MacFrameworkPaths paths) : frameworks_(std::move(paths)) {}
  bool screen_trusted() override { return frameworks_.preflight_screen_capture().value_or(false); }
  bool input_trusted() override { return frameworks_.ax_is_process_trusted().value_or(false); }
  bool request_screen() override { return frameworks_.request_screen_capture().value_or(false); }
  bool request_input() override {
    return frameworks_.ax_is_process_trusted_with_prompt().value_or(false);
  }

 private:
  const MacFrameworks frameworks_;
};

}  // namespace

std::unique_ptr<PermissionProbes> make_mac_permission_probes(MacFrameworkPaths paths) {
  return std::make_unique<MacPermissionProbes>(std::move(paths));
}

}  // namespace orvi::host
