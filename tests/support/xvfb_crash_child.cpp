// Starts a private X server, prints its display and process number, then dies the way a
// crashing test does: abruptly, with no destructor run.

#include <cstdio>
#include <cstdlib>

#include "tests/support/xvfb.h"

int main() {
  orvi::test::Xvfb x("320x240x24");
  std::printf("%s %d\n", x.display().c_str(), x.pid());
  std::fflush(stdout);
  std::abort();
}
