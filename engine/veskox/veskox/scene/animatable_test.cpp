/*
 * Tests the slots of an animatable in two ways. The first tests attach channels directly and check
 * which slots write a value, at which time of the clock, and that several threads sharing channels
 * and a clock agree. The rest build an object file in memory, in which the animatable's record
 * follows a channel and an Object3D, load it into a database and check the slots, the mask, the
 * saved bytes or the error raised.
 */
#include "veskox/scene/animatable.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/scene/object3d.h"
#include "veskox/time/playbackclock.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vko::testing;
using vko::GQuat;
using vko::Vector3;

TEST(Animatable, StartsOnTheGameAnimationClock)
{
    vko::Vesko root;
    std::unique_ptr<vko::PersistentObject> made(vko::ObjectFactory::instance()->create(vko::Animatable::TYPE_ID));
    auto &animatable = dynamic_cast<vko::Animatable &>(*made);
    EXPECT_TRUE(animatable.name() == vko::idstring());
    EXPECT_EQ(animatable.slot_count(), 0u);
    ASSERT_NE(animatable.timer(), nullptr);
    EXPECT_EQ(animatable.timer(), vko::TimerManager::game_animation_time_source());
    EXPECT_EQ(animatable.timer()->timer, &vko::TimerManager::instance()->game_animation());
    EXPECT_EQ(animatable.clone(), nullptr);
    // Animatable answers only its own id, so these two have to be accepted by
    // PersistentObject::is_kind_of.
    EXPECT_TRUE(animatable.is_kind_of(0x63BE3013));
    EXPECT_TRUE(animatable.is_kind_of(0x2EB43C77));
    EXPECT_FALSE(animatable.is_kind_of(vko::Controller::TYPE_ID));
}

// Slot 0 a float channel, 1 a rotation, 2 empty, 3 a Vector3; 4 is past
// the end. Only the kind a slot holds is written; everything else leaves
// the caller's value.
TEST(Animatable, EvaluatesASlotOnlyAsTheKindItHolds)
{
    vko::ConstFloatController f;
    f.value = 2.5f;
    vko::ConstRotationController r;
    r.value = GQuat(0, 0, 1, 0);
    vko::ConstVector3Controller v;
    v.value = Vector3(1, 2, 3);
    vko::Animatable animatable;
    animatable.set_controller(0, &f);
    animatable.set_controller(1, &r);
    // Slot 3 is set with only two slots present, so the list grows to four and slot 2 stays empty;
    // the mask is 1 + 2 + 8.
    animatable.set_controller(3, &v);
    EXPECT_EQ(animatable.channel_mask(), 0b1011u);

    enum Kind { NONE, FLOAT, ROTATION, VECTOR3 };
    const Kind holds[] = {FLOAT, ROTATION, NONE, VECTOR3, NONE};
    for (size_t slot = 0; slot < 5; ++slot) {
        SCOPED_TRACE(slot);
        // Values no channel here gives, so an unwanted write shows. Of the fifteen calls in the
        // loop, three write.
        float value = -1;
        GQuat q(9, 9, 9, 9);
        Vector3 p(-1, -1, -1);
        animatable.evaluate_float(slot, value);
        animatable.evaluate_rotation(slot, q);
        animatable.evaluate_vector3(slot, p);
        EXPECT_EQ(value, holds[slot] == FLOAT ? 2.5f : -1);
        EXPECT_EQ(q, holds[slot] == ROTATION ? GQuat(0, 0, 1, 0) : GQuat(9, 9, 9, 9));
        EXPECT_EQ(p, holds[slot] == VECTOR3 ? Vector3(1, 2, 3) : Vector3(-1, -1, -1));
    }
}

// Rises by 10 per unit of time, so a value divided by 10 is the time the channel was evaluated at.
vko::LinearFloatController ramp()
{
    vko::LinearFloatController channel;
    channel.keys.set_key({0, 0});
    channel.keys.set_key({10, 100});
    return channel;
}

