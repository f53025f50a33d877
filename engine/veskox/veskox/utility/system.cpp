#include "veskox/utility/system.h"

#include "platform/signals.h"

#include <mutex>
#include <vector>

namespace vko {

namespace {

struct ExitCallbacks {
    std::mutex lock;
    std::vector<std::function<void()>> list;
};

// Built on first use, so callbacks may be added during static initialisation.
ExitCallbacks &exit_callbacks()
{
    static ExitCallbacks *callbacks = new ExitCallbacks;  // lives to the end of the process
    return *callbacks;
}

} // namespace

void add_exit_callback(std::function<void()> callback)
{
    ExitCallbacks &callbacks = exit_callbacks();
    std::lock_guard<std::mutex> guard(callbacks.lock);
    callbacks.list.push_back(std::move(callback));
}

void terminate_process(int exit_code)
{
    ExitCallbacks &callbacks = exit_callbacks();
    std::vector<std::function<void()>> list;
    {
        // A callback may add another; that one is not called.
        std::lock_guard<std::mutex> guard(callbacks.lock);
        list = callbacks.list;
    }
    for (const std::function<void()> &callback : list) {
        try {
            callback();
        } catch (...) {
        }
    }
    // At once: static destructors would run while engine threads still
    // work, and the objects the program never tears down are still in use.
    platform::end_process(exit_code);
}

} // namespace vko
