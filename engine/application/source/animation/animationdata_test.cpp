#include "animation/animationdata.h"

#include "tests/support/channelreference.h"
#include "tests/support/mathcheck.h"
#include "veskox/collections/inplaceallocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using animation::HermitePositionKey;
using animation::HermiteRotationKey;
using animation::PackedHermitePositionKey;
using animation::PackedHermiteRotationKey;
using vko::GQuat;
using vko::Vector3;

TEST(PackedKeys, DecodeAsStored)
{
    struct Case {
        uint16_t stored;
        float centimetres;
    } positions[] = {{0, -1000}, {32766, -0.030517578f}, {65533, 999.9695f}, {65534, 1000}};
    for (const Case &c : positions) {
        SCOPED_TRACE(c.stored);
        const Vector3 v = animation::unpack_position({0, c.stored, c.stored, c.stored, 0});
        // Decoded in float arithmetic, bit for bit.
        EXPECT_EQ(v.x, c.centimetres);
        EXPECT_EQ(v.x, v.z);
    }

    // The identity: the largest is w (index 3), the others 512 each.
    EXPECT_EQ(animation::unpack_rotation(3u | 512u << 2 | 512u << 12 | 512u << 22), GQuat(0, 0, 0, 1));
    // Index 1 (y) rebuilt from z, w and x in that order.
    const GQuat q = animation::unpack_rotation(1u | 512u << 2 | 512u << 12 | 102u << 22);
    EXPECT_NEAR(q.x, 102 * 0.00146484375f - 0.75f, 1e-7);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 0.0f);
    EXPECT_NEAR(q.y, std::sqrt(1 - q.x * q.x), 1e-6);
    // A damaged word cannot ask for the root of a negative number.
    const GQuat damaged = animation::unpack_rotation(0xFFFFFFFFu);
    EXPECT_EQ(damaged.w, 0.0f);
}

TEST(HermiteChannels, KeysAnswerExactlyAtTheirTimesAndOutsideTheRange)
{
    const std::vector<HermitePositionKey> keys = {{0, {0, 0, 0}}, {1, {10, 0, 0}}, {2, {10, 10, 0}}, {4, {0, 5, 5}}};
    struct Case {
        float time;
        Vector3 value;
    } cases[] = {{-3, {0, 0, 0}}, {0, {0, 0, 0}}, {1, {10, 0, 0}}, {2, {10, 10, 0}}, {4, {0, 5, 5}}, {9, {0, 5, 5}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(animation::sample_hermite(keys, c.time), c.value);
    }
    // One key is constant; two keys at one time give the first.
    const std::vector<HermitePositionKey> one = {{2, {1, 2, 3}}};
    EXPECT_EQ(animation::sample_hermite(one, 7), Vector3(1, 2, 3));
    EXPECT_EQ(animation::sample_hermite(std::span<const HermitePositionKey>(), 1), Vector3(0, 0, 0));
    EXPECT_EQ(animation::sample_hermite(std::span<const HermiteRotationKey>(), 1), GQuat::identity());
}

TEST(HermiteChannels, RotationsStoredWithAlternatingSignsTakeTheShortWay)
{
    GQuat a;
    a.set_axis_angle({0, 0, 1}, 0.2f);
    GQuat b;
    b.set_axis_angle({0, 0, 1}, 0.6f);
    GQuat c;
    c.set_axis_angle({0, 0, 1}, 1.0f);
    const std::vector<HermiteRotationKey> plain = {{0, a}, {1, b}, {2, c}};
    const std::vector<HermiteRotationKey> flipped = {{0, -a}, {1, b}, {2, -c}};
    for (float t : {0.25f, 0.5f, 1.5f}) {
        SCOPED_TRACE(t);
        const GQuat p = animation::sample_hermite(plain, t);
        const GQuat f = animation::sample_hermite(flipped, t);
        EXPECT_NEAR(std::fabs(p.dot(f)), 1.0f, 1e-6);
        EXPECT_NEAR(p.length(), 1.0f, 1e-6);
    }
}

// The channel records sample their keys where the blob holds them.
TEST(HermiteChannels, RecordsSampleTheirKeysInPlace)
{
    vko::InplaceAllocator space(16384);
    animation::PackedHermiteRotationData channel{};
    channel.keys.allocate(2, space);
    auto keys = channel.keys.span(space);
    keys[0] = {0, 3u | 512u << 2 | 512u << 12 | 512u << 22};
    keys[1] = {1, 3u | 512u << 2 | 512u << 12 | 512u << 22};
    EXPECT_EQ(channel.sample(0.5f, space), GQuat(0, 0, 0, 1));
    EXPECT_FALSE(channel.is_constant());
    EXPECT_EQ(animation::PackedHermiteRotationData::TYPE_ID, 0x96ECB85Cu);
}

// Hermite channels of every key kind against an independent reference
// (scipy, float64) on random keys and times between them. Packed positions
// decode to values up to 1000 cm, where a float's step is 6e-5 and the four
// weighted terms add a few steps; they are held to 5e-4 cm, everything else
// to 1e-5.
TEST(HermiteChannels, AgreeWithAnIndependentReference)
{
    using vko::testing::rotation_error;
    using vko::testing::vector_error;
    int checked = 0;
    for (const vko::testing::ChannelCase &c : vko::testing::channel_reference_cases(200)) {
        double error = 0;
        double tolerance = 1e-5;
        if (c.kind == "hermite3") {
            std::vector<HermitePositionKey> keys;
            for (size_t i = 0; i < c.keys; ++i)
                keys.push_back({c.key_time(i, 4), Vector3(c.key(i, 1, 4), c.key(i, 2, 4), c.key(i, 3, 4))});
            error = vector_error(animation::sample_hermite(keys, c.time), c.expected(4));
        } else if (c.kind == "hermiteq") {
            std::vector<HermiteRotationKey> keys;
            for (size_t i = 0; i < c.keys; ++i)
                keys.push_back({c.key_time(i, 5), GQuat(c.key(i, 1, 5), c.key(i, 2, 5), c.key(i, 3, 5), c.key(i, 4, 5))});
            error = rotation_error(animation::sample_hermite(keys, c.time), c.expected(5));
        } else if (c.kind == "packed3") {
            std::vector<PackedHermitePositionKey> keys;
            for (size_t i = 0; i < c.keys; ++i) {
                auto u = [&](size_t field) { return static_cast<uint16_t>(c.key(i, field, 4)); };
                keys.push_back({c.key_time(i, 4), u(1), u(2), u(3), 0});
            }
            error = vector_error(animation::sample_hermite(keys, c.time), c.expected(4));
            tolerance = 5e-4;
        } else if (c.kind == "packedq") {
            std::vector<PackedHermiteRotationKey> keys;
            for (size_t i = 0; i < c.keys; ++i)
                keys.push_back({c.key_time(i, 2), static_cast<uint32_t>(c.key(i, 1, 2))});
            error = rotation_error(animation::sample_hermite(keys, c.time), c.expected(2));
        } else {
            continue;
        }
        EXPECT_LE(error, tolerance) << c.line;
        ++checked;
    }
    EXPECT_EQ(checked, 800);
}

} // namespace
