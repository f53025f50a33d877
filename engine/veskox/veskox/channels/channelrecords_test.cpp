// The records of the channels that refer to other objects, read from and
// written to one file with the objects they name.

#include "veskox/channels/compositecontroller.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/scene/ikchain.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/scene/lookatcontroller.h"
#include "veskox/channels/xyzcontroller.h"

#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "tests/support/scenerecords.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/persistent/objectdatabase.h"
#include "veskox/scene/object3d.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Records name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vko::testing;

// The ids count up from 1 in the order in which `rig()` lists its records, which leaves 0 free for
// a null reference. `RigFile::get` relies on this order: GOAL is 4 and is found at index 3. A new
// object needs its place in both lists, or the later ids name the wrong records.
enum Id : uint32_t {
    SHOULDER = 1, ELBOW, HAND, GOAL, POLE, HEAD, CHAIN, ARM_IK, AIM, AIM_UP, ROLL, X, Y, XYZ, EULER, TRACK_A, TRACK_B,
    MIXED, SPUN, SPIN, POSE
};

// Builds the key part of a composite's record: the leading fields and the key count, then a time
// and a channel id for each key. `{{0, TRACK_A}, {5, XYZ}}` ends in the count 2 and the pairs 0,
// 16 and 5, 14.
std::string track(const std::vector<std::pair<float, uint32_t>> &keys)
{
    RecordBody body;
    body.u32(2).f32(0).f32(10).u32(static_cast<uint32_t>(keys.size()));
    for (const auto &[time, channel] : keys)
        body.f32(time).u32(channel);
    return body.str();
}

// An arm of three objects solved towards a goal, a head aiming at it, and
// channels that combine others. The head's channels sit in slots 0, 1 and 3.
std::vector<ObjectRecord> rig()
{
    // Starts a record body with the object's name; the fields that follow must be added in the
    // order the type reads them.
    const auto named = [](const char *name) { return RecordBody().text(name); };
    // Appends plain 32-bit values after the name. They are mostly ids, but the 0x95 of `aim_up`
    // goes through here as its options field.
    const auto refs = [&](const char *name, std::vector<uint32_t> ids) {
        RecordBody body = named(name);
        for (uint32_t id : ids)
            body.u32(id);
        return body.str();
    };
    // Records may name objects that come later: the head is 6 and names MIXED, which is 18, so
    // references can only be resolved once the objects exist. A 0 stands for null, as in the
    // look-at's roll, the chain's plane target and the z channel of `xyz`. The chain's last field,
    // 77, is a plain stored value and not an id.
    return {
        {vko::Object3D::TYPE_ID, SHOULDER, object3d_record("shoulder")},
        {vko::Object3D::TYPE_ID, ELBOW, object3d_record("elbow", {.parent = SHOULDER})},
        {vko::Object3D::TYPE_ID, HAND, object3d_record("hand", {.parent = ELBOW})},
        {vko::Object3D::TYPE_ID, GOAL, object3d_record("goal")},
        {vko::Object3D::TYPE_ID, POLE, object3d_record("pole")},
        {vko::Object3D::TYPE_ID, HEAD, object3d_record("head", {.channels = {MIXED, SPIN, 0, AIM}})},
        {vko::IKChainTarget::TYPE_ID, CHAIN,
         named("chain").bytes(reference_list({SHOULDER, ELBOW, HAND})).u32(GOAL).u32(0).u32(77).str()},
        {vko::IKChainRotationController::TYPE_ID, ARM_IK, refs("arm_ik", {ELBOW, CHAIN})},
        {vko::LookAtRotationController::TYPE_ID, AIM, refs("aim", {0, GOAL, HEAD})},
        {vko::LookAtConstrRotationController::TYPE_ID, AIM_UP, refs("aim_up", {0x95, GOAL, HEAD, POLE})},
        {vko::ConstFloatController::TYPE_ID, ROLL, named("roll").f32(0.5f).str()},
        {vko::ConstFloatController::TYPE_ID, X, named("x").f32(1).str()},
        {vko::ConstFloatController::TYPE_ID, Y, named("y").f32(2).str()},
        {vko::XYZVector3Controller::TYPE_ID, XYZ, refs("xyz", {X, Y, 0})},
        {vko::EulerRotationController::TYPE_ID, EULER, refs("euler", {ROLL, 0, ROLL})},
        {vko::ConstVector3Controller::TYPE_ID, TRACK_A, named("a").f32(1).f32(2).f32(3).str()},
        {vko::LinearVector3Controller::TYPE_ID, TRACK_B,
         named("b").u32(0).f32(0).f32(1).u32(1).f32(0).f32(4).f32(5).f32(6).str()},
        {vko::CompositeVector3Controller::TYPE_ID, MIXED, named("mixed").bytes(track({{0, TRACK_A}, {5, XYZ}})).str()},
        {vko::ConstRotationController::TYPE_ID, SPUN, named("spun").f32(0).f32(0).f32(1).f32(0).str()},
        {vko::CompositeRotationController::TYPE_ID, SPIN, named("spin").bytes(track({{0, SPUN}, {2, EULER}})).str()},
        {vko::Animatable::TYPE_ID, POSE, RecordBody().text("pose").u32(2).u32(0).u32(0).u32(0).u32(ARM_IK).u32(0).u32(0).str()},
    };
}

