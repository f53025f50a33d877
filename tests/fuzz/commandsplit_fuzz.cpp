// Command lines that scripts and settings hand to run_process, split into
// arguments as the platform the scripts were written for does: any bytes
// give arguments, and arguments quoted back by that platform's rules and
// joined again split into the same arguments.

#include "veskox/utility/process.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Quoted so that the splitter gives the argument back: backslashes are
// doubled only before a quote, the argument's own end included.
std::string quoted(const std::string &argument)
{
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(2 * backslashes + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string> arguments = vko::split_command_line(line);
    std::string joined;
    for (const std::string &argument : arguments)
        joined += (joined.empty() ? "" : " ") + quoted(argument);
    if (vko::split_command_line(joined) != arguments)
        std::abort();
    return 0;
}
