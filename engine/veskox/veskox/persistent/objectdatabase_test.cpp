#include "veskox/persistent/objectdatabase.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/testnode.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vko::testing::object_file;
using vko::testing::ObjectFileLayout;
using vko::testing::ObjectRecord;
using vko::testing::RecordBody;
using vko::testing::TestNode;

constexpr uint32_t NODE = TestNode::TYPE_ID;
constexpr uint32_t CONST_FLOAT = vko::ConstFloatController::TYPE_ID;
constexpr uint32_t UNKNOWN = 0x0BADF00D;

std::string node(const std::string &name, uint32_t target, uint32_t channel, std::vector<uint32_t> children = {})
{
    RecordBody body;
    body.text(name).u32(target).u32(channel).u32(static_cast<uint32_t>(children.size()));
    for (uint32_t child : children)
        body.u32(child);
    return body.str();
}

std::string const_float(const std::string &name, float value)
{
    return RecordBody().text(name).f32(value).str();
}

class ObjectFile : public ::testing::Test {
protected:
    ObjectFile()
    {
        factory.register_creator(NODE, &TestNode::create);
        factory.register_creator(CONST_FLOAT, &vko::create_object<vko::ConstFloatController>);
        factory.register_creator(vko::LinearVector3Controller::TYPE_ID, &vko::create_object<vko::LinearVector3Controller>);
    }

    void load(const std::string &bytes)
    {
        vko::Archive in = vko::testing::file_archive(bytes, "scene.vesko");
        database.load_content(in);
        EXPECT_EQ(in.position(), bytes.size());
    }

    TestNode &node_at(size_t index) { return dynamic_cast<TestNode &>(*database.objects().at(index)); }

    vko::ObjectFactory factory;
    vko::ObjectDatabase database;
    vko::testing::ChannelCapture errors{vko::ERR};
};

// A node that aims at itself and at a node that comes later, one that aims
// back, a channel both read, and between them a record of a class nobody
// knows whose body looks like a record itself: it is skipped whole.
std::vector<ObjectRecord> scene_records()
{
    const std::string disguised = RecordBody().u32(CONST_FLOAT).u32(77).u32(8).bytes(const_float("x", 1)).str();
    return {
        {NODE, 10, node("arm", 10, 20, {30})},
        {UNKNOWN, 40, disguised},
        {CONST_FLOAT, 20, const_float("speed", 2.5f)},
        // A body longer than what its class reads: the next record is still
        // found where the body ends.
        {NODE, 30, node("hand", 10, 20) + "tail"},
    };
}

TEST_F(ObjectFile, PatchesReferencesInEveryDirection)
{
    load(object_file(scene_records()));
    EXPECT_EQ(errors.text(),
              "[ObjectDatabase::load_content()] Unknown object type, type_id: badf00d in file: scene.vesko skipping "
              "object.\n");

    ASSERT_EQ(database.objects().size(), 3u);
    TestNode &arm = node_at(0);
    auto &speed = dynamic_cast<vko::ConstFloatController &>(*database.objects()[1]);
    TestNode &hand = node_at(2);
    EXPECT_EQ(arm.name().s(), "arm");
    EXPECT_EQ(speed.value, 2.5f);
    EXPECT_EQ(hand.name().s(), "hand");

    EXPECT_EQ(arm.target, &arm);                             // self
    EXPECT_EQ(arm.channel, &speed);                          // forward
    EXPECT_EQ(arm.children, std::vector<TestNode *>{&hand}); // forward, in a list
    EXPECT_EQ(hand.target, &arm);                            // backward
    EXPECT_EQ(hand.channel, &speed);                         // backward
    // Parents are set in post_load, which sees every reference patched.
    EXPECT_EQ(hand.parent, &arm);
    EXPECT_EQ(arm.post_loads, 1);
    EXPECT_EQ(hand.post_loads, 1);
}