struct RigFile : ::testing::Test {
    // Declared before the database, so it is constructed first and destroyed last.
    vko::Vesko root;
    vko::ObjectDatabase database;

    void SetUp() override
    {
        vko::Archive in = file_archive(object_file(rig()), "rig.vesko");
        database.load_content(in);
    }
    // Turns the 1-based id into an index. The cast to a reference throws `std::bad_cast` when the
    // object has another type, so a wrong type fails the test instead of giving a null pointer.
    template <class T> T &get(Id id) { return dynamic_cast<T &>(*database.objects().at(id - 1)); }
};

TEST_F(RigFile, ReferencesLandInTheirFields)
{
    auto &chain = get<vko::IKChainTarget>(CHAIN);
    EXPECT_EQ(chain.nodes(), (std::vector<vko::Object3D *>{&get<vko::Object3D>(SHOULDER), &get<vko::Object3D>(ELBOW),
                                                         &get<vko::Object3D>(HAND)}));
    EXPECT_EQ(chain.target, &get<vko::Object3D>(GOAL));
    EXPECT_EQ(chain.plane_target, nullptr);
    EXPECT_EQ(chain.parameter, 77u);
    // One rotation for each of the three nodes, at identity as long as the chain has not been
    // solved; the frame -1 below marks the same state.
    EXPECT_EQ(chain.rotations().size(), 3u);
    EXPECT_EQ(chain.rotations()[2], vko::Matrix4::identity());
    EXPECT_EQ(chain.solved_frame(), -1);

    auto &ik = get<vko::IKChainRotationController>(ARM_IK);
    EXPECT_EQ(ik.bone, &get<vko::Object3D>(ELBOW));
    EXPECT_EQ(ik.chain_target, &chain);
    std::vector<vko::Animatable *> dependencies;
    ik.add_dependencies(dependencies);
    // The chain's goal is listed, and the list also holds a null entry: whoever walks the
    // dependencies has to expect null.
    EXPECT_EQ(dependencies, (std::vector<vko::Animatable *>{&get<vko::Object3D>(GOAL), nullptr}));

    // Without a roll channel the look-at aims without roll.
    auto &aim = get<vko::LookAtRotationController>(AIM);
    EXPECT_EQ(aim.roll, nullptr);
    EXPECT_EQ(aim.origin, &get<vko::Object3D>(HEAD));
    EXPECT_EQ(aim.target, &get<vko::Object3D>(GOAL));
    EXPECT_EQ(aim.start_time(), 0);
    auto &aim_up = get<vko::LookAtConstrRotationController>(AIM_UP);
    EXPECT_EQ(aim_up.options, 0x95u);
    EXPECT_EQ(aim_up.up_object, &get<vko::Object3D>(POLE));

    auto &head = get<vko::Object3D>(HEAD);
    EXPECT_EQ(head.slot_count(), 4u);
    // Bit n stands for slot n. Slots 0, 1 and 3 are filled and slot 2 is null, so the mask is 1 +
    // 2 + 8 = 11 although four slots exist.
    EXPECT_EQ(head.channel_mask(), 0b1011u);
    EXPECT_EQ(head.controller(0), &get<vko::Controller>(MIXED));
    EXPECT_EQ(head.controller(3), &get<vko::Controller>(AIM));
    // `add_dependencies` appends, so the entries of the IK channel have to go first.
    dependencies.clear();
    head.add_dependencies(dependencies);
    // The look-at in slot 3 refers to both the goal and the head, but the head does not list
    // itself. The composites in slots 0 and 1 add nothing.
    EXPECT_EQ(dependencies, std::vector<vko::Animatable *>{&get<vko::Object3D>(GOAL)});

    auto &pose = get<vko::Animatable>(POSE);
    EXPECT_EQ(pose.controller(0), &ik);
    EXPECT_EQ(pose.controller(1), nullptr);
    EXPECT_EQ(pose.channel_mask(), 1u);

    // The composites hand over to the channels they name.
    vko::Vector3 v;
    // Time 1 lies between the keys at 0 and 5, so the key at 0 is in force and its constant
    // channel gives (1, 2, 3).
    get<vko::CompositeVector3Controller>(MIXED).evaluate(1, v);
    EXPECT_EQ(v, vko::Vector3(1, 2, 3));
    // The 9 marks a component that must survive. At time 6 the key at 5 hands over to `xyz`, which
    // writes x = 1 and y = 2 but has no z channel and so leaves z alone.
    v = {0, 0, 9};
    get<vko::CompositeVector3Controller>(MIXED).evaluate(6, v);
    EXPECT_EQ(v, vko::Vector3(1, 2, 9));
    vko::GQuat q;
    // The key at 0 still holds at time 1; the Euler channel would only take over from 2.
    get<vko::CompositeRotationController>(SPIN).evaluate(1, q);
    EXPECT_EQ(q, vko::GQuat(0, 0, 1, 0));
}

