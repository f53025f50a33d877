// The type ids of the channel family and what each channel answers to: its
// own id, its value tag, the channel base, the persistent base and the root.

#include "veskox/channels/compositecontroller.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/channels/xyzcontroller.h"

#include "veskox/persistent/objectfactory.h"
#include "veskox/scene/animatable.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The ids are written out again as literals, so changing one in a header makes this test fail
// instead of following the change.
constexpr uint32_t ROOT = 0x63BE3013;
constexpr uint32_t PERSISTENT = 0x2EB43C77;
constexpr uint32_t CONTROLLER = 0x7A136AF5;
constexpr uint32_t FLOAT_TAG = 0x71015166;
constexpr uint32_t VECTOR2_TAG = 0x787D4CEB;
constexpr uint32_t VECTOR3_TAG = 0x1F014604;
constexpr uint32_t ROTATION_TAG = 0x564E7A11;
constexpr uint32_t TAGS[] = {FLOAT_TAG, VECTOR2_TAG, VECTOR3_TAG, ROTATION_TAG};

// Makes a channel from each id in the table, then compares its answers to its own id, the ids
// above it, the four tags and the ids of the other rows. The ids the factory must refuse and the
// starting values of the constants come after the loop.
TEST(ChannelTypes, EveryChannelAnswersToItsIdsAndNoOthers)
{
    // Declared first, so it exists before the factory is used and is destroyed after the channels
    // made below.
    vko::Vesko root;
    struct Row {
        const char *name;
        uint32_t id;
        // The only entry of TAGS that the channel may answer to.
        uint32_t tag;
    } rows[] = {
        {"ConstFloatController", 0x2060697E, FLOAT_TAG},
        {"LinearFloatController", 0x76BF5B66, FLOAT_TAG},
        {"StepFloatController", 0x6DA951B2, FLOAT_TAG},
        {"BezierFloatController", 0x29743550, FLOAT_TAG},
        {"ConstVector3Controller", 0x5B0168D0, VECTOR3_TAG},
        {"LinearVector3Controller", 0x26A5128C, VECTOR3_TAG},
        {"StepVector3Controller", 0x544E238F, VECTOR3_TAG},
        {"BezierVector3Controller", 0x28DB639A, VECTOR3_TAG},
        {"XYZVector3Controller", 0x33DA0FC4, VECTOR3_TAG},
        {"CompositeVector3Controller", 0xDD41D329, VECTOR3_TAG},
        {"ConstRotationController", 0x2E540F3C, ROTATION_TAG},
        {"EulerRotationController", 0x033606E8, ROTATION_TAG},
        {"QuatStepRotationController", 0x007FB371, ROTATION_TAG},
        {"QuatLinearRotationController", 0x648A206C, ROTATION_TAG},
        {"QuatBezRotationController", 0x197345A5, ROTATION_TAG},
        {"CompositeRotationController", 0x95BB08F7, ROTATION_TAG},
    };
    for (const Row &row : rows) {
        // Adds the channel's name to any failure reported in this pass of the loop.
        SCOPED_TRACE(row.name);
        // Made by the factory with an empty name, shared by clones.
        std::unique_ptr<vko::PersistentObject> channel(vko::ObjectFactory::instance()->create(row.id));
        // Ends the test on a null result, since the lines below dereference the pointer.
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->type_id(), row.id);
        EXPECT_TRUE(channel->name() == vko::idstring());
        EXPECT_EQ(channel->clone(), nullptr);
        for (uint32_t id : {row.id, row.tag, CONTROLLER, PERSISTENT, ROOT})
            EXPECT_TRUE(channel->is_kind_of(id)) << std::hex << id;
        // Checks refusals as well as matches: LinearFloatController must say true to FLOAT_TAG and
        // false to the other three.
        for (uint32_t tag : TAGS)
            EXPECT_EQ(channel->is_kind_of(tag), tag == row.tag) << std::hex << tag;
        EXPECT_FALSE(channel->is_kind_of(vko::Animatable::TYPE_ID));
        // Compares every row with every row, 16 by 16, so an id used twice or a type test that
        // accepts a sibling shows up under the other row's name.
        for (const Row &other : rows)
            EXPECT_EQ(channel->is_kind_of(other.id), other.id == row.id) << other.name;
        // None has dependencies, and none is looping or timed when new.
        auto &controller = dynamic_cast<vko::Controller &>(*channel);
        std::vector<vko::Animatable *> list;
        controller.add_dependencies(list);
        EXPECT_TRUE(list.empty());
        EXPECT_FALSE(controller.is_looping());
        // A keyed channel reports its track's range here, so this also checks that an empty track
        // starts with a range of 0 to 0.
        EXPECT_EQ(controller.start_time(), 0);
        EXPECT_EQ(controller.end_time(), 0);
    }

    // The run-time Vector2 channel and the abstract ids are not made from files.
    const vko::StepVector2Controller frames;
    EXPECT_EQ(frames.type_id(), 0x49B17EFBu);
    EXPECT_TRUE(frames.is_kind_of(VECTOR2_TAG));
    EXPECT_TRUE(frames.is_kind_of(CONTROLLER));
    // The factory must answer null for these ids. A new channel class that files can hold belongs
    // in the table above instead.
    for (uint32_t id : {0x49B17EFBu, CONTROLLER, FLOAT_TAG, VECTOR2_TAG, VECTOR3_TAG, ROTATION_TAG, PERSISTENT, ROOT})
        EXPECT_EQ(vko::ObjectFactory::instance()->create(id), nullptr) << std::hex << id;

    // Constants start at zero, rotations at the identity.
    float f = 1;
    // The outputs start with values other than the expected ones, here 1 against 0, so an evaluate
    // that writes nothing fails the test.
    vko::ConstFloatController().evaluate(0, f);
    EXPECT_EQ(f, 0);
    vko::Vector3 v(1, 1, 1);
    vko::ConstVector3Controller().evaluate(0, v);
    EXPECT_EQ(v, vko::Vector3(0, 0, 0));
    vko::GQuat q(2, 2, 2, 2);
    vko::ConstRotationController().evaluate(0, q);
    // The components are x, y, z, w, so the identity has its 1 last.
    EXPECT_EQ(q, vko::GQuat(0, 0, 0, 1));
}

} // namespace
