#pragma once

// How many connections one refusal line of the console server accounts for,
// given the text after "[ConsoleServer] Refused ": a line of its own for the
// count held back, or one connection with the count held back since the last
// line, if any.

#include <cstdio>
#include <string>

namespace vko::testing {

inline long connections_in_refusal(const std::string &rest)
{
    long held = 0;
    if (std::sscanf(rest.c_str(), "%ld more connections", &held) == 1)
        return held;
    // The count comes last, after the reason's own parenthesis.
    const size_t last = rest.rfind(" (");
    if (last != std::string::npos && std::sscanf(rest.c_str() + last, " (%ld more refused", &held) == 1)
        return 1 + held;
    return 1;
}

} // namespace vko::testing
