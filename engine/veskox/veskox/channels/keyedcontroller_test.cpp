/*
 * Checks constant and keyed animation channels from two sides: the bytes they load and save, and
 * the values they answer at a time. Record tests build a byte string with put, turn it into an
 * object through loaded, and compare the result of saved with the same bytes. Value tests mostly
 * skip the archive and fill a channel's keys directly through channel_of. Output variables are
 * often preset to values no key holds, so a channel that writes nothing can be told from one that
 * answers. The last test compares interpolation with reference cases computed elsewhere.
 */
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"

#include "tests/support/channelreference.h"
#include "tests/support/mathcheck.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/persistent/referencemap.h"
#include "veskox/files/datastore.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>


#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::Vector3;

// Copies the bytes into a memory store and opens it for reading from offset 0. The length handed
// over is exactly bytes.size(), so a record cut short really ends there, which the unterminated
// name test relies on.
vko::Archive reader(const std::string &bytes)
{
    auto *store = new vko::MemoryDataStore();
    store->write(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return vko::Archive("channel.vesko", store, 0, bytes.size(), false);
}

// Gives the bytes that save writes, so that a test can compare them with the record an object was
// loaded from.
std::string saved(const vko::PersistentObject &object)
{
    // The pointer is kept besides handing the store to the archive, because the written bytes are
    // read back from the store itself while the archive is still in scope.
    auto *store = new vko::MemoryDataStore();
    vko::Archive out("out", store, 0, 0, true);
    vko::ReferenceMap references;
    object.save(out, references);
    std::string bytes(store->size(), '\0');
    store->read(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// Appends the value's bytes as they lie in memory, so T has to be a plain type without padding.
// The callers name T where a literal would pick another width: put<float>(bytes, 1) appends a four
// byte float, not an int.
template <class T> void put(std::string &bytes, const T &value)
{
    bytes.append(reinterpret_cast<const char *>(&value), sizeof(value));
}

// A looping track of three Vector3 keys over [1, 7], named "door_pos".
std::string vector3_record()
{
    // The length 9 takes in the terminating zero after the eight letters, since a name in a record
    // ends with its zero. The whole record is 9 bytes of name, 16 of flags, start, end and key
    // count, and 3 * 16 of keys: 73 bytes.
    std::string bytes("door_pos", 9);
    // Bit value 2 in the flags is the one that makes the track loop.
    put<uint32_t>(bytes, 2);
    put<float>(bytes, 1);
    put<float>(bytes, 7);
    put<uint32_t>(bytes, 3);
    const std::pair<float, Vector3> keys[] = {{1, {0, 0, 0}}, {3, {10, -20, 4}}, {7, {30, 20, -4}}};
    for (const auto &[time, value] : keys) {
        put(bytes, time);
        put(bytes, value);
    }
    return bytes;
}

// Creates an object by its type id, as the factory does for any record, and loads it. The caller
// owns the result, which outlives the root, archive and reference map used here.
std::unique_ptr<vko::PersistentObject> loaded(uint32_t type_id, const std::string &record)
{
    vko::Vesko root;
    std::unique_ptr<vko::PersistentObject> object(vko::ObjectFactory::instance()->create(type_id));
    vko::Archive in = reader(record);
    vko::ReferenceMap references;
    object->load(in, references);
    // Loading must consume the record to its last byte. A field read too few would otherwise go
    // unnoticed when the values read so far look right.
    EXPECT_EQ(in.position(), record.size());
    return object;
}

// Saves a loaded channel, loads those bytes into a second one, and requires both to evaluate
// alike, so the round trip is checked by behaviour as well as by bytes.
TEST(LinearVector3Controller, SavedAndReloadedIsTheSameChannel)
{
    const std::string record = vector3_record();
    auto first = loaded(vko::LinearVector3Controller::TYPE_ID, record);
    EXPECT_EQ(saved(*first), record);
    auto second = loaded(vko::LinearVector3Controller::TYPE_ID, saved(*first));
    EXPECT_EQ(saved(*second), record);
    EXPECT_EQ(second->name().s(), "door_pos");

    auto &a = dynamic_cast<vko::LinearVector3Controller &>(*first);
    auto &b = dynamic_cast<vko::LinearVector3Controller &>(*second);
    EXPECT_TRUE(b.is_looping());
    EXPECT_EQ(b.start_time(), 1);
    EXPECT_EQ(b.end_time(), 7);
    // The range [1, 7] is 6 long, so looping shifts a time by multiples of 6: 9 becomes 3, -1
    // becomes 5 and 17 becomes 5. Time 5 lies midway between the keys at 3 and 7, giving (20, 0,
    // 0). The end time 7 itself answers the last key and does not wrap to the first.
    struct Case {
        float time;
        Vector3 expected;
    } cases[] = {
        {1, {0, 0, 0}},    {3, {10, -20, 4}},   {7, {30, 20, -4}},  // keys
        {2, {5, -10, 2}},  {5, {20, 0, 0}},                          // midpoints
        {9, {10, -20, 4}}, {-1, {20, 0, 0}},   {17, {20, 0, 0}},    // looped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        // The two outputs start out different, so the equality below cannot hold merely because
        // neither channel wrote anything.
        Vector3 from_a(-1, -1, -1);
        Vector3 from_b(-2, -2, -2);
        a.evaluate(c.time, from_a);
        b.evaluate(c.time, from_b);
        EXPECT_ALL_NEAR(from_a, c.expected, 1e-5f);
        EXPECT_EQ(from_a, from_b);
    }
}

TEST(LinearFloatController, EvaluatesItsKeysThroughTheFloatChannelInterface)
{
    std::string record("", 1);
    put<uint32_t>(record, 0);
    put<float>(record, 0);
    put<float>(record, 4);
    // Two keys follow, each a time and a value: (0, 1) and (4, 3).
    put<uint32_t>(record, 2);
    put<float>(record, 0);
    put<float>(record, 1);
    put<float>(record, 4);
    put<float>(record, 3);
    auto object = loaded(vko::LinearFloatController::TYPE_ID, record);
    // The way animatables reach a channel: by its value tag.
    ASSERT_TRUE(object->is_kind_of(vko::FloatController::VALUE_TAG));
    // A static_cast does no check at run time, so the assertion above has to stop the test first
    // if the object is not a float channel.
    auto &channel = static_cast<vko::FloatController &>(static_cast<vko::Controller &>(*object));
    EXPECT_FALSE(channel.is_looping());
    float value = 0;
    // A quarter of the way from 1 to 3 is 1 + 2 * 1/4 = 1.5. Time 9 lies past the end of a track
    // that does not loop, so the last key's value 3 holds.
    channel.evaluate(1.0f, value);
    EXPECT_FLOAT_EQ(value, 1.5f);
    channel.evaluate(9.0f, value);
    EXPECT_FLOAT_EQ(value, 3);
    EXPECT_EQ(saved(*object), record);
}

// A keyed channel without keys reports a range of zero length and leaves the caller's output as it
// was, unlike a fresh constant channel, which writes its 0.
TEST(LinearControllers, EvaluateToNothingUntilLoaded)
{
    vko::LinearFloatController f;
    vko::LinearVector3Controller v;
    EXPECT_EQ(f.start_time(), 0);
    EXPECT_EQ(f.end_time(), 0);
    EXPECT_FALSE(f.is_looping());
    EXPECT_TRUE(f.name() == vko::idstring());
    float value = 42;
    f.evaluate(0.0f, value);
    EXPECT_EQ(value, 42);
    Vector3 point(1, 2, 3);
    v.evaluate(0.0f, point);
    EXPECT_EQ(point, Vector3(1, 2, 3));
}

TEST(ConstFloatController, AnswersItsValueAtAnyTime)
{
    vko::ConstFloatController fresh;
    // Preset to 9 so that the 0 read back must have been written by the channel.
    float value = 9;
    fresh.evaluate(3.0f, value);
    EXPECT_EQ(value, 0);

    std::string record("glow", 5);
    put<float>(record, 2.5f);
    auto object = loaded(vko::ConstFloatController::TYPE_ID, record);
    auto &channel = dynamic_cast<vko::ConstFloatController &>(*object);
    // The times lie before, at and far after zero. A constant has no range to clamp to, though it
    // still reports 0 as its start.
    for (float time : {-100.0f, 0.0f, 1e9f}) {
        channel.evaluate(time, value);
        EXPECT_EQ(value, 2.5f);
    }
    EXPECT_EQ(channel.start_time(), 0);
    EXPECT_FALSE(channel.is_looping());
    EXPECT_EQ(saved(channel), record);
    // Clones share channels instead of copying them.
    EXPECT_EQ(channel.clone(), nullptr);
}

// The record holds 12 letters and no zero, so reading the name runs into the end of the archive.
// The load throws, yet the letters read up to then stay in the object's name.
TEST(PersistentObject, NameWithoutItsZeroEndsWithTheRecord)
{
    std::string record = "unterminated";
    vko::ConstFloatController c;
    vko::Archive in = reader(record);
    vko::ReferenceMap references;
    EXPECT_THROW(c.load(in, references), std::range_error);
    EXPECT_EQ(c.name().s(), "unterminated");
}

TEST(Controllers, AnswerTheirTypeTests)
{
    // The ids are spelled out as numbers and not taken from the classes' constants, so that
    // changing a constant fails here. Saved records are looked up by these ids.
    constexpr uint32_t root = 0x63BE3013, persistent = 0x2EB43C77, controller = 0x7A136AF5;
    constexpr uint32_t float_tag = 1895911782, vector3_tag = 520177156;
    const vko::ConstFloatController c;
    const vko::LinearFloatController lf;
    const vko::LinearVector3Controller lv;
    // Each object must answer to its own id, its value tag and the ids of its bases. It must deny
    // the other value tag and the id of a sibling class.
    struct Case {
        const vko::PersistentObject *object;
        uint32_t own;
        std::vector<uint32_t> kinds;
        std::vector<uint32_t> not_kinds;
    } cases[] = {
        {&c, 0x2060697E, {0x2060697E, float_tag, persistent, controller, root}, {vector3_tag, 0x76BF5B66, 0}},
        {&lf, 0x76BF5B66, {0x76BF5B66, float_tag, persistent, controller, root}, {vector3_tag, 0x2060697E}},
        {&lv, 0x26A5128C, {0x26A5128C, vector3_tag, persistent, controller, root}, {float_tag, 0x76BF5B66}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.own);
        EXPECT_EQ(k.object->type_id(), k.own);
        for (uint32_t id : k.kinds)
            EXPECT_TRUE(k.object->is_kind_of(id)) << std::hex << id;
        for (uint32_t id : k.not_kinds)
            EXPECT_FALSE(k.object->is_kind_of(id)) << std::hex << id;
    }
}

// Every keyed kind of the registry reads its record (the name, the track,
// then each key's time and value part) and writes the same bytes back.
TEST(KeyedChannels, EveryKindReadsAndWritesItsTrackRecord)
{
    // The float counts are one for the time plus the value part. A Bezier key carries three values
    // of its kind where the others carry one: 1 + 3 * 1 = 4 for floats, 1 + 3 * 3 = 10 for vectors
    // and 1 + 3 * 4 = 13 for quaternions.
    struct Kind {
        uint32_t type_id;
        uint32_t value_tag;
        int floats_per_key; // the time and the value part
    } kinds[] = {
        {vko::StepFloatController::TYPE_ID, vko::FloatController::VALUE_TAG, 2},
        {vko::LinearFloatController::TYPE_ID, vko::FloatController::VALUE_TAG, 2},
        {vko::BezierFloatController::TYPE_ID, vko::FloatController::VALUE_TAG, 4},
        {vko::StepVector3Controller::TYPE_ID, vko::Vector3Controller::VALUE_TAG, 4},
        {vko::LinearVector3Controller::TYPE_ID, vko::Vector3Controller::VALUE_TAG, 4},
        {vko::BezierVector3Controller::TYPE_ID, vko::Vector3Controller::VALUE_TAG, 10},
        {vko::QuatStepRotationController::TYPE_ID, vko::RotationController::VALUE_TAG, 5},
        {vko::QuatLinearRotationController::TYPE_ID, vko::RotationController::VALUE_TAG, 5},
        {vko::QuatBezRotationController::TYPE_ID, vko::RotationController::VALUE_TAG, 13},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.type_id);
        // All four settings of the low two flag bits must survive the round trip, though just the
        // second one, value 2, is tested for an effect, which is looping.
        for (uint32_t flags : {0u, 1u, 2u, 3u}) {
            std::string record("track", 6);
            put<uint32_t>(record, flags);
            // The stored range [-1, 4] is wider than the keys, which lie at 0, 1.5 and 3. The
            // start and end checked below must therefore come from the record and not from the
            // first and last key.
            put<float>(record, -1);
            put<float>(record, 4);
            put<uint32_t>(record, 3);
            // The value parts all differ, for example 2 * 10 + 3 * 0.25 = 20.75 for key 2, float
            // 3, so swapped fields change the bytes. The quaternions among them are not of unit
            // length, so a load or save that normalized them would fail the comparison too.
            for (int key = 0; key < 3; ++key) {
                put<float>(record, key * 1.5f);
                for (int i = 1; i < kind.floats_per_key; ++i)
                    put<float>(record, key * 10.0f + i * 0.25f);
            }
            auto object = loaded(kind.type_id, record);
            EXPECT_EQ(saved(*object), record);
            auto &channel = dynamic_cast<vko::Controller &>(*object);
            EXPECT_TRUE(channel.is_kind_of(kind.value_tag));
            EXPECT_EQ(channel.start_time(), -1);
            EXPECT_EQ(channel.end_time(), 4);
            EXPECT_EQ(channel.is_looping(), (flags & 2) != 0);
        }
    }
}

// Answers the channel's value at a time, or -1000 if the channel wrote nothing.
float float_at(vko::FloatController &channel, float time)
{
    float value = -1000;
    channel.evaluate(time, value);
    return value;
}

// Builds a channel from keys without a record. The keys must not be empty, as the first and last
// are read, and must be in ascending time, as those two become the range.
template <class C, class K> C channel_of(std::vector<K> keys, bool loop = false)
{
    C channel;
    // The range is taken before set_keys, because the move there gives the vector's contents away.
    channel.keys.start = keys.front().time;
    channel.keys.end = keys.back().time;
    channel.keys.loop = loop;
    channel.keys.empty = false;
    channel.keys.set_keys(std::move(keys));
    return channel;
}

TEST(KeyedChannels, FloatKindsInterpolateTheirWay)
{
    auto step = channel_of<vko::StepFloatController>(std::vector<vko::ControllerKey<float>>{{1, 10}, {3, 20}});
    auto linear = channel_of<vko::LinearFloatController>(std::vector<vko::ControllerKey<float>>{{1, 10}, {3, 20}});
    // Zero tangents ease in and out; tangents equal to the slope between the
    // keys (5 per unit of time) give the straight line.
    auto eased = channel_of<vko::BezierFloatController>(std::vector<vko::BezierKey<float>>{{1, 10, 0, 0}, {3, 20, 0, 0}});
    auto straight = channel_of<vko::BezierFloatController>(std::vector<vko::BezierKey<float>>{{1, 10, 5, 5}, {3, 20, 5, 5}});
    // Times before the first key and after the last hold the nearest key's value. At 1.5 the
    // fraction is f = 0.5 / 2 = 0.25, so linear gives 10 + 10 * 0.25 = 12.5, and eased gives 10 +
    // 10 * (3f² - 2f³) = 10 + 10 * 0.15625 = 11.5625. Step still answers 10 at time 3, the second
    // key's own time, when evaluated by a fresh copy.
    struct Case {
        float time;
        float step;
        float linear;
        float eased;
    } cases[] = {
        {0, 10, 10, 10}, {1, 10, 10, 10}, {1.5f, 10, 12.5f, 11.5625f}, {2, 10, 15, 15},
        {2.5f, 10, 17.5f, 18.4375f}, {3, 10, 20, 20}, {5, 20, 20, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time);
        vko::StepFloatController fresh_step = step; // at a key's time the answer depends on the remembered pair
        EXPECT_FLOAT_EQ(float_at(fresh_step, c.time), c.step);
        EXPECT_FLOAT_EQ(float_at(linear, c.time), c.linear);
        EXPECT_FLOAT_EQ(float_at(eased, c.time), c.eased);
        // The straight line is reached here through the cubic, whose rounding differs from the
        // linear channel's, hence a tolerance in place of EXPECT_FLOAT_EQ.
        EXPECT_NEAR(float_at(straight, c.time), c.linear, 1e-5);
    }
}

// Answers the rotation at a time, or (9, 9, 9, 9), which is no unit quaternion, if the channel
// wrote nothing.
vko::GQuat rotation_at(vko::RotationController &channel, float time)
{
    vko::GQuat q(9, 9, 9, 9);
    channel.evaluate(time, q);
    return q;
}

// Takes the smaller distance of a to b and to -b, because q and -q are the same rotation. For b =
// -a the difference has length 2 but the sum has length 0, so the error is 0.
double rotation_error(const vko::GQuat &a, const vko::GQuat &b)
{
    return std::min((a - b).length(), (a + b).length());
}

TEST(KeyedChannels, RotationKindsStayOnTheSphere)
{
    vko::GQuat a;
    a.set_axis_angle({0, 0, 1}, 0.4f);
    vko::GQuat b;
    b.set_axis_angle({0, 0, 1}, 1.6f);
    // All keys turn about z, so the expected rotation between them is again a turn about z, by an
    // angle that can be computed directly.
    auto turn = [](float angle) {
        vko::GQuat q;
        q.set_axis_angle({0, 0, 1}, angle);
        return q;
    };

    auto step = channel_of<vko::QuatStepRotationController>(std::vector<vko::ControllerKey<vko::GQuat>>{{0, a}, {2, b}});
    EXPECT_EQ(rotation_at(step, 1.5f), a);

    // Keys stored as q and -q are one rotation: the short way is no way.
    auto same = channel_of<vko::QuatLinearRotationController>(std::vector<vko::ControllerKey<vko::GQuat>>{{0, a}, {2, -a}});
    auto linear = channel_of<vko::QuatLinearRotationController>(std::vector<vko::ControllerKey<vko::GQuat>>{{0, a}, {2, b}});
    // Two equal keys span an angle of zero, where the textbook slerp formula divides by a sine of
    // zero. The channel must still answer a.
    auto twin = channel_of<vko::QuatLinearRotationController>(std::vector<vko::ControllerKey<vko::GQuat>>{{0, a}, {2, a}});
    // Control rotations equal to the values: the arc from a to b at 3f² - 2f³.
    auto eased = channel_of<vko::QuatBezRotationController>(std::vector<vko::BezierKey<vko::GQuat>>{{0, a, a, a}, {2, b, b, b}});
    // Here f is the fraction of the key interval [0, 2]. At f = 0.5 both linear and eased reach
    // 0.4 + 0.6 = 1.0 radians; at f = 0.25 linear has 0.7, eased 0.4 + 1.2 * 0.15625 = 0.5875.
    for (float f : {0.0f, 0.25f, 0.5f, 0.9f, 1.0f}) {
        SCOPED_TRACE(f);
        const float time = 2 * f;
        EXPECT_LE(rotation_error(rotation_at(same, time), a), 1e-6);
        EXPECT_LE(rotation_error(rotation_at(twin, time), a), 1e-7);
        EXPECT_LE(rotation_error(rotation_at(linear, time), turn(0.4f + 1.2f * f)), 1e-6);
        EXPECT_LE(rotation_error(rotation_at(eased, time), turn(0.4f + 1.2f * (3 * f * f - 2 * f * f * f))), 1e-6);
        // The matrix form has to agree with the quaternion form turned into a matrix, so the two
        // evaluate paths cannot drift apart.
        vko::Matrix4 m;
        eased.evaluate_matrix(time, m);
        vko::Matrix4 expected;
        rotation_at(eased, time).to_matrix(expected);
        EXPECT_ALL_NEAR(m, expected, 1e-6f);
    }

    // Nothing to say: the output stays.
    vko::QuatLinearRotationController none;
    EXPECT_EQ(rotation_at(none, 1), vko::GQuat(9, 9, 9, 9));
    vko::Matrix4 kept;
    kept.m[3][0] = 7;
    none.evaluate_matrix(1, kept);
    EXPECT_EQ(kept.m[3][0], 7);
}

// The keys are set later one first, yet the range comes out as [0, 2] and time 1 holds the value
// of the key at 0. Unlike channel_of, this way leaves the range and the empty state to set_key.
TEST(KeyedChannels, StepVector2IsFilledKeyByKey)
{
    vko::StepVector2Controller channel;
    vko::Vector2 value(-1, -1);
    channel.evaluate(0, value);
    EXPECT_EQ(value, vko::Vector2(-1, -1));
    channel.set_key(2, {1, 2});
    channel.set_key(0, {3, 4});
    EXPECT_EQ(channel.start_time(), 0);
    EXPECT_EQ(channel.end_time(), 2);
    channel.evaluate(1, value);
    EXPECT_EQ(value, vko::Vector2(3, 4));
    channel.evaluate(5, value);
    EXPECT_EQ(value, vko::Vector2(1, 2));
}

// Bezier and rotation channels against an independent reference (scipy,
// float64) on random keys and times between them. Rotations hold to 1e-6,
// which float32 reaches on unit quaternions; the Bezier values range over
// ±5 and more, where float32 steps are near 1e-6 already.
TEST(KeyedChannels, AgreeWithAnIndependentReference)
{
    // A tolerance applies to each kind, and checked counts the cases met, so that a kind absent
    // from the reference data fails at the end and does not pass unseen.
    struct Kind {
        const char *name;
        double tolerance;
        int checked;
    } kinds[] = {{"bezier1", 1e-5, 0}, {"bezier3", 1e-5, 0}, {"bezierq", 1e-6, 0}, {"slerpq", 1e-6, 0}};
    for (const vko::testing::ChannelCase &c : vko::testing::channel_reference_cases(200)) {
        // The width is the number of values per key, which is what locates a field. The reference
        // values are doubles, and they are narrowed because the channels store floats.
        auto at = [&](size_t key, size_t field, size_t width) { return static_cast<float>(c.key(key, field, width)); };
        auto quat = [&](size_t key, size_t field, size_t width) {
            return vko::GQuat(at(key, field, width), at(key, field + 1, width), at(key, field + 2, width),
                              at(key, field + 3, width));
        };
        // Stays 0 for a kind without a branch below. A kind added to the table therefore needs a
        // branch too, or its cases would count as exact. Other kinds in the data, such as the
        // Euler ones, match no table entry and are passed over.
        double error = 0;
        if (c.kind == "bezier1") {
            std::vector<vko::BezierKey<float>> keys;
            for (size_t i = 0; i < c.keys; ++i)
                keys.push_back({at(i, 0, 4), at(i, 1, 4), at(i, 2, 4), at(i, 3, 4)});
            auto channel = channel_of<vko::BezierFloatController>(keys);
            error = std::fabs(float_at(channel, c.time) - c.expected(4)[0]);
        } else if (c.kind == "bezier3") {
            // After the time in field 0 the three vectors of a key start at fields 1, 4 and 7,
            // which makes the width 10.
            std::vector<vko::BezierKey<Vector3>> keys;
            for (size_t i = 0; i < c.keys; ++i) {
                auto v = [&](size_t field) { return Vector3(at(i, field, 10), at(i, field + 1, 10), at(i, field + 2, 10)); };
                keys.push_back({at(i, 0, 10), v(1), v(4), v(7)});
            }
            auto channel = channel_of<vko::BezierVector3Controller>(keys);
            Vector3 value;
            channel.evaluate(c.time, value);
            error = vko::testing::vector_error(value, c.expected(10));
        } else if (c.kind == "bezierq") {
            // The same layout with four values per part: the quaternions start at fields 1, 5 and
            // 9, and the width is 13.
            std::vector<vko::BezierKey<vko::GQuat>> keys;
            for (size_t i = 0; i < c.keys; ++i)
                keys.push_back({at(i, 0, 13), quat(i, 1, 13), quat(i, 5, 13), quat(i, 9, 13)});
            auto channel = channel_of<vko::QuatBezRotationController>(keys);
            error = vko::testing::rotation_error(rotation_at(channel, c.time), c.expected(13));
        } else if (c.kind == "slerpq") {
            std::vector<vko::ControllerKey<vko::GQuat>> keys;
            for (size_t i = 0; i < c.keys; ++i)
                keys.push_back({at(i, 0, 5), quat(i, 1, 5)});
            auto channel = channel_of<vko::QuatLinearRotationController>(keys);
            error = vko::testing::rotation_error(rotation_at(channel, c.time), c.expected(5));
        }
        // A miss prints the reference line it came from and the loop goes on, so one run shows all
        // cases out of tolerance.
        for (Kind &kind : kinds) {
            if (c.kind == kind.name) {
                EXPECT_LE(error, kind.tolerance) << c.line;
                ++kind.checked;
            }
        }
    }
    for (const Kind &kind : kinds)
        EXPECT_EQ(kind.checked, 200) << kind.name;
}

} // namespace
