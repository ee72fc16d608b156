#include <chrono>
#include <thread>

#include "agent/platform/platform.h"

namespace orvi {

void InputSynthesizer::double_click(int x, int y, const std::string& button, double interval_s) {
  move_to(x, y);
  button_down(button);
  button_up(button);
  std::this_thread::sleep_for(std::chrono::duration<double>(interval_s));
  button_down(button);
  button_up(button);
}

}  // namespace orvi
