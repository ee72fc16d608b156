#include "agent/core/entry.h"
#include "agent/window/status_window.h"

int main(int argc, char** argv) {
  const auto window = orvi::make_status_window();
  return orvi::agent_main(argc, argv, window.get());
}
