#include "platform/debugoutput.h"

#include "platform/signals.h"

#include <atomic>
#include <cstdio>

namespace vko::platform {

namespace {
std::atomic<DebuggerOutputListener> listener{nullptr};
}

void set_debugger_output_listener(DebuggerOutputListener l) { listener.store(l, std::memory_order_release); }

void debugger_output(const char *text)
{
    if (!text)
        return;
    if (const DebuggerOutputListener l = listener.load(std::memory_order_acquire))
        l(text);
    // Asked each time: a debugger may attach or leave at any moment.
    if (debugger_present())
        std::fputs(text, stderr);
}

} // namespace vko::platform
