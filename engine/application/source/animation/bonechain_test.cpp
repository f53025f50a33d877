/*
 * Checks the chain from two sides: its matrix arithmetic against KDL's forward kinematics on
 * random transforms, and its choice of links, mode changes and pose records on a small named
 * model. Each test builds a unit, makes a chain from one of its objects and steps it from LOCAL to
 * WORLD and back, since world matrices can be read only in one mode and local ones only in the
 * other. KDL multiplies the opposite way round, so expected values pass through the two converters
 * below. A fixture is built anew for each test, so changes to its unit or pose do not carry over.
 */
#include "animation/bonechain.h"

#include "tests/support/errortext.h"
#include "tests/support/mathcheck.h"
#include "tests/support/posedunit.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/frames.hpp>

#include <random>
#include <string>
#include <vector>

namespace {

using animation::BoneChain;
using animation::BonePose;
using vko::GQuat;
using vko::Matrix4;
using vko::Vector3;
using vko::testing::PosedUnit;

// Our row-vector matrix (rows 0 to 2 the axes, row 3 the position) as a
// frame of KDL's column-vector convention, and back.
KDL::Frame frame_of(const Matrix4 &m)
{
    // KDL's constructor takes the nine numbers row by row, so handing it m[column][row] transposes
    // the rotation; our x axis, row 0, becomes KDL's first column.
    return KDL::Frame(KDL::Rotation(m.m[0][0], m.m[1][0], m.m[2][0], m.m[0][1], m.m[1][1], m.m[2][1], m.m[0][2],
                                    m.m[1][2], m.m[2][2]),
                      KDL::Vector(m.m[3][0], m.m[3][1], m.m[3][2]));
}

Matrix4 matrix_of(const KDL::Frame &f)
{
    Matrix4 m;
    // Swapped indices undo the transpose of frame_of; without the swap every rotation would come
    // back as its inverse.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m.m[r][c] = float(f.M(c, r));
    m.set_translation({float(f.p.x()), float(f.p.y()), float(f.p.z())});
    return m;
}

struct Random {
    // The constant seed repeats the same draws in every run, and each test's new fixture starts
    // the sequence again.
    std::mt19937 engine{20261219};
    float uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(engine); }
    GQuat rotation()
    {
        // The z component is at least 0.1, so the axis can never be the zero vector, which has no
        // direction.
        return vko::testing::axis_angle({uniform(-1, 1), uniform(-1, 1), uniform(0.1f, 1)}, uniform(-3, 3));
    }
    Vector3 position() { return {uniform(-10, 10), uniform(-10, 10), uniform(-10, 10)}; }
    Matrix4 transform() { return vko::testing::transform(rotation(), position()); }
};

// Six frames, each offset by at most 10 per axis (17.3 in length), reach about 104 units from the
// origin. Floats step by about 7.6e-6 there, so this allows some 13 steps of rounding.
constexpr float TOLERANCE = 1e-4f;
constexpr int LINKS = 5;

// Five animated links l0 to l4 of the unit's model under a base object
// that is not, each at a random local transform, and a pose of other
// random local transforms for them.
struct FiveLinks : ::testing::Test {
    FiveLinks()
    {
        vko::Object3D *parent = &unit.add("base", nullptr, random.transform(), false);
        for (int i = 0; i < LINKS; ++i)
            parent = &unit.add(("l" + std::to_string(i)).c_str(), parent, random.transform());
        // Drawn separately from the objects' own transforms, so a chain that ignored the pose and
        // kept the objects' matrices would fail the comparisons.
        for (BonePose &record : pose)
            record = {random.position(), random.rotation(), 1, 1};
    }
    // The frames of the base and the pose's links, in KDL's terms.
    KDL::Chain kdl_chain() const
    {
        KDL::Chain chain;
        // The pose has no record for the base, yet the links hang below it, so its world matrix
        // has to come first in the product.
        chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), frame_of(unit.object("base").world_matrix())));
        for (const BonePose &record : pose)
            chain.addSegment(
                KDL::Segment(KDL::Joint(KDL::Joint::None), frame_of(vko::testing::transform(record.rotation,
                                                                                             record.position))));
        return chain;
    }
    // The world frame of link i as KDL's forward kinematics has it.
    static Matrix4 kdl_world(const KDL::Chain &chain, int link)
    {
        KDL::ChainFkSolverPos_recursive solver(chain);
        // Segments with a fixed joint add no degree of freedom, so this array is empty; the solver
        // still wants one of matching size.
        KDL::JntArray joints(chain.getNrOfJoints());
        KDL::Frame frame;
        EXPECT_GE(solver.JntToCart(joints, frame, link + 2), 0); // the base segment, then links 0 to link
        return matrix_of(frame);
    }

    Random random;
    PosedUnit unit;
    // The bones are listed from the top link down, so bone i, pose[i] and link i of the chain all
    // mean the same object, which the tests index by.
    std::unique_ptr<animation::AnimatableSet> set = vko::testing::animatable_set(
        R"(<animatable_set name="arm5"><bone name="l0"/><bone name="l1"/><bone name="l2"/><bone name="l3"/>
           <bone name="l4"/></animatable_set>)");
    // Member initialisers run before the constructor's body, so the five records exist by the time
    // it fills them.
    std::vector<BonePose> pose = std::vector<BonePose>(LINKS);
};

