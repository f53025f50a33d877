#include "platform/debugoutput.h"

#include "platform/signals.h"

#include <cstdio>

namespace vko::platform {

void debugger_output(const char *text)
{
    // Asked each time: a debugger may attach or leave at any moment.
    if (text && debugger_present())
        std::fputs(text, stderr);
}

} // namespace vko::platform
