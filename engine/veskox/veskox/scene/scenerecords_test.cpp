// The records and accessors of scene objects and channels at their edges,
// checked as one table: what is written, what is read back, and what the
// script accessors store.

#include "tests/support/mathscripts.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/keyevents.h"
#include "veskox/scene/light.h"
#include "veskox/scene/object3d.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vko::testing;

// The record an Object3D at the origin writes after its channel list.
RecordBody &rest_of_object(RecordBody &body)
{
    // Every chunk appended here belongs to an untouched object, so cases that set only a name and
    // a channel list can share it.
    matrix(body, vko::Matrix4()); // pivot
    matrix(body, vko::Matrix4()); // local
    // The body handed in is also the one handed back, so .str() can follow directly. The cases
    // pass a chain built on a temporary, so the text has to be taken within the same full
    // expression.
    return body.f32(0).f32(0).f32(0).text("").u32(0);
}

// Gives lowercase digits with no prefix or padding, so 2 becomes "2". Eight digits and the
// terminator are the longest result and fit in the buffer.
std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Scene objects live in the fixture and are script globals too, so a case can change one through
// Lua and then look at the same object from C++.
class SceneRecords : public MathScriptTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first because the loop below already uses host and state().
        MathScriptTest::SetUp();
        for (auto [object, name] : {std::pair<vko::Object3D *, const char *>{&camera, "camera"}, {&light, "light"},
                                    {&a, "A"}, {&r, "R"}}) {
            // Each object is pushed before set_global, which binds the pushed value to the name
            // the scripts use.
            object->set_name(vko::idstring(name));
            object->push(state());
            host->main().set_global(name);
        }
    }

    // The objects of the file, in file order.
    std::vector<vko::PersistentObject *> load(const std::vector<ObjectRecord> &records)
    {
        vko::Archive in = file_archive(object_file(records), "records.vesko");
        // The database stays in the fixture after load returns, so the returned pointers remain
        // valid for the rest of the test. Holding it by unique_ptr keeps its address fixed when
        // the vector grows.
        vko::ObjectDatabase &database = *databases.emplace_back(std::make_unique<vko::ObjectDatabase>());
        database.load_content(in);
        return {database.objects().begin(), database.objects().end()};
    }
    // The body the object's record has when saved with the others.
    static std::string saved_body(const std::vector<const vko::PersistentObject *> &objects, size_t which)
    {
        vko::ReferenceMap references;
        // All objects are mapped before the save, since a record may refer to any of them. The
        // order matters: the two-channel case passes its objects in file order, so its references
        // come out as 1 and 2 again.
        for (const vko::PersistentObject *object : objects)
            references.map_reference(object, true);
        vko::Archive body = writable_archive();
        objects[which]->save(body, references);
        return archive_bytes(body);
    }

    // Declared ahead of the databases and scene objects, so it is built before them and destroyed
    // after them.
    vko::Vesko root;
    std::vector<std::unique_ptr<vko::ObjectDatabase>> databases; // one a file
    vko::Camera camera;
    vko::Light light;
    vko::Object3D a, r;
};

