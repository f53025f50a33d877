// Animation headers and event lists in files: what they hold, that they
// are written back byte for byte, and the records they refuse.

#include "veskox/scene/animationdata.h"
#include "veskox/scene/keyevents.h"

#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/scene/object3d.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace vko::testing;

// The ids run from 1 without a gap and animation_file() writes its records in this order, which is
// what lets get() turn an id into a position. A new id goes at the end, together with its record.
enum Id : uint32_t { DOOR = 1, POSE, HEADER, EVENTS, QUIET };

struct Event {
    uint32_t kind;
    float time;
    std::string name;
};

// Builds a record as name, event count, then kind, time and name per event. Kind is written
// unchecked, so the refusal cases can ask for a kind 2 as well.
std::string events_record(const std::string &name, const std::vector<Event> &events)
{
    RecordBody body;
    body.text(name).u32(static_cast<uint32_t>(events.size()));
    for (const Event &e : events)
        body.u32(e.kind).f32(e.time).text(e.name);
    return body.str();
}

// Out of time order on purpose: files keep their order.
const std::vector<Event> STEPS = {
    {1, 1.5f, "footstep_left"}, {0, 0.5f, "beat"}, {1, 0.25f, ""}, {0, 2.0f, "bar"}};

std::vector<ObjectRecord> animation_file()
{
    // The header's record is an empty name, the first value, the length 2.5, then a count of 3 and
    // the references DOOR, 0 and POSE. The 0 stands between two real ids so that a null in the
    // middle of the list has to keep its place.
    return {
        {vko::Object3D::TYPE_ID, DOOR, object3d_record("door")},
        {vko::Animatable::TYPE_ID, POSE, RecordBody().text("pose").u32(0).str()},
        {vko::AnimationData::TYPE_ID, HEADER,
         RecordBody().text("").u32(0xC0FFEE01).f32(2.5f).u32(3).u32(DOOR).u32(0).u32(POSE).str()},
        {vko::KeyEvents::TYPE_ID, EVENTS, events_record("steps", STEPS)},
        {vko::KeyEvents::TYPE_ID, QUIET, events_record("", {})},
    };
}

// The root is declared before the database, so it is constructed first and destroyed last, after
// the objects the database holds.
struct AnimationFile : ::testing::Test {
    vko::Vesko root;
    vko::ObjectDatabase database;

    std::string load(const std::vector<ObjectRecord> &records)
    {
        return message_of([&] {
            vko::Archive in = file_archive(object_file(records), "walk.vesko");
            database.load_content(in);
        });
    }
    // Id 1 is the object at index 0. A position past the end makes at() throw, and an object of
    // another class makes the reference dynamic_cast throw, so a wrong id ends the test instead of
    // yielding a bad reference.
    template <class T> T &get(Id id) { return dynamic_cast<T &>(*database.objects().at(id - 1)); }
};

TEST_F(AnimationFile, HeaderAndEventsLoadAndSaveByteForByte)
{
    // The lookups below need the loaded objects, hence an assertion that stops the test here when
    // loading raised something.
    ASSERT_EQ(load(animation_file()), "(nothing raised)");
    const auto &header = get<vko::AnimationData>(HEADER);
    EXPECT_EQ(header.first_value, 0xC0FFEE01u);
    EXPECT_EQ(header.length, 2.5f);
    EXPECT_EQ(header.animated_objects,
              (std::vector<vko::Animatable *>{&get<vko::Animatable>(DOOR), nullptr, &get<vko::Animatable>(POSE)}));

    const auto &steps = get<vko::KeyEvents>(EVENTS);
    ASSERT_EQ(steps.events().size(), STEPS.size());
    for (size_t i = 0; i < STEPS.size(); ++i) {
        SCOPED_TRACE(i);
        const vko::KeyEvent &e = *steps.events()[i];
        EXPECT_EQ(e.time(), STEPS[i].time);
        EXPECT_EQ(e.name(), STEPS[i].name);
        // The stored kind doubles as the expected answer of is_trigger(): 0 for a beat, 1 for a
        // trigger.
        EXPECT_EQ(e.is_trigger(), static_cast<int>(STEPS[i].kind));
        EXPECT_EQ(e.type_id(), STEPS[i].kind ? vko::TriggerKeyEvent::TYPE_ID : vko::BeatKeyEvent::TYPE_ID);
    }
    EXPECT_TRUE(get<vko::KeyEvents>(QUIET).events().empty());

    // The empty list is written as its name and a zero count, the trigger
    // without a name as its time and one NUL.
    EXPECT_EQ(saved_object_file({database.objects().begin(), database.objects().end()}), object_file(animation_file()));
}

