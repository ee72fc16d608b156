#include <pthread.h>

#include <string>

#include "agent/platform/thread_name.h"

namespace orvi {

void set_thread_name(const char* name) {
  const std::string cut = std::string(name).substr(0, 15);
#if defined(__APPLE__)
  pthread_setname_np(cut.c_str());
#else
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace orvi