// Compares the whole saved text with the hand-built one, so field order, ids and null references
// written as 0 must all match. Objects that no other record refers to, such as TRACK_B, are
// covered because the database's full list is saved.
TEST_F(RigFile, SavedAndReadAgainIsTheSameFile)
{
    std::vector<const vko::PersistentObject *> objects(database.objects().begin(), database.objects().end());
    const std::string saved = saved_object_file(objects);
    EXPECT_EQ(saved, object_file(rig()));
}

// The look-at records hold the target before the animated object: read
// back, the head turns its row 2 away from the goal, not the other way.
TEST_F(RigFile, LookAtRecordsNameTheTargetFirst)
{
    auto &head = get<vko::Object3D>(HEAD);
    auto &goal = get<vko::Object3D>(GOAL);
    // The head's own channels would move it: only its transform is updated.
    head.set_local_position({0, 0, 0});
    // With the head at the origin and the goal at (0, -5, 0), the direction away from the goal is
    // (0, 1, 0). Were target and origin exchanged on reading, row 2 would come out as (0, -1, 0).
    goal.set_local_position({0, -5, 0});
    head.update_world_transform();
    goal.update_animation();
    vko::Matrix4 m;
    get<vko::LookAtRotationController>(AIM).evaluate_matrix(0.0f, m);
    EXPECT_EQ(m.row(2), vko::Vector3(0, 1, 0));
    // Constrained with 0x95 (aim axis y, pointing away from the target, up
    // along the pole's y), so row 1 points from the goal to the head.
    goal.set_local_position({-5, 0, 0});
    goal.update_animation();
    get<vko::LookAtConstrRotationController>(AIM_UP).evaluate_matrix(0.0f, m);
    EXPECT_EQ(m.row(1), vko::Vector3(1, 0, 0));
    // Row 2 is perpendicular to both the aim direction and y: (1, 0, 0) × (0, 1, 0) = (0, 0, 1).
    EXPECT_EQ(m.row(2), vko::Vector3(0, 0, 1));

    // Comparing matrices alone cannot show what is written. This searches for the exact run of
    // name, null roll, goal and head, which ties the order in the file to the meaning checked
    // above.
    const std::string aim_record = RecordBody().text("aim").u32(0).u32(GOAL).u32(HEAD).str();
    const std::string saved = saved_object_file({database.objects().begin(), database.objects().end()});
    EXPECT_NE(saved.find(aim_record), std::string::npos);
}

