// Two-bone chains solved towards a target: poses against a float64 law of
// cosines, the limits where the chain is straight, folded or degenerate,
// the once-per-frame cache, and the errors of chains that cannot be asked.

#include "veskox/scene/ikchain.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/mathcheck.h"
#include "tests/support/referencetool.h"
#include "veskox/math/nice.h"
#include "veskox/persistent/clonemanager.h"
#include "veskox/scene/object3d.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>

namespace {

using namespace vko::testing;
using vko::Matrix4;
using vko::Vector3;

constexpr float PI = 3.1415927f;

float angle_between(const Vector3 &a, const Vector3 &b)
{
    return std::atan2(cross(a, b).length(), dot(a, b));
}

// root → middle → end along each parent's x axis, a target and a plane
// target; the first two nodes driven by IK channels of one chain.
struct Arm {
    vko::Object3D parent, root, middle, end, target, plane;
    vko::IKChainTarget chain;
    vko::IKChainRotationController root_ik, middle_ik;

    Arm(float l1, float l2, const Vector3 &o, const Vector3 &t, const Vector3 &p, const Matrix4 *parent_world = nullptr)
    {
        if (parent_world) {
            parent.set_local_matrix(*parent_world);
            parent.update_animation();
            root.link(&parent);
            Matrix4 inverse = *parent_world;
            inverse.invert();
            root.set_local_position(inverse.transform_point(o));
        } else {
            root.set_local_position(o);
        }
        middle.link(&root);
        middle.set_local_position({l1, 0, 0});
        end.link(&middle);
        end.set_local_position({l2, 0, 0});
        target.set_local_position(t);
        plane.set_local_position(p);
        for (vko::Object3D *o3 : {&root, &middle, &end, &target, &plane})
            o3->update_animation();

        chain.set_name(vko::idstring("arm"));
        chain.set_nodes({&root, &middle, &end});
        chain.target = &target;
        chain.plane_target = &plane;
        root_ik.bone = &root;
        root_ik.chain_target = &chain;
        middle_ik.bone = &middle;
        middle_ik.chain_target = &chain;
    }