TEST_F(FiveLinks, WorldMatricesAreKdlsForwardKinematicsOfThePose)
{
    BoneChain chain(&unit, &unit.object("l4"), *set);
    // ASSERT ends the test on a wrong count, as the loop below indexes all five links.
    ASSERT_EQ(chain.num_links(), size_t(LINKS));
    chain.load_pose(pose);
    chain.to_world();
    const KDL::Chain expected = kdl_chain();
    for (int i = 0; i < LINKS; ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        EXPECT_ALL_NEAR(chain.world(size_t(i)), kdl_world(expected, i), TOLERANCE);
    }
}

TEST_F(FiveLinks, ToLocalAfterToWorldGivesTheLocalsBack)
{
    BoneChain chain(&unit, &unit.object("l4"), *set);
    chain.load_pose(pose);
    chain.to_world();
    chain.to_local();
    for (int i = 0; i < LINKS; ++i) {
        SCOPED_TRACE("link " + std::to_string(i));
        const BonePose &record = pose[size_t(i)];
        EXPECT_ALL_NEAR(chain.local(size_t(i)), vko::testing::transform(record.rotation, record.position),
                        TOLERANCE);
    }
}

// For offsets without rotation: with the parent at x = 10, a link moved to 25 gets local 15, and
// its child, still at 30, gets local 5. The grandchild's local stays as it was, because neither
// its own nor its parent's world matrix changed.
TEST_F(FiveLinks, AMovedLinkLeavesItsDescendantsWhereTheyWereWithCompensatingLocals)
{
    BoneChain chain(&unit, &unit.object("l4"), *set);
    chain.load_pose(pose);
    chain.to_world();
    std::vector<Matrix4> before;
    for (int i = 0; i < LINKS; ++i)
        before.push_back(chain.world(size_t(i)));
    const Matrix4 moved = random.transform();
    chain.world(2) = moved;
    chain.to_local();
    const KDL::Frame kdl_moved = frame_of(moved);
    // Inverse parent times child is KDL's order; in our row-vector convention the same product is
    // child times inverse parent.
    EXPECT_ALL_NEAR(chain.local(2), matrix_of(frame_of(before[1]).Inverse() * kdl_moved), TOLERANCE);
    EXPECT_ALL_NEAR(chain.local(3), matrix_of(kdl_moved.Inverse() * frame_of(before[3])), TOLERANCE);
    // Recomputing from the new locals shows that they alone reproduce both the move and the
    // unmoved links.
    chain.to_world();
    EXPECT_ALL_NEAR(chain.world(2), moved, TOLERANCE);
    for (int i : {0, 1, 3, 4}) {
        SCOPED_TRACE("link " + std::to_string(i));
        EXPECT_ALL_NEAR(chain.world(size_t(i)), before[size_t(i)], TOLERANCE);
    }
}

// A base outside the unit's model above root, hips, spine, arm and hand of
// the model, and an object "elsewhere" of the same name as the spine.
struct ChainShapes : ::testing::Test {
    ChainShapes()
    {
        vko::Object3D *parent = &unit.add("base", nullptr, Matrix4(), false);
        for (const char *name : {"root", "hips", "spine", "arm", "hand"})
            parent = &unit.add(name, parent, Matrix4());
        unit.add("elsewhere", nullptr, Matrix4(), false);
    }
    std::vector<std::string> link_names(const BoneChain &chain) const
    {
        std::vector<std::string> names;
        for (size_t i = 0; i < chain.num_links(); ++i)
            names.push_back(chain.link(i).object->name().s());
        return names;
    }

    PosedUnit unit;
    // No object is called foot, so bone 5 stays off every chain.
    std::unique_ptr<animation::AnimatableSet> human = vko::testing::animatable_set(
        R"(<animatable_set name="human"><bone name="root"/><bone name="hips"/><bone name="spine"/><bone name="arm"/>
           <bone name="hand"/><bone name="foot"/></animatable_set>)");
    std::unique_ptr<animation::AnimatableSet> strangers =
        vko::testing::animatable_set(R"(<animatable_set name="strangers"><bone name="tail"/></animatable_set>)");
};