TEST_F(ObjectFile, HeaderLayouts)
{
    const std::vector<ObjectRecord> one = {{CONST_FLOAT, 1, const_float("c", 1)}};
    const struct {
        const char *what;
        std::string bytes;
        size_t objects;
    } cases[] = {
        {"plain", object_file(one), 1},
        {"marker and format word before the count", object_file(one, ObjectFileLayout::with_marker()), 1},
        {"count 0", object_file({}), 0},
        {"marker and count 0", object_file({}, ObjectFileLayout::with_marker()), 0},
        {"negative count reads nothing", object_file({}, ObjectFileLayout::counting(0x80000000)), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vko::ObjectDatabase fresh;
        vko::Archive in = vko::testing::file_archive(c.bytes, "layout.vesko");
        fresh.load_content(in);
        EXPECT_EQ(fresh.objects().size(), c.objects);
        EXPECT_EQ(in.position(), c.bytes.size());
    }
}

// Records after the count's last one are not read: the count ends the file.
TEST_F(ObjectFile, TheCountEndsTheFile)
{
    const std::string bytes = object_file({{CONST_FLOAT, 1, const_float("c", 1)}, {NODE, 2, "not a node record"}},
                                          ObjectFileLayout::counting(1));
    vko::Archive in = vko::testing::file_archive(bytes, "scene.vesko");
    database.load_content(in);
    EXPECT_EQ(database.objects().size(), 1u);
    EXPECT_EQ(in.position(), 4 + 12 + const_float("c", 1).size());
}

TEST_F(ObjectFile, AClassReportingAnotherIdIsUsedWithAWarning)
{
    factory.register_creator(0x12345678, &vko::create_object<vko::ConstFloatController>);
    vko::testing::ChannelCapture warnings(vko::WRN);
    load(object_file({{0x12345678, 1, const_float("c", 3)}}));
    EXPECT_EQ(warnings.text(),
              "[vko:ObjectDataBase:load_content]Object created of different type id then trying to load\n");
    ASSERT_EQ(database.objects().size(), 1u);
    EXPECT_EQ(database.objects()[0]->type_id(), CONST_FLOAT);
}

// A field naming an object of another class stays null and the file loads,
// with one warning per such field naming the file and the ids: a node's
// channel naming a node, and a node naming a channel as its target, both
// ahead of and after their objects.
TEST_F(ObjectFile, AReferenceToAnotherClassLeavesTheFieldNull)
{
    vko::testing::ChannelCapture warnings(vko::WRN);
    load(object_file({{NODE, 1, node("n", 3, 2)},
                      {NODE, 2, node("m", 0, 0)},
                      {CONST_FLOAT, 3, const_float("c", 1)},
                      {NODE, 4, node("k", 3, 2)}}));
    const std::string wrong = "[ReferenceMap] scene.vesko: reference id ";
    const std::string held = ", not of the class its field holds; the field stays null\n";
    EXPECT_EQ(warnings.text(), wrong + "2 names an object of type id 7e57ab01" + held + wrong +
                                   "3 names an object of type id 2060697e" + held + wrong +
                                   "3 names an object of type id 2060697e" + held + wrong +
                                   "2 names an object of type id 7e57ab01" + held);
    ASSERT_EQ(database.objects().size(), 4u);
    for (size_t i : {0u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(node_at(i).target, nullptr);
        EXPECT_EQ(node_at(i).channel, nullptr);
        EXPECT_EQ(node_at(i).post_loads, 1);
    }
}

// Later files are appended; post_load runs once per object, on the objects
// of the file just linked, so earlier files' objects are not finished twice.
TEST_F(ObjectFile, FilesAppendToTheDatabase)
{
    load(object_file(scene_records()));
    load(object_file({{NODE, 10, node("other", 10, 0)}}));
    ASSERT_EQ(database.objects().size(), 4u);
    EXPECT_EQ(node_at(3).target, &node_at(3)); // ids are per file
    EXPECT_EQ(node_at(2).target, &node_at(0));
    EXPECT_EQ(node_at(0).post_loads, 1);
    EXPECT_EQ(node_at(3).post_loads, 1);
}

// Every way a file can be broken or hostile ends in an error, and the
// objects of that file are gone: nothing half-linked stays behind, while
// what earlier files loaded is kept. The sanitizers watch for the rest.
TEST_F(ObjectFile, BrokenFilesFailAndLeaveNothingBehind)
{
    load(object_file({{CONST_FLOAT, 1, const_float("kept", 1)}}));
    const vko::PersistentObject *kept = database.objects().at(0);

    const std::string range = "Attempt to grow archive scene.vesko beyond limits";
    const std::string read_past = "Archive::checked_read() Attempt to read past end of archive 'scene.vesko'";
    const std::string fine = const_float("c", 1);
    const struct {
        const char *what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"reference no record registers",
         object_file({{CONST_FLOAT, 1, fine}, {NODE, 2, node("n", 99, 1)}}),
         "ReferenceMap::check_unresolved() The reference map contains unresolved references"},
        {"two objects under one id",
         object_file({{CONST_FLOAT, 5, fine}, {CONST_FLOAT, 5, fine}}),
         "ReferenceMap::register_ref() a reference is already registered with a different object"},
        {"body past the end", object_file({{CONST_FLOAT, 1, fine, 1000}}), range},
        {"skipped body past the end", object_file({{UNKNOWN, 1, fine, 0xFFFFFFFF}}), range},
        // The constant "c" reads its name, then runs out: the error names it.
        {"load reads past its body", object_file({{CONST_FLOAT, 1, fine, 3}, {CONST_FLOAT, 2, fine}}),
         read_past + " in the record of 'c' (type id 2060697e)"},
        {"hostile object count", object_file({{CONST_FLOAT, 1, fine}}, ObjectFileLayout::counting(0x7FFFFFFF)),
         "[ObjectDatabase] 2147483647 objects do not fit in the " + std::to_string(12 + fine.size()) +
             " bytes left of 'scene.vesko'"},
        {"more records counted than present",
         object_file({{CONST_FLOAT, 1, fine}}, ObjectFileLayout::counting(2)) + std::string(6, '\0'), read_past},
        {"hostile list count in a body",
         object_file({{NODE, 1, RecordBody().text("n").u32(0).u32(0).u32(0x40000000).str()}}),
         "[ReferenceMap] 1073741824 references do not fit in the 0 bytes left of 'scene.vesko'"},
        {"marker without a count", RecordBody().u32(0xFFFFFFFF).u32(1).str(), read_past},
        {"empty file", "", read_past},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vko::Archive in = vko::testing::file_archive(c.bytes, "scene.vesko");
        EXPECT_EQ(vko::testing::message_of([&] { database.load_content(in); }), c.error);
        ASSERT_EQ(database.objects().size(), 1u);
        EXPECT_EQ(database.objects()[0], kept);
    }
}

// Every cut of a good file is an error, never a crash or a partial load.
TEST_F(ObjectFile, EveryTruncationFails)
{
    const std::string bytes = object_file(scene_records(), ObjectFileLayout::with_marker());
    for (size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        vko::Archive in = vko::testing::file_archive(bytes.substr(0, size), "scene.vesko");
        EXPECT_ANY_THROW(database.load_content(in));
        EXPECT_TRUE(database.objects().empty());
    }
}

// What a whole-file writer makes of loaded objects reads back as the same
// graph, and writes the same bytes again.
TEST_F(ObjectFile, SavedObjectsReadBackTheSame)
{
    load(object_file(scene_records()));
    const std::vector<const vko::PersistentObject *> objects(database.objects().begin(), database.objects().end());
    const std::string saved = vko::testing::saved_object_file(objects);

    vko::ObjectDatabase again;
    vko::Archive in = vko::testing::file_archive(saved, "again.vesko");
    again.load_content(in);
    const std::vector<const vko::PersistentObject *> reloaded(again.objects().begin(), again.objects().end());
    EXPECT_EQ(vko::testing::saved_object_file(reloaded), saved);
    auto &arm = dynamic_cast<TestNode &>(*again.objects().at(0));
    EXPECT_EQ(arm.target, &arm);
    EXPECT_EQ(arm.children.at(0)->target, &arm);
    EXPECT_EQ(arm.channel, again.objects().at(1));
}

} // namespace
