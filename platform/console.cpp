#include "platform/console.h"

#include <cstdio>
#include <unistd.h>

namespace vko::platform {

bool standard_output_is_terminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

void make_standard_output_unbuffered()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void set_console_title(const std::string &title)
{
    if (!standard_output_is_terminal())
        return;
    // OSC 0: icon name and window title. Control characters in the title
    // would end the sequence early.
    std::string sequence = "\033]0;";
    for (char c : title)
        sequence += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    sequence += '\a';
    std::fwrite(sequence.data(), 1, sequence.size(), stdout);
    std::fflush(stdout);
}

} // namespace vko::platform