TEST_F(SceneRecords, EdgesOfTheRecordsAndAccessors)
{
    // The expected texts are built with the table, but each got runs only in the loop below. The
    // cases share one fixture, so changes to the camera, the light or the links carry over to
    // later rows.
    const struct Case {
        const char *what;
        std::function<std::string()> got;
        std::string expected;
    } cases[] = {
        {"an object without channels writes count 0 and no entries",
         [] {
             vko::Object3D bare;
             bare.set_name(vko::idstring("bare"));
             return saved_body({&bare}, 0);
         },
         rest_of_object(RecordBody().text("bare").u32(0)).str()},
        {"an object with two channels writes the second first",
         [this] {
             // The list names id 2 first and id 1 last, yet controller(0) must be the object with
             // id 1. Slots therefore run opposite to the written list, and saving must reverse
             // them again to give the same bytes.
             const auto objects = load({
                 {vko::ConstFloatController::TYPE_ID, 1, RecordBody().text("first").f32(1).str()},
                 {vko::ConstFloatController::TYPE_ID, 2, RecordBody().text("second").f32(2).str()},
                 {vko::Object3D::TYPE_ID, 3,
                  rest_of_object(RecordBody().text("two").u32(2).u32(2).u32(0).u32(0).u32(1).u32(0).u32(0)).str()},
             });
             auto &two = dynamic_cast<vko::Object3D &>(*objects[2]);
             // This text can't equal the expected record, so a wrong slot order fails the case
             // with its reason in the output.
             if (two.controller(0) != objects[0] || two.controller(1) != objects[1])
                 return std::string("slots not in list order");
             return saved_body({objects.begin(), objects.end()}, 2);
         },
         rest_of_object(RecordBody().text("two").u32(2).u32(2).u32(0).u32(0).u32(1).u32(0).u32(0)).str()},
        {"a track that loops and is active writes flags 2",
         [] {
             vko::LinearFloatController track;
             // Loop alone gives 2. The next case reads 3 as loop and empty together, so the low
             // bit stands for keys.empty.
             track.keys.loop = true;
             track.keys.empty = false;
             const std::string body = saved_body({&track}, 0);
             uint32_t flags = 0;
             // The flags begin at byte 1, which is not aligned for a uint32_t, so they are copied
             // out and not read through a cast pointer.
             std::memcpy(&flags, body.data() + 1, sizeof flags); // after the empty name
             return hex(flags);
         },
         "2"},
        {"flags 3 read back loop and inactive",
         [this] {
             const auto objects = load({{vko::LinearFloatController::TYPE_ID, 1,
                                         RecordBody().text("t").u32(3).f32(0).f32(1).u32(1).f32(0).f32(5).str()}});
             const auto &track = dynamic_cast<vko::LinearFloatController &>(*objects[0]);
             // Each bool prints as one digit, so "11" means loop and then empty, not eleven.
             return std::to_string(track.keys.loop) + std::to_string(track.keys.empty);
         },
         "11"},
        {"an empty KeyEvents loads and writes itself again",
         [this] {
             const std::string record = RecordBody().text("events").u32(0).str();
             const auto objects = load({{vko::KeyEvents::TYPE_ID, 1, record}});
             const auto &events = dynamic_cast<vko::KeyEvents &>(*objects[0]);
             return std::to_string(events.events().size()) + (saved_body({&events}, 0) == record ? " same" : " other");
         },
         "0 same"},
        {"Camera:set_fov(90) reads back 90 and stores radians",
         [this] {
             // The script side works in degrees and the lens in radians: 90 * pi / 180 is 1.570796
             // at the six decimals of to_string.
             const std::string degrees = run("camera:set_fov(90) return num(camera:fov())");
             return degrees + " " + std::to_string(camera.lens().fov);
         },
         "90.0000 1.570796"},
        {"Light:set_ambient_cube_side leaves the fourth value 1.0",
         [this] {
             // Read before the script call to show that the fourth value really changes from 0 to
             // 1. Side 2 in the script is index 2 here, with no shift between the two.
             const float before = light.ambient_cube()[2].a;
             run("light:set_ambient_cube_side(2, Vector3(0.25, 0.5, 0.75))");
             const vko::DIColor side = light.ambient_cube()[2];
             return std::to_string(before) + " " + std::to_string(side.r) + " " + std::to_string(side.b) + " " +
                    std::to_string(side.a);
         },
         "0.000000 0.250000 0.750000 1.000000"},
        {"linking an object to itself clears its parent",
         [this] {
             // A is linked to R first so that there is a parent to lose. The answer covers the
             // script's view, and the next line checks the same links from C++.
             const std::string answer = run("A:link(R) A:link(A) return tostring(A:parent()) .. ' ' .. #R:children()");
             return answer + (r.children().empty() && a.parent() == nullptr ? " none" : " some");
         },
         "nil 0 none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A mismatch doesn't stop the loop, so the remaining cases still run, and the trace names
        // the row that failed.
        EXPECT_EQ(c.got(), c.expected);
    }
}

} // namespace
