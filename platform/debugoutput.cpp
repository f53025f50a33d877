#include "platform/debugoutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vko::platform {

bool debugger_attached()
{
    // Asked each time: a debugger may attach or leave at any moment.
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            attached = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return attached;
}

void debugger_output(const char *text)
{
    if (text && debugger_attached())
        std::fputs(text, stderr);
}

} // namespace vko::platform
