/*
 * Checks that a 20 ms sleep is not cut short and that zero or negative durations are accepted
 * without setting the clock back.
 */
#include "platform/monotonic.h"

#include <gtest/gtest.h>

namespace {

TEST(Monotonic, SleepsAtLeastAsLongAsAsked)
{
    const double before = vko::platform::monotonic_seconds();
    vko::platform::sleep_for_milliseconds(20);
    const double after = vko::platform::monotonic_seconds();
    EXPECT_GE(after - before, 0.02);
    vko::platform::sleep_for_milliseconds(0);
    vko::platform::sleep_for_milliseconds(-5);
    EXPECT_GE(vko::platform::monotonic_seconds(), after);
}

} // namespace
