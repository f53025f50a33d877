#pragma once

// The message of the error a call raises, for comparing whole error texts.

#include <cctype>
#include <exception>
#include <functional>
#include <string>

namespace vko::testing {

// Only errors of type E are caught; anything else fails the test as usual.
template <class E = std::exception> std::string message_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const E &e) {
        return e.what();
    }
    return "(nothing raised)";
}

// The message of a script error's text, without the script position before
// it ("chunk:line: ") and the excerpt and stack after it.
inline std::string script_error_message(const std::string &text)
{
    const std::string first = text.substr(0, text.find("\n\n"));
    for (size_t colon = first.find(':'); colon != std::string::npos; colon = first.find(':', colon + 1)) {
        size_t end = colon + 1;
        while (end < first.size() && std::isdigit(static_cast<unsigned char>(first[end])))
            ++end;
        if (end > colon + 1 && first.compare(end, 2, ": ") == 0)
            return first.substr(end + 2);
    }
    return first;
}

} // namespace vko::testing
