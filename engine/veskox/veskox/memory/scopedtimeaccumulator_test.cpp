/*
 * Starts the target at 1.5, so that overwriting instead of adding would be noticed.
 */
#include "veskox/memory/scopedtimeaccumulator.h"

#include <gtest/gtest.h>

namespace {

TEST(ScopedTimeAccumulator, AddsTheScopesTimeToTheTarget)
{
    float seconds = 1.5f;
    {
        vko::ScopedTimeAccumulator time(seconds);
    }
    EXPECT_GE(seconds, 1.5f);
    EXPECT_LT(seconds, 60.0f);
}

} // namespace