    // One scene update with the chain's channels in the rotation slots.
    void pose()
    {
        root.set_controller(1, &root_ik);
        middle.set_controller(1, &middle_ik);
        for (vko::Object3D *o3 : {&root, &middle, &end})
            o3->update_animation();
    }
};

struct ReferenceChain {
    float l1, l2;
    Vector3 o, t, p;
    float shoulder, elbow;
    Vector3 middle, end;
};

std::vector<ReferenceChain> reference_chains(int count)
{
    std::vector<ReferenceChain> chains;
    std::istringstream lines(reference_tool_output("ik_reference.py", {std::to_string(count)}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        ReferenceChain c;
        in >> c.l1 >> c.l2 >> c.o.x >> c.o.y >> c.o.z >> c.t.x >> c.t.y >> c.t.z >> c.p.x >> c.p.y >> c.p.z >>
            c.shoulder >> c.elbow >> c.middle.x >> c.middle.y >> c.middle.z >> c.end.x >> c.end.y >> c.end.z;
        chains.push_back(c);
    }
    return chains;
}

// Reachable targets are reached with the law-of-cosines angles; targets
// out of reach get a straight chain pointing at them. Half the chains hang
// under a turned parent, whose rotation the solved local rotations undo.
TEST(IKChain, PosesAgreeWithTheLawOfCosines)
{
    const std::vector<ReferenceChain> chains = reference_chains(60);
    ASSERT_EQ(chains.size(), 60u);
    Matrix4 turned;
    turned.set_euler(0.7f, -0.4f, 2.1f);
    turned.set_translation({1, -2, 0.5f});
    float worst_position = 0, worst_angle = 0;
    for (size_t i = 0; i < chains.size(); ++i) {
        const ReferenceChain &c = chains[i];
        SCOPED_TRACE(::testing::Message() << "chain " << i);
        Arm arm(c.l1, c.l2, c.o, c.t, c.p, i % 4 >= 2 ? &turned : nullptr);
        arm.pose();
        ASSERT_EQ(arm.chain.lengths().size(), 2u);
        EXPECT_NEAR(arm.chain.lengths()[0], c.l1, 1e-5f);
        EXPECT_NEAR(arm.chain.total_length(), c.l1 + c.l2, 2e-5f);
        EXPECT_EQ(arm.chain.reference_rotation(0), Matrix4());
        const Vector3 o = arm.root.position();
        const Vector3 m = arm.middle.position();
        const Vector3 e = arm.end.position();
        EXPECT_ALL_NEAR(m, c.middle, 1e-4f);
        EXPECT_ALL_NEAR(e, c.end, 1e-4f);
        worst_position = std::max({worst_position, (m - c.middle).length(), (e - c.end).length()});
        const float shoulder = angle_between(m - o, c.t - o);
        const float elbow = angle_between(o - m, e - m);
        EXPECT_NEAR(shoulder, c.shoulder, 1e-4f);
        EXPECT_NEAR(elbow, c.elbow, 1e-4f);
        worst_angle = std::max({worst_angle, std::fabs(shoulder - c.shoulder), std::fabs(elbow - c.elbow)});
    }
    RecordProperty("worst_position", std::to_string(worst_position));
    RecordProperty("worst_angle", std::to_string(worst_angle));
}

TEST(IKChain, LimitsKeepTheSolutionDefined)
{
    struct Case {
        const char *what;
        float l1, l2;
        Vector3 t;
        Vector3 end; // where the end lands; the root is at the origin
    } cases[] = {
        // dist ≥ l1 + l2: straight at the target.
        {"out of reach", 1, 1, {0, 5, 0}, {0, 2, 0}},
        {"exactly at full reach", 1, 2, {3, 0, 0}, {3, 0, 0}},
        // dist ≤ l1 - l2 also gives a cosine of at least 1: straight.
        {"too close, long first bone", 2, 0.5f, {0, 0, 1}, {0, 0, 2.5f}},
        // dist < l2 - l1: the cosine is below -1 and the second bone folds
        // back along the first.
        {"too close, long second bone", 0.5f, 2, {0, 1, 0}, {0, -1.5f, 0}},
        // A zero first bone: the distance product is 0, shoulder 0, elbow
        // 2π, and the second bone turns half a turn about the bend axis.
        {"zero first bone", 0, 1.5f, {0, 3, 0}, {0, -1.5f, 0}},
        {"zero second bone", 1.5f, 0, {0, 1, 0}, {0, 1.5f, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Arm arm(c.l1, c.l2, {0, 0, 0}, c.t, {9, 9, 9});
        arm.pose();
        EXPECT_TRUE(vko::every_entry_nice(arm.chain.rotations()[0]));
        EXPECT_TRUE(vko::every_entry_nice(arm.chain.rotations()[1]));
        EXPECT_ALL_NEAR(arm.end.position(), c.end, 2e-5f);
    }

    // The target on the root: no direction and no bend axis, so both
    // rotations stay the identity and the chain keeps its rest pose.
    Arm arm(1, 1, {1, 2, 3}, {1, 2, 3}, {4, 4, 4});
    arm.pose();
    EXPECT_ALL_NEAR(arm.chain.rotations()[0], Matrix4(), 1e-6f);
    EXPECT_ALL_NEAR(arm.chain.rotations()[1], Matrix4(), 1e-6f);
    EXPECT_ALL_NEAR(arm.end.position(), Vector3(3, 2, 3), 1e-6f);
}

// The chain measures itself on the first solve and solves once per frame:
// moving the target shows at the next frame, moving a bone never re-measures.
TEST(IKChain, SolvesOncePerFrameAndMeasuresOnce)
{
    vko::TimerManager &clocks = *vko::TimerManager::instance();
    Arm arm(1, 1, {0, 0, 0}, {0, 1, 0}, {5, 0, 0});
    EXPECT_EQ(arm.chain.solved_frame(), -1);
    EXPECT_TRUE(arm.chain.lengths().empty());
    arm.pose();
    EXPECT_EQ(arm.chain.solved_frame(), static_cast<int32_t>(clocks.frame_counter()));
    const Matrix4 first = arm.chain.rotation_for(&arm.root);

    arm.target.set_local_position({0, 1.5f, 0});
    arm.target.update_animation();
    arm.middle.set_local_position({1.5f, 0, 0});
    EXPECT_EQ(arm.chain.rotation_for(&arm.root), first);

    clocks.update();
    const Matrix4 second = arm.chain.rotation_for(&arm.root);
    EXPECT_NE(second, first);
    EXPECT_EQ(arm.chain.solved_frame(), static_cast<int32_t>(clocks.frame_counter()));
    EXPECT_EQ(arm.chain.lengths(), (std::vector<float>{1, 1}));

    // The channels answer the same matrices as quaternions.
    vko::GQuat q;
    arm.middle_ik.evaluate(0.0f, q);
    EXPECT_ALL_NEAR(vko::rotation_matrix(q), arm.chain.rotation_for(&arm.middle), 1e-6f);
    Matrix4 m;
    arm.middle_ik.evaluate_matrix(0.0f, m);
    EXPECT_ALL_NEAR(m, arm.chain.rotation_for(&arm.middle), 1e-6f);
    // The end keeps the rotation it had.
    EXPECT_EQ(arm.chain.rotation_for(&arm.end), Matrix4());

    // A copy keeps what was measured and solved.
    std::unique_ptr<vko::PersistentObject> copy(arm.chain.clone());
    auto &chain_copy = dynamic_cast<vko::IKChainTarget &>(*copy);
    EXPECT_EQ(chain_copy.lengths(), arm.chain.lengths());
    EXPECT_EQ(chain_copy.rotations(), arm.chain.rotations());
    EXPECT_EQ(chain_copy.solved_frame(), arm.chain.solved_frame());

    // Without a chain the channel leaves its output alone.
    vko::IKChainRotationController loose;
    q = {0.5f, 0.5f, 0.5f, 0.5f};
    loose.evaluate(0.0f, q);
    EXPECT_EQ(q, vko::GQuat(0.5f, 0.5f, 0.5f, 0.5f));
}

// Cloned with the arm, the channels and the chain they share point at the
// copies: the chain's bones, target and plane target alike.
TEST(IKChain, CopiesOfAnArmReferToEachOther)
{
    Arm arm(3, 2, {0, 0, 0}, {4, 1, 0}, {0, 0, 1});
    arm.pose();
    vko::CloneManager clones;
    const auto &set = *clones.find_set(clones.clone({&arm.root}));
    auto &root = dynamic_cast<vko::Object3D &>(*set[0].object);
    ASSERT_NE(&root, &arm.root);
    auto *root_ik = dynamic_cast<vko::IKChainRotationController *>(root.controller(1));
    ASSERT_NE(root_ik, nullptr);
    EXPECT_NE(root_ik, &arm.root_ik);
    EXPECT_EQ(root_ik->bone, &root);
    const vko::IKChainTarget *chain = root_ik->chain_target;
    ASSERT_NE(chain, nullptr);
    EXPECT_NE(chain, &arm.chain);
    ASSERT_EQ(chain->nodes().size(), 3u);
    EXPECT_EQ(chain->nodes()[0], &root);
    EXPECT_EQ(chain->nodes()[1]->parent(), &root);
    EXPECT_EQ(chain->nodes()[2]->parent(), chain->nodes()[1]);
    const vko::Object3D *originals[] = {&arm.root, &arm.middle, &arm.end, &arm.target, &arm.plane};
    for (const vko::Object3D *copy : {chain->nodes()[1], chain->nodes()[2], chain->target, chain->plane_target}) {
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::find(std::begin(originals), std::end(originals), copy), std::end(originals));
    }
    auto *middle_ik = dynamic_cast<vko::IKChainRotationController *>(chain->nodes()[1]->controller(1));
    ASSERT_NE(middle_ik, nullptr);
    EXPECT_EQ(middle_ik->bone, chain->nodes()[1]);
    EXPECT_EQ(middle_ik->chain_target, chain);
}

// A solve brings the target (with its ancestors) up to date first, unless
// the root hangs under a parent that is not newer than the target: then the
// target is taken as it stands.
TEST(IKChain, BringsItsTargetUpToDateUnlessTheRootsParentIsNotNewer)
{
    vko::TimerManager &clocks = *vko::TimerManager::instance();
    Matrix4 lifted;
    lifted.set_translation({0, 0, 2});
    const struct {
        const char *what;
        bool root_has_parent;
        bool parent_newer;
        bool target_updated;
    } cases[] = {
        {"root without parent", false, false, true},
        {"parent as old as the target", true, false, false},
        {"parent newer than the target", true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Arm arm(1, 1, {0, 0, 2}, {0, 1, 2}, {5, 0, 2}, c.root_has_parent ? &lifted : nullptr);
        vko::Object3D holder;
        arm.target.link(&holder);
        holder.update_animation();
        arm.target.update_animation();
        for (int i = 0; c.parent_newer && i < 2; ++i) {
            arm.parent.set_local_matrix(lifted);
            arm.parent.update_animation();
        }
        ASSERT_EQ(arm.parent.transform_version() > arm.target.transform_version(), c.parent_newer);
        holder.set_local_position({0, 0.5f, 0});
        clocks.update();
        arm.chain.rotation_for(&arm.root);
        EXPECT_EQ(!holder.dirty() && !arm.target.dirty(), c.target_updated);
        EXPECT_EQ(arm.target.position(), c.target_updated ? Vector3(0, 1.5f, 2) : Vector3(0, 1, 2));
    }
}

// A rest pose whose bones do not lie along their parents' x axes is measured
// into reference rotations; the solved pose still reaches the target.
TEST(IKChain, BentRestPoseIsMeasured)
{
    Arm arm(1, 1, {0, 0, 0}, {0.5f, 1.2f, 0.3f}, {3, -1, 2});
    arm.middle.set_local_position({0.8f, 0.6f, 0});
    vko::Matrix4 bend;
    bend.set_euler(0, 0, 0.4f);
    bend.set_translation({0, 0.9f, 0.2f});
    arm.end.set_local_matrix(bend);
    for (vko::Object3D *o : {&arm.middle, &arm.end})
        o->update_animation();
    arm.pose();
    EXPECT_NE(arm.chain.reference_rotation(0), Matrix4());
    EXPECT_NEAR(arm.chain.lengths()[0], 1.0f, 1e-6f);
    EXPECT_NEAR(arm.chain.lengths()[1], std::sqrt(0.81f + 0.04f), 1e-6f);
    EXPECT_ALL_NEAR(arm.end.position(), arm.target.position(), 1e-4f);
}

TEST(IKChain, ChainsThatCannotAnswerRaise)
{
    {
        Arm arm(1, 1, {0, 0, 0}, {0, 1, 0}, {5, 0, 0});
        vko::Object3D stranger;
        stranger.set_name(vko::idstring("stranger"));
        ChannelCapture err(vko::ERR);
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { arm.chain.rotation_for(&stranger); }),
                  "Bone not found in ik chain.");
        EXPECT_EQ(err.text(), "Bone stranger not found in ik chain.\n");
    }
    struct Case {
        const char *what;
        void (*damage)(Arm &);
        std::string message;
    } cases[] = {
        {"no plane target", [](Arm &arm) { arm.chain.plane_target = nullptr; },
         "IK solver plane without plane target has not been implemented yet."},
        {"fewer rotations than nodes", [](Arm &arm) { arm.chain.rotations().pop_back(); },
         "engine/veskox/veskox/Controller:1308 _nodes.size() == _rotations.size() Number of ik bones and rotations "
         "must be equal!"},
        {"two nodes", [](Arm &arm) { arm.chain.set_nodes({&arm.root, &arm.middle}); },
         "IK chain 'arm' has 2 bones; solving needs three."},
        {"a node that is none", [](Arm &arm) { arm.chain.set_nodes({&arm.root, nullptr, &arm.end}); },
         "IK chain 'arm' misses its target or one of its bones."},
        {"no target", [](Arm &arm) { arm.chain.target = nullptr; },
         "IK chain 'arm' misses its target or one of its bones."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Arm arm(1, 1, {0, 0, 0}, {0, 1, 0}, {5, 0, 0});
        c.damage(arm);
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { arm.chain.rotation_for(&arm.root); }), c.message);
    }
}

} // namespace
