// A door's animation as files hold it: keyed channels of every kind on one
// animatable, read through the object database, evaluated through the
// animatable's slots over a table of times, and written back.

#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/channels/xyzcontroller.h"

#include "tests/support/errortext.h"
#include "tests/support/mathcheck.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/scene/animatable.h"
#include "veskox/time/playbackclock.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace vko::testing;
using vko::GQuat;
using vko::Vector3;

constexpr uint32_t LOOP = 2;

// A keyed record: name, flags, loop range, then each key as its floats.
std::string track(const char *name, uint32_t flags, float start, float end, const std::vector<std::vector<float>> &keys)
{
    RecordBody body;
    body.text(name).u32(flags).f32(start).f32(end).u32(static_cast<uint32_t>(keys.size()));
    for (const auto &key : keys)
        for (float value : key)
            body.f32(value);
    return body.str();
}

GQuat turn(const Vector3 &axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis, angle);
    return q;
}

std::vector<float> key(float time, const GQuat &q, std::vector<GQuat> controls = {})
{
    std::vector<float> k = {time, q.x, q.y, q.z, q.w};
    for (const GQuat &c : controls)
        k.insert(k.end(), {c.x, c.y, c.z, c.w});
    return k;
}

const float QUARTER = 1.5707964f;
const GQuat IDENTITY(0, 0, 0, 1);
const GQuat UPRIGHT = turn({0, 0, 1}, QUARTER); // the end of "turn"
const GQuat FLIPPED(1, 0, 0, 0);                // half a turn about x
const GQuat LEANED = turn({0, 1, 0}, QUARTER);  // the end of "swing"

// The door's slots, in the order of its record's channels.
enum Slot : uint32_t { BLINK, FADE, PULSE, EASE, SINGLE, HOP, SLIDE, ARC, SNAP, TURN, SWING, SLOTS };

std::vector<ObjectRecord> door_file()
{
    // Bezier Vector3 keys: value, in-tangent, out-tangent. Tangents equal
    // to the slope between the keys draw the straight line.
    const std::vector<float> arc0 = {0, 0, 0, 0, 1, 2, -1, 1, 2, -1};
    const std::vector<float> arc1 = {2, 2, 4, -2, 1, 2, -1, 1, 2, -1};
    std::vector<ObjectRecord> records = {
        {vko::StepFloatController::TYPE_ID, 1, track("blink", 0, 1, 3, {{1, 10}, {3, 20}})},
        {vko::LinearFloatController::TYPE_ID, 2, track("fade", 0, 1, 3, {{1, 10}, {3, 20}})},
        {vko::LinearFloatController::TYPE_ID, 3, track("pulse", LOOP, 1, 3, {{1, 10}, {3, 20}})},
        {vko::BezierFloatController::TYPE_ID, 4, track("ease", 0, 1, 3, {{1, 10, 0, 0}, {3, 20, 0, 0}})},
        {vko::LinearFloatController::TYPE_ID, 5, track("single", LOOP, 2, 2, {{2, 7}})},
        {vko::StepVector3Controller::TYPE_ID, 6, track("hop", 0, 0, 2, {{0, 0, 0, 0}, {2, 1, 2, 3}})},
        {vko::LinearVector3Controller::TYPE_ID, 7, track("slide", LOOP, 0, 2, {{0, 0, 0, 0}, {2, 2, 4, -2}})},
        {vko::BezierVector3Controller::TYPE_ID, 8, track("arc", 0, 0, 2, {arc0, arc1})},
        {vko::QuatStepRotationController::TYPE_ID, 9, track("snap", 0, 0, 2, {key(0, IDENTITY), key(2, FLIPPED)})},
        {vko::QuatLinearRotationController::TYPE_ID, 10, track("turn", LOOP, 0, 4, {key(0, IDENTITY), key(4, UPRIGHT)})},
        // Control rotations equal to the values: eased in and out.
        {vko::QuatBezRotationController::TYPE_ID, 11,
         track("swing", 0, 0, 4, {key(0, IDENTITY, {IDENTITY, IDENTITY}), key(4, LEANED, {LEANED, LEANED})})},
    };
    RecordBody door;
    door.text("door").u32(SLOTS);
    for (uint32_t slot = SLOTS; slot > 0; --slot)
        door.u32(slot).u32(0).u32(0); // slot i holds reference id i + 1
    records.push_back({vko::Animatable::TYPE_ID, 12, door.str()});
    return records;
}

