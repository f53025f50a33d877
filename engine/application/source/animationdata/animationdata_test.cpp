#include "animationdata/animationdata.h"

#include "tests/support/channelreference.h"
#include "tests/support/errortext.h"
#include "tests/support/mathcheck.h"
#include "veskox/collections/inplaceallocator.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using animation::ChannelHead;
using animation::HermitePositionKey;
using animation::SampledPositionKey;
using animation::SampledRotationKey;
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
    auto *keys = channel.allocate(2, space);
    keys[0] = {0, 3u | 512u << 2 | 512u << 12 | 512u << 22};
    keys[1] = {1, 3u | 512u << 2 | 512u << 12 | 512u << 22};
    EXPECT_EQ(channel.sample(0.5f, space), GQuat(0, 0, 0, 1));
    EXPECT_FALSE(channel.is_constant());
    EXPECT_EQ(channel.type_id(), 0x96ECB85Cu);
}

// Channels of every key kind against an independent reference (scipy,
// float64) on random keys and times between them. Packed positions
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
        } else if (c.kind == "lerp3") {
            std::vector<SampledPositionKey> keys;
            for (size_t i = 0; i < c.keys; ++i)
                keys.push_back({c.key_time(i, 4), Vector3(c.key(i, 1, 4), c.key(i, 2, 4), c.key(i, 3, 4)), 0, {}});
            error = vector_error(animation::sample_keys(keys, c.time), c.expected(4));
        } else if (c.kind == "slerpq") {
            std::vector<SampledRotationKey> keys;
            for (size_t i = 0; i < c.keys; ++i)
                keys.push_back(
                    {c.key_time(i, 5), GQuat(c.key(i, 1, 5), c.key(i, 2, 5), c.key(i, 3, 5), c.key(i, 4, 5)), 0, {}});
            error = rotation_error(animation::sample_keys(keys, c.time), c.expected(5));
            // GQuat::slerp blends keys closer than cos 0.95 linearly and
            // normalises, up to 4e-4 off the true arc.
            tolerance = 5e-4;
        } else {
            continue;
        }
        EXPECT_LE(error, tolerance) << c.line;
        ++checked;
    }
    EXPECT_EQ(checked, 1200);
}

// Sampled keys hold on the later key's flag for positions and on the
// earlier key's for rotations; at and outside the keys they answer exactly.
TEST(SampledChannels, HoldFlagsKeyTimesAndTimesOutside)
{
    const std::vector<SampledPositionKey> positions = {
        {0, {0, 0, 0}, 0, {}}, {1, {10, 0, 0}, 1, {}}, {2, {10, 20, 0}, 0, {}}, {4, {0, 0, 40}, 0, {}}};
    struct PositionCase {
        float time;
        Vector3 value;
    } position_cases[] = {{-1, {0, 0, 0}},   {0, {0, 0, 0}},  {0.5f, {0, 0, 0}}, {0.99f, {0, 0, 0}},
                          {1, {10, 0, 0}},   {1.5f, {10, 10, 0}}, {2, {10, 20, 0}}, {3, {5, 10, 20}},
                          {4, {0, 0, 40}},   {7, {0, 0, 40}}};
    for (const PositionCase &c : position_cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(animation::sample_keys(positions, c.time), c.value);
    }

    GQuat turned;
    turned.set_axis_angle({0, 0, 1}, 1.0f);
    GQuat half;
    half.set_axis_angle({0, 0, 1}, 0.5f);
    const GQuat id = GQuat::identity();
    // Key 1 holds: the stretch after it keeps its value; the stretch before
    // it interpolates although key 1 carries the flag.
    const std::vector<SampledRotationKey> rotations = {{0, id, 0, {}}, {1, turned, 1, {}}, {2, id, 0, {}}};
    struct RotationCase {
        float time;
        GQuat value;
    } rotation_cases[] = {{-1, id}, {0, id}, {1, turned}, {1.5f, turned}, {2, id}, {5, id}};
    for (const RotationCase &c : rotation_cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(animation::sample_keys(rotations, c.time), c.value);
    }
    const double expected_half[4] = {half.x, half.y, half.z, half.w};
    EXPECT_LT(vko::testing::rotation_error(animation::sample_keys(rotations, 0.5f), expected_half), 1e-6);
    EXPECT_EQ(animation::sample_keys(std::span<const SampledPositionKey>(), 1), Vector3(0, 0, 0));
    EXPECT_EQ(animation::sample_keys(std::span<const SampledRotationKey>(), 1), GQuat::identity());
}

