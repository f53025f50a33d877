#pragma once

// The message of the error a call raises, for comparing whole error texts.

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

} // namespace vko::testing
