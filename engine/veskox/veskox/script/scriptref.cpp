#include "veskox/script/scriptref.h"

#include <atomic>

namespace vko {

namespace {
std::atomic<bool> shutting_down{false};
}

void set_script_shutdown(bool value) { shutting_down.store(value); }
bool script_shutdown() { return shutting_down.load(); }

} // namespace vko