TEST(PackedKeys, PackPositionsAndRefuseComponentsOutOfRange)
{
    struct Case {
        float centimetres;
        uint16_t stored;
    } cases[] = {{-1000, 0}, {0, 32766}, {1000, 65533}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.centimetres);
        uint16_t out[3];
        animation::pack_position({c.centimetres, c.centimetres, c.centimetres}, out);
        EXPECT_EQ(out[0], c.stored);
        EXPECT_EQ(out[2], c.stored);
    }
    struct Refusal {
        Vector3 v;
        const char *message;
    } refusals[] = {
        {{1000.01f, 1000.01f, 1000.01f}, "animation/animationdata:208 v.x >= PACK_MIN && v.x <= PACK_MAX "},
        {{0, -1000.01f, 1000.01f}, "animation/animationdata:209 v.y >= PACK_MIN && v.y <= PACK_MAX "},
        {{0, 0, 1000.01f}, "animation/animationdata:210 v.z >= PACK_MIN && v.z <= PACK_MAX "},
        {{0, 0, NAN}, "animation/animationdata:210 v.z >= PACK_MIN && v.z <= PACK_MAX "},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.message);
        uint16_t out[3];
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { animation::pack_position(r.v, out); }),
                  r.message);
    }
}

TEST(PackedKeys, PackRotationsAndRefuseStoredNumbersOutOfRange)
{
    struct Case {
        GQuat q;
        uint32_t word;
    } cases[] = {
        {{0, 0, 0, 1}, 3u | 512u << 2 | 512u << 12 | 512u << 22},
        // y is largest and positive: z, w, x stored as they are.
        {{-0.6f, 0.8f, 0, 0}, 1u | 512u << 2 | 512u << 12 | 102u << 22},
        // w largest and negative: the others are negated.
        {{0.6f, 0, 0, -0.8f}, 3u | 102u << 2 | 512u << 12 | 512u << 22},
        // A tie keeps the earlier component.
        {{0.5f, 0.5f, 0.5f, 0.5f}, 0u | 853u << 2 | 853u << 12 | 853u << 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(animation::pack_rotation(c.q), c.word);
    }
    EXPECT_EQ(animation::unpack_rotation(animation::pack_rotation(GQuat::identity())), GQuat::identity());
    struct Refusal {
        GQuat q;
        const char *message;
    } refusals[] = {
        {{0.9f, 0.9f, 0, 0.1f}, "animation/animationdata:279 q1 < (1 << 10) "},
        {{0.9f, 0, 0.9f, 0.1f}, "animation/animationdata:280 q2 < (1 << 10) "},
        {{0.9f, 0, 0, 0.9f}, "animation/animationdata:281 q3 < (1 << 10) "},
        {{2, -1, 0, 0}, "animation/animationdata:279 q1 < (1 << 10) "},
        {{1, NAN, 0, 0}, "animation/animationdata:279 q1 < (1 << 10) "},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { animation::pack_rotation(r.q); }), r.message);
    }
}

// cut(0.5, 1.5) of keys at 0, 1 and 2 keeps all three, the outer two
// pinned to the values at the cut's ends; a wider key set loses the keys
// the cut does not reach.
TEST(SampledChannels, CutKeepsTheStretchMovedToTimeZero)
{
    vko::InplaceAllocator space(16384);
    animation::SampledPositionData position{};
    auto *p = position.allocate(3, space);
    p[0] = {0, {0, 0, 0}, 0, {}};
    p[1] = {1, {10, 0, 0}, 0, {}};
    p[2] = {2, {10, 20, 0}, 1, {}};
    position.cut(0.5f, 1.5f, space);
    ASSERT_EQ(position.count, 3);
    const auto pk = position.key_span(space);
    EXPECT_EQ(pk[0].time, 0.0f);
    EXPECT_EQ(pk[0].value, Vector3(5, 0, 0));
    EXPECT_EQ(pk[1].time, 0.5f);
    EXPECT_EQ(pk[1].value, Vector3(10, 0, 0));
    EXPECT_EQ(pk[2].time, 1.0f);
    EXPECT_EQ(pk[2].value, Vector3(10, 0, 0)); // held: the value at 1.5 is key 1's
    EXPECT_EQ(pk[2].hold, 1);

    animation::SampledRotationData rotation{};
    auto *r = rotation.allocate(5, space);
    GQuat turned;
    turned.set_axis_angle({1, 0, 0}, 1.0f);
    for (int i = 0; i < 5; ++i)
        r[i] = {static_cast<float>(i), i % 2 ? turned : GQuat::identity(), 0, {}};
    const GQuat at_start = rotation.sample(1.5f, space);
    rotation.cut(1.5f, 2.5f, space);
    ASSERT_EQ(rotation.count, 3); // keys 1, 2 and 3
    const auto rk = rotation.key_span(space);
    EXPECT_EQ(rk[0].time, 0.0f);
    EXPECT_EQ(rk[0].value, at_start);
    EXPECT_EQ(rk[1].time, 0.5f);
    EXPECT_EQ(rk[1].value, GQuat::identity());
    EXPECT_EQ(rk[2].time, 1.0f);

    animation::HermitePositionData hermite{};
    hermite.allocate(2, space);
    EXPECT_THROW(hermite.cut(0, 1, space), vko::ErrorWithCStack);
}

