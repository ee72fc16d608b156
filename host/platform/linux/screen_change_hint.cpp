#include "host/platform/linux/screen_change_hint.h"

#include <map>
#include <mutex>

namespace orvi::host {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> listeners;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may note at exit
  return *r;
}

}  // namespace

void note_screen_may_change() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [id, on_change] : r.listeners) on_change();
}

ScreenChangeListener::ScreenChangeListener(std::function<void()> on_change) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.listeners.emplace(id_, std::move(on_change));
}

ScreenChangeListener::~ScreenChangeListener() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.listeners.erase(id_);
}

}  // namespace orvi::host