TEST_F(AnimationFile, RefusesEventRecordsItCannotRead)
{
    // The type id in the message is KeyEvents' own 0x186A8BBF, printed in hexadecimal without a
    // prefix.
    const std::string suffix = " in the record of 'steps' (type id 186a8bbf)";
    // The second case claims three events but holds one: four bytes of kind, four of time and two
    // for "a" with its NUL make the 10 bytes in the message. The message about the count shows it
    // is weighed against the remaining bytes before an event is read.
    struct Case {
        const char *what;
        std::string record;
        std::string message;
    } cases[] = {
        {"an event of kind 2", events_record("steps", {{0, 1, "a"}, {2, 1, "b"}}),
         "[KeyEvents] event 1 has kind 2, neither a beat (0) nor a trigger (1)" + suffix},
        {"more events than the record holds", RecordBody().text("steps").u32(3).u32(0).f32(1).text("a").str(),
         "[KeyEvents] 3 events do not fit in the 10 bytes left of 'walk.vesko'" + suffix},
        {"a count of 2^32 - 1", RecordBody().text("steps").u32(0xFFFFFFFF).str(),
         "[KeyEvents] 4294967295 events do not fit in the 0 bytes left of 'walk.vesko'" + suffix},
        {"no count", RecordBody().text("steps").str(),
         "Archive::checked_read() Attempt to read past end of archive 'walk.vesko'" + suffix},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A database per case keeps a refused load from influencing the next one.
        vko::ObjectDatabase fresh;
        const std::string message = message_of([&] {
            vko::Archive in = file_archive(object_file({{vko::KeyEvents::TYPE_ID, 1, c.record}}), "walk.vesko");
            fresh.load_content(in);
        });
        EXPECT_EQ(message, c.message);
    }
}

TEST(KeyEvents, KindsIdsAndCopies)
{
    vko::Vesko root;
    struct Row {
        const char *name;
        uint32_t id;
    } rows[] = {{"AnimationData", 0x5DC011B8}, {"KeyEvents", 0x186A8BBF}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<vko::PersistentObject> made(vko::ObjectFactory::instance()->create(row.id));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->type_id(), row.id);
        EXPECT_TRUE(made->name() == vko::idstring());
        // Besides its own id, both classes must answer to the two ids of their bases; the id
        // refused after the loop belongs to neither chain.
        for (uint32_t id : {row.id, 0x2EB43C77u, 0x63BE3013u})
            EXPECT_TRUE(made->is_kind_of(id));
        EXPECT_FALSE(made->is_kind_of(0x7A136AF5u));
        // Neither class is copied with a scene: clone() gives null and no dependencies are
        // collected.
        EXPECT_EQ(made->clone(), nullptr);
        vko::CloneManager::DependencySet dependencies;
        made->collect_clone_dependencies(dependencies);
        EXPECT_TRUE(dependencies.objects().empty());
    }

    const vko::BeatKeyEvent beat(0.5f, "beat");
    const vko::TriggerKeyEvent trigger(1.25f, "shot");
    // The casts give both elements one pointer type; without them the braced list has no common
    // type and the loop does not compile.
    for (const vko::KeyEvent *e : {static_cast<const vko::KeyEvent *>(&beat), static_cast<const vko::KeyEvent *>(&trigger)}) {
        SCOPED_TRACE(e->name());
        const uint32_t other = e == &beat ? vko::TriggerKeyEvent::TYPE_ID : vko::BeatKeyEvent::TYPE_ID;
        EXPECT_TRUE(e->is_kind_of(e->type_id()));
        EXPECT_FALSE(e->is_kind_of(other));
        EXPECT_FALSE(e->is_kind_of(0x63BE3013u)); // its own id only
        const std::unique_ptr<vko::KeyEvent> copy = e->clone();
        EXPECT_EQ(copy->type_id(), e->type_id());
        EXPECT_EQ(copy->time(), e->time());
        EXPECT_EQ(copy->name(), e->name());
    }
    // The ids are spelled out as numbers because files store type ids: comparing against TYPE_ID
    // alone would not notice a changed constant.
    EXPECT_EQ(beat.type_id(), 0xAA3DFF25u);
    EXPECT_EQ(trigger.type_id(), 0x7B64E843u);
    EXPECT_EQ(beat.is_trigger(), 0);
    EXPECT_EQ(trigger.is_trigger(), 1);
}

} // namespace
