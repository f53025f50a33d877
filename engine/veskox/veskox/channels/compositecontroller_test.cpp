#include "veskox/channels/compositecontroller.h"

#include "tests/support/mathcheck.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vko::Vector3;

vko::ConstVector3Controller constant(float x)
{
    vko::ConstVector3Controller c;
    c.value = {x, 0, 0};
    return c;
}

// Keys at 0, 2 and 4 hand over to channels a, b and c; the loop range is
// [0, 6].
struct Composite : ::testing::Test {
    vko::ConstVector3Controller a = constant(1);
    vko::ConstVector3Controller b = constant(2);
    vko::ConstVector3Controller c = constant(3);
    vko::CompositeVector3Controller composite;

    void SetUp() override
    {
        composite.keys.set_keys({{0, &a}, {2, &b}, {4, &c}});
        composite.keys.start = 0;
        composite.keys.end = 6;
        composite.keys.empty = false;
    }
    float at(float time)
    {
        Vector3 v(-1, -1, -1);
        composite.evaluate(time, v);
        return v.x;
    }
};

TEST_F(Composite, TheEarlierKeysChannelAnswers)
{
    struct Case {
        float time;
        float channel;
    } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {3, 2}, {5, 3}, {9, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(at(c.time), c.channel);
    }
}

TEST_F(Composite, AtAKeysTimeTheRememberedPairDecides)
{
    // Fresh, the key at 2 ends the interval from 0: the first channel.
    EXPECT_EQ(at(2), 1);
    // After a time between the second and third keys, the remembered pair
    // starts at 2: the second channel.
    EXPECT_EQ(at(3), 2);
    EXPECT_EQ(at(2), 2);
}

TEST_F(Composite, TheChosenChannelSeesTheCallersTime)
{
    vko::LinearVector3Controller ramp;
    ramp.keys.set_keys({{0, {0, 0, 0}}, {100, {100, 0, 0}}});
    ramp.keys.end = 100;
    ramp.keys.empty = false;
    composite.keys.set_keys({{0, &ramp}});
    composite.keys.loop = true;
    // 15 wraps to 3 for the key search, but the ramp is asked at 15.
    EXPECT_FLOAT_EQ(at(15), 15);
}

TEST_F(Composite, KeysWithoutAChannelAndRingsKeepTheOutput)
{
    composite.keys.set_keys({{0, nullptr}});
    EXPECT_EQ(at(1), -1);

    // Two composites that name each other: evaluation stops nesting instead
    // of running off the stack.
    vko::CompositeVector3Controller other;
    other.keys.set_keys({{0, &composite}});
    other.keys.empty = false;
    composite.keys.set_keys({{0, &other}});
    EXPECT_EQ(at(1), -1);

    vko::CompositeRotationController spin;
    spin.keys.set_keys({{0, &spin}});
    spin.keys.empty = false;
    vko::GQuat q(5, 5, 5, 5);
    spin.evaluate(0, q);
    EXPECT_EQ(q, vko::GQuat(5, 5, 5, 5));
    vko::Matrix4 m;
    m.m[0][0] = 7;
    spin.evaluate_matrix(0, m);
    EXPECT_EQ(m.m[0][0], 7);
}

TEST(CompositeRotation, GivesTheChosenChannelsRotationAndMatrix)
{
    vko::ConstRotationController turned;
    turned.value.set_axis_angle({0, 0, 1}, 0.5f);
    vko::CompositeRotationController composite;
    composite.keys.set_keys({{0, &turned}});
    composite.keys.empty = false;
    vko::GQuat q;
    composite.evaluate(3, q);
    EXPECT_EQ(q, turned.value);
    vko::Matrix4 m;
    composite.evaluate_matrix(3, m);
    vko::Matrix4 expected;
    turned.value.to_matrix(expected);
    EXPECT_ALL_NEAR(m, expected, 0.0f);
}

} // namespace
