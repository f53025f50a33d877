#pragma once

// Engine errors met on a script's behalf (a damaged or unreadable animation
// file, a failed write) reach the script as errors it can catch.

#include "veskox/utility/error.h"

namespace animation {

template <class Body> int as_script_error(Body &&body)
{
    try {
        return body();
    } catch (const vko::ArgumentError &) {
        throw;
    } catch (const vko::ErrorWithCStack &error) {
        throw vko::ArgumentError(error.what());
    }
}

} // namespace animation
