#include "physics/wind.h"

#include <gtest/gtest.h>

namespace {

void expect_start(const vko::Wind::Channel &channel, bool angle)
{
    EXPECT_EQ(channel.base, 0.0f);
    EXPECT_EQ(channel.variation, 0.0f);
    EXPECT_EQ(channel.angle, angle);
    EXPECT_FALSE(channel.initialised);
    EXPECT_EQ(channel.start, 0.0f);
    EXPECT_EQ(channel.end, 0.0f);
    EXPECT_EQ(channel.time_in_change, 0.0f);
    EXPECT_EQ(channel.change_time, 10.0f);
    EXPECT_EQ(channel.value, 0.0f);
}

void expect_calm(const vko::Wind &wind)
{
    EXPECT_FALSE(wind.enabled());
    EXPECT_EQ(wind.wind().x, 0.0f);
    EXPECT_EQ(wind.wind().y, 0.0f);
    EXPECT_EQ(wind.wind().z, 0.0f);
    {
        SCOPED_TRACE("direction");
        expect_start(wind.direction(), true);
    }
    {
        SCOPED_TRACE("speed");
        expect_start(wind.speed(), false);
    }
    {
        SCOPED_TRACE("tilt");
        expect_start(wind.tilt(), true);
    }
}

TEST(Wind, StartsCalmAndSwitchingOffPutsItBack)
{
    vko::Wind wind;
    expect_calm(wind);
    EXPECT_EQ(wind.propagation_speed_cm_s(), 200.0f);

    wind.set_enabled(true);
    EXPECT_TRUE(wind.enabled());
    wind.set_enabled(false);
    expect_calm(wind);
}

} // namespace
