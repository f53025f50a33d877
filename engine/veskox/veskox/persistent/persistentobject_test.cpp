/*
 * Checks the base class and several derived ones through the base interface. Type ids are asked
 * from a table of objects; a name is saved to an archive in memory and loaded back from the same
 * bytes. One reference map serves both directions there, as the base record touches no references.
 */
#include "veskox/persistent/persistentobject.h"

#include "tests/support/memoryarchive.h"
#include "tests/support/testnode.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/controller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/persistent/referencemap.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace {

constexpr uint32_t ROOT = vko::RTTI::ROOT_TYPE_ID;
// Written out instead of taken from TYPE_ID, so a changed constant in the class fails the test.
constexpr uint32_t PERSISTENT = 0x2EB43C77;
constexpr uint32_t CONTROLLER = 0x7A136AF5;

// The ids every class answers, and the ids of siblings it must refuse.
TEST(PersistentObject, TypeTests)
{
    const vko::PersistentObject base;
    const vko::Controller controller;
    const vko::ConstFloatController constant;
    const vko::LinearVector3Controller linear;
    const vko::testing::TestNode node;
    // The rows refer to the objects above instead of copying them, so the virtual calls below
    // reach the derived classes.
    const struct {
        const char *what;
        const vko::PersistentObject &object;
        uint32_t type_id;
        std::initializer_list<uint32_t> kinds;
        std::initializer_list<uint32_t> not_kinds;
    } cases[] = {
        {"PersistentObject", base, PERSISTENT, {PERSISTENT, ROOT}, {CONTROLLER, 0}},
        {"Controller", controller, CONTROLLER, {CONTROLLER, PERSISTENT, ROOT}, {0x2060697E}},
        {"ConstFloatController", constant, 0x2060697E, {0x2060697E, CONTROLLER, PERSISTENT, ROOT},
         {0x76BF5B66, 0x26A5128C, vko::Vector3Controller::VALUE_TAG}},
        {"LinearVector3Controller", linear, 0x26A5128C, {0x26A5128C, CONTROLLER, PERSISTENT, ROOT},
         {0x2060697E, 0x76BF5B66, vko::FloatController::VALUE_TAG}},
        {"a class outside the controllers", node, vko::testing::TestNode::TYPE_ID,
         {vko::testing::TestNode::TYPE_ID, PERSISTENT, ROOT}, {CONTROLLER}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.object.type_id(), c.type_id);
        for (uint32_t id : c.kinds)
            EXPECT_TRUE(c.object.is_kind_of(id)) << std::hex << id;
        for (uint32_t id : c.not_kinds)
            EXPECT_FALSE(c.object.is_kind_of(id)) << std::hex << id;
    }
}

// The base record is the name and its zero; the base shares itself in
// clone runs.
TEST(PersistentObject, BaseRecordAndDefaultClone)
{
    vko::PersistentObject object(vko::idstring("door"));
    EXPECT_EQ(object.clone(), nullptr);

    vko::Archive out = vko::testing::writable_archive();
    vko::ReferenceMap references;
    object.save(out, references);
    const std::string bytes = vko::testing::archive_bytes(out);
    // The literal's five bytes are the four letters and the terminating zero, so a missing zero
    // fails too.
    EXPECT_EQ(bytes, std::string("door", 5));

    vko::PersistentObject loaded;
    // Empty before the load, so the name compared below must come from the record.
    EXPECT_EQ(loaded.name().s(), "");
    vko::Archive in = vko::testing::file_archive(bytes, "door.vesko");
    loaded.load(in, references);
    EXPECT_EQ(loaded.name(), object.name());
    // The reader must stop right after the zero, at byte 5, where a derived class would begin its
    // own fields.
    EXPECT_EQ(in.position(), bytes.size());
}

} // namespace