TEST_F(ChainShapes, TheChainRunsUpToWhereTheUnitsModelEnds)
{
    struct Case {
        const char *name;
        bool with_unit;
        const char *end; // none for no end object
        bool spine_elsewhere;
        bool strangers;
        std::vector<std::string> links;
        // One link with a bone in the set is enough: the first case is animated although base has
        // none, while the strangers case has five links and not one bone.
        bool animated;
    } cases[] = {
        {"without a unit, to the topmost ancestor", false, "hand", false, false,
         {"base", "root", "hips", "spine", "arm", "hand"}, true},
        {"with a unit, below the first object of no model", true, "hand", false, false,
         {"root", "hips", "spine", "arm", "hand"}, true},
        {"with a unit whose model has another object of the name", true, "hand", true, false, {"arm", "hand"}, true},
        {"from a middle object", true, "spine", false, false, {"root", "hips", "spine"}, true},
        {"no end object", true, nullptr, false, false, {}, false},
        {"names the set lacks", true, "hand", false, true, {"root", "hips", "spine", "arm", "hand"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one unit, so the entry is set again for each; otherwise the third case's
        // substitute would cut short the chains after it.
        unit.file_under("spine", c.spine_elsewhere ? &unit.object("elsewhere") : &unit.object("spine"));
        const animation::AnimatableSet &set = c.strangers ? *strangers : *human;
        const BoneChain chain(c.with_unit ? &unit : nullptr, c.end ? &unit.object(c.end) : nullptr, set);
        EXPECT_EQ(link_names(chain), c.links);
        EXPECT_EQ(chain.animated(), c.animated);
        EXPECT_EQ(chain.mode(), BoneChain::LOCAL);
        for (size_t bone = 0; bone < set.num_bones(); ++bone) {
            const int32_t link = chain.link_index(int32_t(bone));
            SCOPED_TRACE(set.bone_name(int32_t(bone)).s());
            if (link == -1)
                continue;
            // The two mappings must be inverse: bone to link by link_index, link to bone by
            // animatable_index.
            EXPECT_EQ(chain.link(size_t(link)).object->name(), set.bone_name(int32_t(bone)));
            EXPECT_EQ(chain.link(size_t(link)).animatable_index, int32_t(bone));
        }
        EXPECT_EQ(chain.link_index(5), -1) << "foot is on no chain";
        EXPECT_EQ(chain.link_index(-1), -1);
        // An index beyond the set's bones gives -1 as well; for the one-bone set of the last case
        // that already holds for 5.
        EXPECT_EQ(chain.link_index(99), -1);
    }
}

TEST_F(ChainShapes, ThePoseAndTheModesDecideWhatIsCurrent)
{
    // This offset differs from the spine's record, which is at (2, 0, 0), so the check on link 2
    // can tell the object's matrix from the pose's.
    unit.object("spine").set_local_matrix(vko::testing::transform({}, {0, 0, 30}));
    unit.update();
    std::vector<BonePose> pose(human->num_bones());
    for (size_t i = 0; i < pose.size(); ++i)
        pose[i] = {{float(i), 0, 0}, vko::testing::axis_angle({0, 0, 1}, 0.1f * float(i)), 1, 1};
    pose[2].valid = 0; // the spine's record
    BoneChain chain(&unit, &unit.object("hand"), *human);
    chain.load_pose(pose);
    EXPECT_ALL_NEAR(chain.local(2), vko::testing::transform({}, {0, 0, 30}), 1e-6f) << "an invalid record";
    EXPECT_ALL_NEAR(chain.local(3), vko::testing::transform(pose[3].rotation, pose[3].position), 1e-6f);

    // The world matrices do not hold the loaded pose yet, so a conversion here would overwrite it.
    chain.to_local();
    EXPECT_ALL_NEAR(chain.local(3), vko::testing::transform(pose[3].rotation, pose[3].position), 1e-6f)
        << "to_local in LOCAL does nothing";
    // The text is compared whole, prefix and condition included, so rewording the message fails
    // the test.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { chain.world(0); }),
              "engine/application/source/animation/ik:85 _mode == WORLD Cannot get world when in local mode.");

    chain.to_world();
    const Matrix4 marked = vko::testing::transform({}, {7, 7, 7});
    // The mark exists only in the world matrix; a second computation from the locals would
    // overwrite it, hence the exact comparison below.
    chain.world(1) = marked;
    chain.to_world();
    EXPECT_EQ(chain.world(1), marked) << "to_world twice computes once";
    EXPECT_EQ(chain.mode(), BoneChain::WORLD);
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { chain.local(0); }),
              "engine/application/source/animation/ik:91 _mode == LOCAL Cannot get local when in world mode.");
}

TEST_F(ChainShapes, AWrittenLinkIsItsLocalTransformInItsBonesRecord)
{
    std::vector<BonePose> pose(human->num_bones());
    BoneChain chain(&unit, &unit.object("hand"), *human);
    chain.to_world();
    // The links above have default transforms and no pose was loaded, so link 4's local transform
    // should equal the world transform given here.
    chain.world(4) = vko::testing::transform(vko::testing::axis_angle({1, 0, 0}, 0.5f), {1, 2, 3});
    chain.to_local();
    chain.write_to_pose(4, pose);
    EXPECT_EQ(pose[4].valid, 1);
    EXPECT_ALL_NEAR(pose[4].position, Vector3(1, 2, 3), 1e-5f);
    // A quaternion and its negative are the same rotation, so the dot product may be 1 or -1.
    EXPECT_NEAR(std::fabs(pose[4].rotation.dot(vko::testing::axis_angle({1, 0, 0}, 0.5f))), 1.0f, 1e-6f);
    EXPECT_EQ(pose[3].valid, 0) << "only the written link's record";
}

} // namespace