TEST(Animatable, ChannelsRunOnTheAnimatablesClock)
{
    vko::LinearFloatController channel = ramp();
    vko::Timer timer;
    timer.advance(3);
    // The timer stands at 3. Paused, the clock stays at its offset: 2 gives 20. Running, it reads
    // 1 + 3 * 2 = 7, so 70; a target of 4 has been passed and holds it at 4, so 40, while 9 is
    // still ahead and leaves 70.
    struct Case {
        const char *what;
        float offset;
        float speed;
        bool paused;
        bool play_to;
        float target;
        float value;
        bool stops;
    } cases[] = {
        {"paused at 2", 2, 1, true, false, 0, 20, false},
        {"running at double speed from 1", 1, 2, false, false, 0, 70, false},
        {"a target already passed: the clock stops there", 1, 2, false, true, 4, 40, true},
        {"a target ahead", 1, 2, false, true, 9, 70, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Evaluation can stop the clock, so every case gets a new one; timer and channel are
        // shared.
        vko::PlaybackClock clock;
        clock.timer = &timer;
        clock.offset = c.offset;
        clock.speed = c.speed;
        clock.paused = c.paused;
        clock.play_to = c.play_to;
        clock.target = c.target;
        vko::Animatable animatable;
        animatable.set_controller(0, &channel);
        animatable.set_timer(&clock);
        float value = -1;
        animatable.evaluate_float(0, value);
        EXPECT_FLOAT_EQ(value, c.value);
        // Passing the target clears play_to and pauses the clock; otherwise both flags stay as the
        // case set them.
        EXPECT_EQ(clock.play_to, c.play_to && !c.stops);
        EXPECT_EQ(clock.paused, c.paused || c.stops);
    }
}

// Clones share their channels and usually their clock; objects of a scene
// may be evaluated on several threads at once.
TEST(Animatable, ObjectsSharingChannelsAndAClockEvaluateOnSeveralThreads)
{
    vko::LinearFloatController channel = ramp();
    vko::LinearVector3Controller path;
    path.keys.set_key({0, {0, 0, 0}});
    path.keys.set_key({5, {5, -5, 10}});
    path.keys.set_key({10, {0, 0, 0}});
    path.keys.loop = true;
    vko::Timer timer;
    timer.advance(8);
    vko::PlaybackClock clock;
    clock.timer = &timer;
    clock.play_to = true;
    clock.target = 6; // passed: the first reader stops the clock at 6
    float value_at_6 = 0;
    Vector3 position_at_6;
    // The expected values come straight from the channels at time 6, without the clock, before a
    // thread starts.
    channel.evaluate(6.0f, value_at_6);
    path.evaluate(6.0f, position_at_6);

    std::vector<vko::Animatable> objects(4);
    for (vko::Animatable &object : objects) {
        object.set_controller(0, &channel);
        object.set_controller(2, &path);
        object.set_timer(&clock);
    }
    std::atomic<int> wrong{0};
    std::latch start(static_cast<std::ptrdiff_t>(objects.size())); // all at once, so that the stop meets other readers
    std::vector<std::thread> threads;
    for (vko::Animatable &object : objects)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 2000; ++i) {
                float value = 0;
                Vector3 position;
                object.evaluate_float(0, value);
                object.evaluate_vector3(2, position);
                // Exact comparison works because each reader must get 6 itself, also one that
                // meets the clock in the middle of stopping.
                if (value != value_at_6 || position != position_at_6)
                    ++wrong;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Between the keys at 5 and 10, time 6 is one fifth of the way from (5, -5, 10) to zero: (4,
    // -4, 8).
    EXPECT_EQ(position_at_6, Vector3(4, -4, 8));
    EXPECT_TRUE(clock.paused);
}

// An animatable record: the name, the slot count, then per slot from the
// last down the channel's reference id and two reserved words.
std::string animatable_record(const std::string &name, uint32_t count, const std::vector<uint32_t> &slots)
{
    RecordBody body;
    // The count is written as given, even when it disagrees with the slots, which lets a test
    // build a record that promises too much.
    body.text(name).u32(count);
    for (size_t i = slots.size(); i > 0; --i)
        body.u32(slots[i - 1]).u32(0).u32(0);
    return body.str();
}

struct AnimatableFile : ::testing::Test {
    vko::Vesko root;
    // Declared after root, so destroyed before it.
    vko::ObjectDatabase database;

    std::string load(const std::string &record)
    {
        // Ids 1 and 2 give the record under test a channel and an object that is no channel to
        // name; the record itself comes last and becomes objects()[2].
        const std::vector<ObjectRecord> records = {
            {vko::ConstFloatController::TYPE_ID, 1, RecordBody().text("glow").f32(1).str()},
            {vko::Object3D::TYPE_ID, 2, object3d_record("lamp")},
            {vko::Animatable::TYPE_ID, 3, record},
        };
        return message_of([&] {
            vko::Archive in = file_archive(object_file(records), "pose.vesko");
            database.load_content(in);
        });
    }
};

TEST_F(AnimatableFile, HoldsUpToThirtyOneSlots)
{
    std::vector<uint32_t> slots(31, 0);
    // Both ends of the range name the same channel; slot 30 is the highest the limit allows.
    slots[0] = 1;
    slots[30] = 1;
    EXPECT_EQ(load(animatable_record("pose", 31, slots)), "(nothing raised)");
    ASSERT_EQ(database.objects().size(), 3u);
    auto &pose = dynamic_cast<vko::Animatable &>(*database.objects()[2]);
    EXPECT_EQ(pose.slot_count(), 31u);
    EXPECT_EQ(pose.channel_mask(), 1u | 1u << 30);
    EXPECT_EQ(pose.controller(30), database.objects()[0]);
    // Saving gives back the same bytes, with the 29 empty slots and the ids unchanged.
    EXPECT_EQ(saved_object_file({database.objects().begin(), database.objects().end()}),
              object_file({{vko::ConstFloatController::TYPE_ID, 1, RecordBody().text("glow").f32(1).str()},
                           {vko::Object3D::TYPE_ID, 2, object3d_record("lamp")},
                           {vko::Animatable::TYPE_ID, 3, animatable_record("pose", 31, slots)}}));
}

// A slot naming an object that is no channel stays empty with its mask bit
// set, as the record said; the file loads and evaluating the slot leaves the
// value alone.
TEST_F(AnimatableFile, ASlotNamingNoChannelStaysEmpty)
{
    ChannelCapture warnings(vko::WRN);
    EXPECT_EQ(load(animatable_record("pose", 3, {1, 2, 1})), "(nothing raised)");
    EXPECT_EQ(warnings.text(), "[ReferenceMap] pose.vesko: reference id 2 names an object of type id ffcd100, not "
                               "of the class its field holds; the field stays null\n");
    ASSERT_EQ(database.objects().size(), 3u);
    auto &pose = dynamic_cast<vko::Animatable &>(*database.objects()[2]);
    EXPECT_EQ(pose.controller(0), database.objects()[0]);
    EXPECT_EQ(pose.controller(1), nullptr);
    EXPECT_EQ(pose.controller(2), database.objects()[0]);
    // 1 + 2 + 4: slot 1 counts although its pointer is null.
    EXPECT_EQ(pose.channel_mask(), 7u);
    float value = -3;
    pose.evaluate_float(1, value);
    EXPECT_EQ(value, -3);
    pose.evaluate_float(2, value);
    EXPECT_EQ(value, 1);
    std::vector<vko::Animatable *> dependencies;
    pose.add_dependencies(dependencies);
    // Slot 1 passes the mask test here, so the null pointer has to be caught separately; the
    // constant channels add nothing.
    EXPECT_TRUE(dependencies.empty());
}

TEST_F(AnimatableFile, RefusesRecordsItCannotHold)
{
    // The first record is complete, so only the limit can refuse it. The second promises 5 slots,
    // 60 bytes, but carries two, 24 bytes. The third ends after the name.
    struct Case {
        const char *what;
        std::string record;
        std::string message;
    } cases[] = {
        // The check the slot limit has always raised, with no text of its own.
        {"32 slots", animatable_record("pose", 32, std::vector<uint32_t>(32, 0)),
         "engine/veskox/veskox/animation:33 s < 32 "},
        {"more slots than the record holds", animatable_record("pose", 5, {1, 0}),
         "[Animatable] 5 slots do not fit in the 24 bytes left of 'pose.vesko' in the record of 'pose' (type id "
         "74f7363f)"},
        {"no slot count", RecordBody().text("pose").str(),
         "Archive::checked_read() Attempt to read past end of archive 'pose.vesko' in the record of 'pose' (type "
         "id 74f7363f)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.record), c.message);
        // A refused record takes the whole file with it: the channel and the lamp, listed before
        // it, are not kept either. The next case relies on the empty database.
        EXPECT_TRUE(database.objects().empty());
    }
}

} // namespace