// Every class answers its own id and samples through the shared head; a
// head whose class word names no class of its kind samples as zero.
TEST(ChannelRecords, DispatchOnTheClassWordAndRestoreFromTypeIds)
{
    vko::InplaceAllocator space(16384);
    animation::SampledPositionData sampled{};
    sampled.allocate(1, space)[0] = {0, {1, 2, 3}, 0, {}};
    animation::PackedHermitePositionData packed{};
    auto *pk = packed.allocate(2, space);
    pk[0] = {0, 32767, 32767, 32767, 0};
    pk[1] = {1, 65534, 65534, 65534, 0};
    const animation::PositionData &as_sampled = sampled;
    const animation::PositionData &as_packed = packed;
    EXPECT_EQ(as_sampled.type_id(), 0x1196CFB2u);
    EXPECT_TRUE(as_sampled.is_constant());
    EXPECT_EQ(as_sampled.sample(9, space), Vector3(1, 2, 3));
    EXPECT_EQ(as_packed.type_id(), 0x1DC686E0u);
    EXPECT_EQ(as_packed.sample(1, space), Vector3(1000, 1000, 1000));

    struct Case {
        uint32_t type_id;
        bool position;
        bool known;
    } cases[] = {{0x1196CFB2, true, true},  {0x9D3DE40D, true, true},  {0x1DC686E0, true, true},
                 {0xE91A69BA, false, true}, {0x9DFB92B6, false, true}, {0x96ECB85C, false, true},
                 {0xE91A69BA, true, false}, {0x1196CFB2, false, false}, {0x29968716, true, false},
                 {0x538030DD, false, false}, {0x1234, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type_id);
        ChannelHead head{0, 2, 100};
        const bool known = c.position ? animation::restore_position_data(head, c.type_id, 0, 40)
                                      : animation::restore_rotation_data(head, c.type_id, 0, 40);
        EXPECT_EQ(known, c.known);
        EXPECT_EQ(head.class_word, c.known ? c.type_id : 0u);
        EXPECT_EQ(head.keys, c.known ? 140u : 100u);
    }
    ChannelHead unknown{0x1234, 1, sampled.keys};
    EXPECT_EQ(static_cast<animation::PositionData &>(unknown).sample(0, space), Vector3(0, 0, 0));
    EXPECT_EQ(static_cast<animation::RotationData &>(unknown).sample(0, space), GQuat::identity());
}

// Written for the other byte order, every word of a key is reversed but the
// hold byte and padding; the head's count and offset too, and the class
// word is cleared. Restored, the channel samples as before.
TEST(ChannelRecords, PrepareForWriteSwapsKeyWordsAndRestoreUndoesTheOffset)
{
    vko::InplaceAllocator space(16384);
    animation::SampledRotationData rotation{};
    auto *r = rotation.allocate(1, space);
    r[0] = {0.5f, {0.1f, 0.2f, 0.3f, 0.9f}, 1, {7, 8, 9}};
    const SampledRotationKey before = r[0];
    const uint32_t keys = rotation.keys;
    rotation.prepare_for_write(16, true, space);
    EXPECT_EQ(rotation.class_word, 0u);
    EXPECT_EQ(rotation.count, static_cast<int32_t>(__builtin_bswap32(1)));
    EXPECT_EQ(rotation.keys, __builtin_bswap32(keys - 16));
    uint32_t words[5];
    std::memcpy(words, &r[0], sizeof(words));
    uint32_t original[5];
    std::memcpy(original, &before, sizeof(original));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(words[i], __builtin_bswap32(original[i])) << i;
    EXPECT_EQ(r[0].hold, 1);
    EXPECT_EQ(r[0].padding[2], 9);

    animation::PackedHermitePositionData packed{};
    auto *p = packed.allocate(1, space);
    p[0] = {1.0f, 0x0102, 0x0304, 0x0506, 0xABCD};
    packed.prepare_for_write(0, true, space);
    EXPECT_EQ(p[0].x, 0x0201);
    EXPECT_EQ(p[0].z, 0x0605);
    EXPECT_EQ(p[0].padding, 0xABCD);

    animation::HermitePositionData plain{};
    plain.allocate(2, space)[1] = {1, {4, 5, 6}};
    const uint32_t plain_keys = plain.keys;
    plain.prepare_for_write(plain_keys - 4, false, space);
    EXPECT_EQ(plain.keys, 4u);
    ASSERT_TRUE(animation::restore_position_data(plain, animation::HermitePositionData::TYPE_ID, 0, plain_keys - 4));
    EXPECT_EQ(plain.sample(3, space), Vector3(4, 5, 6));
}

} // namespace