// Aiming and solving channels are copied with what they aim at; keyed and
// composite channels are shared.
TEST_F(RigFile, CopiesTakeTheirChannelsAlong)
{
    vko::CloneManager clones;
    // The entries follow the order of the request: the head's is 0, the animatable's is 1. `set`
    // refers into `clones`, which must therefore outlive it.
    const auto &set = *clones.find_set(clones.clone({&get<vko::Object3D>(HEAD), &get<vko::Animatable>(POSE)}));
    auto &head = dynamic_cast<vko::Object3D &>(*set[0].object);
    // Stops here if the head was not copied, since the checks that follow would then compare the
    // original with itself.
    ASSERT_NE(&head, &get<vko::Object3D>(HEAD));
    EXPECT_EQ(head.controller(0), &get<vko::Controller>(MIXED));
    auto &aim = dynamic_cast<vko::LookAtRotationController &>(*head.controller(3));
    EXPECT_NE(&aim, &get<vko::LookAtRotationController>(AIM));
    // Inside the copied channel the reference to the head now leads to the head's copy, not back
    // to the original.
    EXPECT_EQ(aim.origin, &head);
    // The goal was not asked for, yet the copied look-at aims at another object of the same name:
    // it was copied because the channel refers to it.
    EXPECT_NE(aim.target, &get<vko::Object3D>(GOAL));
    EXPECT_EQ(aim.target->name().s(), "goal");
    EXPECT_EQ(head.channel_mask(), 0b1011u);

    // The animatable itself is shared; its IK channel's chain is not copied
    // because nothing copied refers to it.
    EXPECT_EQ(set[1].object, &get<vko::Animatable>(POSE));
    EXPECT_FALSE(set[1].owned);
}

// Short aiming and chain records name the object they broke at, and the
// file loads nothing.
TEST(AimingRecords, ShortRecordsNameTheirObject)
{
    vko::Vesko root;
    const std::string past_end = "Archive::checked_read() Attempt to read past end of archive 'rig.vesko'";
    // Each record ends before its type has read all its fields. The chain that claims 9 nodes
    // fails differently: 9 references of 4 bytes need 36 bytes and only 8 are left, so the count
    // is refused before a reference is read, and the message gives both numbers.
    struct Case {
        const char *what;
        ObjectRecord record;
        std::string message;
    } cases[] = {
        {"look-at without its animated object",
         {vko::LookAtRotationController::TYPE_ID, 1, RecordBody().text("aim").u32(0).u32(0).str()},
         past_end + " in the record of 'aim' (type id 22126dc0)"},
        {"constrained look-at with flags only",
         {vko::LookAtConstrRotationController::TYPE_ID, 1, RecordBody().text("aim_up").u32(0x95).str()},
         past_end + " in the record of 'aim_up' (type id 679d695b)"},
        {"IK channel without its chain",
         {vko::IKChainRotationController::TYPE_ID, 1, RecordBody().text("arm_ik").u32(0).str()},
         past_end + " in the record of 'arm_ik' (type id f6c1eef7)"},
        {"chain with more nodes than its record",
         {vko::IKChainTarget::TYPE_ID, 1, RecordBody().text("chain").u32(9).u32(0).u32(0).str()},
         "[ReferenceMap] 9 references do not fit in the 8 bytes left of 'rig.vesko' in the record of 'chain' (type "
         "id 3d756e0c)"},
        {"chain without its stored value",
         {vko::IKChainTarget::TYPE_ID, 1, RecordBody().text("chain").u32(0).u32(0).u32(0).str()},
         past_end + " in the record of 'chain' (type id 3d756e0c)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new database for each row, so the check for emptiness below speaks only of this
        // record: the object that broke must not stay behind half read.
        vko::ObjectDatabase database;
        EXPECT_EQ(message_of([&] {
                      vko::Archive in = file_archive(object_file({c.record}), "rig.vesko");
                      database.load_content(in);
                  }),
                  c.message);
        EXPECT_TRUE(database.objects().empty());
    }
}

// Slots run from 0 to 30. Setting slot 30 on an empty animatable makes 31 slots at once, with only
// bit 30 in the mask. Clearing it empties the mask but does not shrink the slots, and the refused
// slot 31 leaves the count as it was.
TEST(Animatable, SlotsGrowUpToThirtyOne)
{
    vko::Animatable animatable;
    vko::ConstFloatController channel;
    animatable.set_controller(30, &channel);
    EXPECT_EQ(animatable.slot_count(), 31u);
    EXPECT_EQ(animatable.channel_mask(), 1u << 30);
    animatable.set_controller(30, nullptr);
    EXPECT_EQ(animatable.slot_count(), 31u);
    EXPECT_EQ(animatable.channel_mask(), 0u);
    EXPECT_THROW(animatable.set_controller(31, &channel), vko::ErrorWithCStack);
    EXPECT_EQ(animatable.slot_count(), 31u);
}

} // namespace