struct DoorFile : ::testing::Test {
    vko::Vesko root;
    vko::ObjectDatabase database;
    vko::PlaybackClock clock; // paused: its offset is the time

    void SetUp() override
    {
        vko::Archive in = file_archive(object_file(door_file()), "door.vesko");
        database.load_content(in);
        clock.paused = true;
        door().set_timer(&clock);
    }
    vko::Animatable &door() { return dynamic_cast<vko::Animatable &>(*database.objects().back()); }
};

// Times in rising order, as a door's animation plays. At a key's own time a
// step channel answers with the interval the last time fell in.
TEST_F(DoorFile, EvaluatesEveryKindOverTime)
{
    struct Row {
        float time;
        float blink, fade, pulse, ease;
        Vector3 hop, slide, arc;
        GQuat snap;
        float turn_angle; // about z
        float swing_f;    // the fraction of the way to LEANED, before easing
    } rows[] = {
        // The looping channels wrap 0 to 2 ("pulse": half way) and 0 ("slide").
        {0, 10, 10, 15, 10, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, IDENTITY, 0, 0},
        {1, 10, 10, 10, 10, {0, 0, 0}, {1, 2, -1}, {1, 2, -1}, IDENTITY, QUARTER / 4, 0.25f},
        {1.5f, 10, 12.5f, 12.5f, 11.5625f, {0, 0, 0}, {1.5f, 3, -1.5f}, {1.5f, 3, -1.5f}, IDENTITY, QUARTER * 1.5f / 4, 0.375f},
        {2, 10, 15, 15, 15, {0, 0, 0}, {2, 4, -2}, {2, 4, -2}, IDENTITY, QUARTER / 2, 0.5f},
        {3, 10, 20, 20, 20, {1, 2, 3}, {1, 2, -1}, {2, 4, -2}, FLIPPED, QUARTER * 3 / 4, 0.75f},
        {4, 20, 20, 15, 20, {1, 2, 3}, {0, 0, 0}, {2, 4, -2}, FLIPPED, QUARTER, 1},
        {5, 20, 20, 10, 20, {1, 2, 3}, {1, 2, -1}, {2, 4, -2}, FLIPPED, QUARTER / 4, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.time);
        clock.offset = row.time;
        vko::Animatable &d = door();
        const float floats[][2] = {{BLINK, row.blink}, {FADE, row.fade}, {PULSE, row.pulse}, {EASE, row.ease}, {SINGLE, 7}};
        for (const auto &[slot, expected] : floats) {
            float value = -1;
            d.evaluate_float(static_cast<size_t>(slot), value);
            EXPECT_FLOAT_EQ(value, expected) << "slot " << slot;
        }
        const std::pair<Slot, Vector3> vectors[] = {{HOP, row.hop}, {SLIDE, row.slide}, {ARC, row.arc}};
        for (const auto &[slot, expected] : vectors) {
            Vector3 value(-1, -1, -1);
            d.evaluate_vector3(slot, value);
            EXPECT_ALL_NEAR(value, expected, 1e-5f) << "slot " << slot;
        }
        const float f = row.swing_f;
        const std::pair<Slot, GQuat> rotations[] = {
            {SNAP, row.snap},
            {TURN, turn({0, 0, 1}, row.turn_angle)},
            {SWING, turn({0, 1, 0}, QUARTER * (3 * f * f - 2 * f * f * f))},
        };
        for (const auto &[slot, expected] : rotations) {
            GQuat value(9, 9, 9, 9);
            d.evaluate_rotation(slot, value);
            EXPECT_LE(std::min((value - expected).length(), (value + expected).length()), 1e-6) << "slot " << slot;
        }
    }
}

