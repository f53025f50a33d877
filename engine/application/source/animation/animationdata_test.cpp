#include "animation/animationdata.h"

#include "platform/process.h"
#include "tests/support/mathcheck.h"
#include "veskox/collections/inplaceallocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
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

double rotation_error(const GQuat &q, const double *e)
{
    double same = 0, opposite = 0;
    const float c[4] = {q.x, q.y, q.z, q.w};
    for (int i = 0; i < 4; ++i) {
        same = std::max(same, std::fabs(c[i] - e[i]));
        opposite = std::max(opposite, std::fabs(c[i] + e[i]));
    }
    return std::min(same, opposite);
}

double vector_error(const Vector3 &v, const double *e)
{
    return std::max({std::fabs(v.x - e[0]), std::fabs(v.y - e[1]), std::fabs(v.z - e[2])});
}

// Hermite channels of every key kind against an independent reference
// (scipy, float64) on random keys and times between them. Packed positions
// decode to values up to 1000 cm, where a float's step is 6e-5 and the four
// weighted terms add a few steps; they are held to 5e-4 cm, everything else
// to 1e-5.
TEST(HermiteChannels, AgreeWithAnIndependentReference)
{
    const std::string tool = std::string(VKO_TEST_DATA_DIR) + "/../tools/channel_reference.py";
    const vko::platform::ProcessResult reference = vko::platform::run_capture({"/usr/bin/python3", tool, "200"});
    ASSERT_EQ(reference.exit_code, 0) << "the set-up installs python3-numpy and python3-scipy\n" << reference.err;
    std::istringstream lines(reference.out);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        std::vector<double> f;
        for (double value; fields >> value;)
            f.push_back(value);
        const size_t n = static_cast<size_t>(f[0]);
        const float t = static_cast<float>(f[1]);
        const double *k = f.data() + 2;
        auto at = [&](size_t key, size_t field, size_t width) { return k[key * width + field]; };
        auto time = [&](size_t key, size_t width) { return static_cast<float>(at(key, 0, width)); };
        double error = 0;
        double tolerance = 1e-5;
        if (kind == "hermite3") {
            std::vector<HermitePositionKey> keys;
            for (size_t i = 0; i < n; ++i)
                keys.push_back({time(i, 4), Vector3(at(i, 1, 4), at(i, 2, 4), at(i, 3, 4))});
            error = vector_error(animation::sample_hermite(keys, t), k + n * 4);
        } else if (kind == "hermiteq") {
            std::vector<HermiteRotationKey> keys;
            for (size_t i = 0; i < n; ++i)
                keys.push_back({time(i, 5), GQuat(at(i, 1, 5), at(i, 2, 5), at(i, 3, 5), at(i, 4, 5))});
            error = rotation_error(animation::sample_hermite(keys, t), k + n * 5);
        } else if (kind == "packed3") {
            std::vector<PackedHermitePositionKey> keys;
            for (size_t i = 0; i < n; ++i) {
                auto u = [&](size_t field) { return static_cast<uint16_t>(at(i, field, 4)); };
                keys.push_back({time(i, 4), u(1), u(2), u(3), 0});
            }
            error = vector_error(animation::sample_hermite(keys, t), k + n * 4);
            tolerance = 5e-4;
        } else if (kind == "packedq") {
            std::vector<PackedHermiteRotationKey> keys;
            for (size_t i = 0; i < n; ++i)
                keys.push_back({time(i, 2), static_cast<uint32_t>(at(i, 1, 2))});
            error = rotation_error(animation::sample_hermite(keys, t), k + n * 2);
        } else {
            continue;
        }
        EXPECT_LE(error, tolerance) << line;
        ++checked;
    }
    EXPECT_EQ(checked, 800);
}

} // namespace