TEST_F(DoorFile, KeepsTheFileAsItWasRead)
{
    vko::Animatable &d = door();
    EXPECT_EQ(d.name().s(), "door");
    EXPECT_EQ(d.slot_count(), static_cast<size_t>(SLOTS));
    EXPECT_EQ(d.channel_mask(), (1u << SLOTS) - 1);
    for (uint32_t slot = 0; slot < SLOTS; ++slot)
        EXPECT_EQ(d.controller(slot), database.objects()[slot]) << slot;
    auto &pulse = dynamic_cast<vko::LinearFloatController &>(*d.controller(PULSE));
    EXPECT_EQ(pulse.name().s(), "pulse");
    EXPECT_TRUE(pulse.is_looping());
    EXPECT_EQ(pulse.start_time(), 1);
    EXPECT_EQ(pulse.end_time(), 3);

    // Evaluating changes nothing that is written.
    clock.offset = 2.5f;
    float value;
    d.evaluate_float(PULSE, value);
    const std::vector<const vko::PersistentObject *> objects(database.objects().begin(), database.objects().end());
    EXPECT_EQ(saved_object_file(objects), object_file(door_file()));
}

// A damaged channel record is refused before anything is made for its
// keys, and the error names the channel.
TEST(KeyedChannelFile, DamagedRecordsNameTheirChannel)
{
    vko::Vesko root;
    const std::string fade = track("fade", 0, 0, 1, {{0, 1}, {1, 2}});
    const size_t count_at = 17; // after "fade", its zero, the flags and the loop range
    const auto with_count = [&](const std::string &record, const char (&count)[5]) {
        return std::string(record).replace(count_at, 4, std::string(count, 4));
    };
    const struct Case {
        const char *what;
        uint32_t type_id;
        std::string record;
        std::string message;
    } cases[] = {
        {"a key count beyond the record", vko::LinearFloatController::TYPE_ID, with_count(fade, "\x03\0\0\0"),
         "[ControllerKeys] 3 keys do not fit in the 16 bytes left of 'door.vesko' in the record of 'fade' (type id "
         "76bf5b66)"},
        {"a huge key count", vko::LinearFloatController::TYPE_ID, with_count(fade, "\xff\xff\xff\xff"),
         "[ControllerKeys] 4294967295 keys do not fit in the 16 bytes left of 'door.vesko' in the record of 'fade' "
         "(type id 76bf5b66)"},
        {"no key count", vko::LinearFloatController::TYPE_ID, fade.substr(0, count_at),
         "Archive::checked_read() Attempt to read past end of archive 'door.vesko' in the record of 'fade' (type id "
         "76bf5b66)"},
        {"a constant without its z", vko::ConstVector3Controller::TYPE_ID, RecordBody().text("tint").f32(1).f32(2).str(),
         "Archive::checked_read() Attempt to read past end of archive 'door.vesko' in the record of 'tint' (type id "
         "5b0168d0)"},
        {"three channels with two references", vko::XYZVector3Controller::TYPE_ID,
         RecordBody().text("xyz").u32(0).u32(0).str(),
         "Archive::checked_read() Attempt to read past end of archive 'door.vesko' in the record of 'xyz' (type id "
         "33da0fc4)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::ObjectDatabase database;
        vko::Archive in = file_archive(object_file({{c.type_id, 1, c.record}}), "door.vesko");
        EXPECT_EQ(message_of<std::range_error>([&] { database.load_content(in); }), c.message);
        EXPECT_TRUE(database.objects().empty());
    }
}

} // namespace
