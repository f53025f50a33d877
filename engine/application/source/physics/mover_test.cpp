/*
 * Checks how unit file elements become mover descriptions and how the base mover keeps its state.
 * The first test parses a small unit file and compares each description, and a mover sized from
 * it, with a table. The others share a fixture of two crawlers without a mesh, which serve as
 * concrete movers for the common code: start values, teleport, state copying, the process-wide
 * instance list and acceleration over physics steps. The first crawler has already been pushed
 * before each of those tests starts, while the second is untouched, so a copied field can be told
 * from a kept one.
 */
#include "physics/mover.h"

#include "physics/defaultphysxmover.h"
#include "physics/meshcrawlermover.h"
#include "physics/physicsscene.h"
#include "tests/support/channelcapture.h"
#include "tests/support/physicsworld.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vko::DefaultPhysXMoverData;
using vko::MeshCrawlerMover;
using vko::MeshCrawlerMoverData;
using vko::Mover;
using vko::MoverData;
using vko::Vector3;

// The descriptions a unit file's "mover" elements give, one element per
// case, read in file order.
TEST(MoverData, EachMoverElementGivesItsDescription)
{
    const char *file = R"(<unit>
        <mover name="plain"/>
        <mover name="old" type="havok" size="60 0 180"/>
        <mover name="jetpack" type="jet"/>
        <mover name="ball" type="physics" size="100 0 80" mass="x" high_quality="True"/>
        <mover name="two" size="40 50" high_quality="true" push_force="0.5" max_floor_angle="45"
               max_hard_floor_angle="70" floor_timer_limit="2" damping="0.3" damp_standing="10"
               restitution="0.25" uphill_cost="3"/>
        <mover name="crawler" type="mesh" size="60 0 180" mass="12"/>
    </unit>)";
    vko::Node root;
    vko::Node::parse(root, file);
    // Must be in place before the elements are read, since the unknown type is reported during
    // that loop.
    vko::testing::ChannelCapture errors(vko::ERR);
    std::vector<std::unique_ptr<MoverData>> read;
    // The "jet" element gives null and is skipped, so six elements leave five descriptions and the
    // later ones move up by one index.
    for (const vko::Node &child : root.children())
        if (std::unique_ptr<MoverData> data = vko::create_mover_data(child))
            read.push_back(std::move(data));
    EXPECT_EQ(errors.text(), "[Mover] Unknown mover type jet\n");

    struct Case {
        const char *name;
        bool physics;
        Vector3 size;
        float mass, radius, height, offset;
        bool high_quality;
    };
    // For "ball", the mass "x" does not parse and becomes 0, "True" does not switch high_quality
    // on as "true" does, and the height 80 - 100 is clamped to 0. For "two", the size gives only
    // two numbers, so z keeps its default 100: radius 20, straight part 100 - 40 = 60, offset 50.
    const Case cases[] = {
        {"plain", true, {100, 100, 100}, 80, 50, 0, 50, false},
        {"old", true, {60, 0, 180}, 80, 30, 120, 90, false},
        {"ball", true, {100, 0, 80}, 0, 50, 0, 50, false},
        {"two", true, {40, 50, 100}, 80, 20, 60, 50, true},
        {"crawler", false, {60, 0, 180}, 12, 30, 120, 0, false},
    };
    // An assertion that stops the test, because the loop and the lookups after it index both lists
    // by this count.
    ASSERT_EQ(read.size(), std::size(cases));
    for (size_t i = 0; i < read.size(); ++i) {
        const Case &c = cases[i];
        const MoverData &data = *read[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(data.name, vko::idstring(c.name));
        const auto *physics = dynamic_cast<const DefaultPhysXMoverData *>(&data);
        EXPECT_EQ(physics != nullptr, c.physics);
        EXPECT_EQ(dynamic_cast<const MeshCrawlerMoverData *>(&data) != nullptr, !c.physics);
        EXPECT_EQ(data.size, c.size);
        EXPECT_FLOAT_EQ(data.mass, c.mass);
        EXPECT_FLOAT_EQ(data.mover_offset(), c.offset);
        MeshCrawlerMover sized(nullptr, data, {}); // the base's rule of size, whatever the kind
        EXPECT_FLOAT_EQ(sized.radius(), c.radius);
        EXPECT_FLOAT_EQ(sized.height(), c.height);
        if (physics != nullptr) {
            EXPECT_EQ(physics->high_quality, c.high_quality);
            // The temporary pointer lives until the end of the full expression, so the mover still
            // exists while its type is checked.
            EXPECT_NE(dynamic_cast<vko::DefaultPhysXMover *>(physics->create_mover(nullptr, {}).get()), nullptr);
        }
    }
    // Index 3 is "two" because "jetpack" left no entry. The static casts need both descriptions to
    // be of the capsule kind, which the loop above checks.
    const auto &two = static_cast<const DefaultPhysXMoverData &>(*read[3]);
    const auto &plain = static_cast<const DefaultPhysXMoverData &>(*read[0]);
    // The values read differ from each other and from the defaults, so an attribute stored in the
    // wrong field, or not read at all, shows up.
    const struct {
        const char *attribute;
        float DefaultPhysXMoverData::*field;
        float read, by_default;
    } attributes[] = {
        {"push_force", &DefaultPhysXMoverData::push_force, 0.5f, 0.25f},
        {"max_floor_angle", &DefaultPhysXMoverData::max_floor_angle, 45, 60},
        {"max_hard_floor_angle", &DefaultPhysXMoverData::max_hard_floor_angle, 70, 60},
        {"floor_timer_limit", &DefaultPhysXMoverData::floor_timer_limit, 2, 1},
        {"damping", &DefaultPhysXMoverData::damping, 0.3f, 0.1f},
        {"damp_standing", &DefaultPhysXMoverData::damp_standing, 10, 15},
        {"restitution", &DefaultPhysXMoverData::restitution, 0.25f, 0.5f},
        {"uphill_cost", &DefaultPhysXMoverData::uphill_cost, 3, 1},
    };
    for (const auto &a : attributes) {
        SCOPED_TRACE(a.attribute);
        EXPECT_FLOAT_EQ(two.*a.field, a.read);
        EXPECT_FLOAT_EQ(plain.*a.field, a.by_default);
    }
}

// Two movers of one description; the first one moved and pushed about.
struct TwoMovers : ::testing::Test {
    // The second mover is created last, so it stands ahead of the first in the instance list.
    MeshCrawlerMoverData data;
    std::unique_ptr<Mover> first, second;

    void SetUp() override
    {
        data.size = {60, 0, 180};
        data.mass = 70;
        first = data.create_mover(nullptr, {1, 2, 3});
        second = data.create_mover(nullptr, {-5, -5, -5});
        first->set_velocity({10, 0, 0});
        first->set_gravity({0, 0, -500});
        // This moves the integration position only; the current position stays at the start until
        // an update or a teleport.
        first->integrate(0.5f);
    }
};

TEST_F(TwoMovers, StartTeleportAndCopyStateMoveTheRightFields)
{
    EXPECT_EQ(second->position(), (Vector3{-5, -5, -5}));
    EXPECT_EQ(second->sampled_position(), second->position());
    EXPECT_EQ(second->gravity(), (Vector3{0, 0, Mover::GRAVITY}));
    EXPECT_EQ(second->rotation(), vko::GQuat::identity());
    EXPECT_FLOAT_EQ(second->sample_time(), 1.0f);
    // Half a second at 10 cm/s adds the full 5, so the position takes the undamped velocity;
    // gravity adds -500 * 0.5² / 2 = -62.5.
    EXPECT_EQ(first->integration_position(), (Vector3{1 + 5, 2, 3 - 500 * 0.125f}));

    first->teleport({7, 8, 9});
    for (const Vector3 &p : {first->position(), first->sampled_position(), first->integration_position()})
        EXPECT_EQ(p, (Vector3{7, 8, 9}));
    // This is about 0.0055, far above the tolerance of 1e-6, so a teleport that cleared the
    // velocity would be caught.
    const float damped = 10 * std::exp(-15 * 0.5f); // the crawler damps its velocity as it integrates
    EXPECT_NEAR(first->velocity().x, damped, 1e-6f) << "a teleport keeps the velocity";

    // Without this both movers would still hold the starting identity, and a copied rotation would
    // look the same as a kept one.
    second->update(0.0f, {}, vko::GQuat{0, 0, 1, 0}); // a rotation of its own
    const vko::GQuat second_rotation = second->rotation();
    second->copy_state(*first);
    EXPECT_EQ(second->position(), first->position());
    EXPECT_EQ(second->integration_position(), first->integration_position());
    EXPECT_EQ(second->sampled_position(), first->sampled_position());
    EXPECT_EQ(second->velocity(), first->velocity());
    EXPECT_EQ(second->gravity(), first->gravity());
    EXPECT_EQ(second->rotation(), second_rotation) << "not the rotation";
    EXPECT_FLOAT_EQ(second->mass(), 70.0f);
}

// Every live mover is listed; one dying in the middle leaves the others.
TEST_F(TwoMovers, TheInstanceListHoldsTheLiveMovers)
{
    // Counts are compared with this one, which already includes the fixture's two movers.
    const size_t before = Mover::instance_count();
    auto third = data.create_mover(nullptr, {});
    EXPECT_EQ(Mover::instance_count(), before + 1);
    Mover::restart();
    EXPECT_EQ(Mover::next_instance(), third.get()) << "a new mover joins at the head";
    second.reset(); // the middle one of three
    EXPECT_EQ(Mover::instance_count(), before);
    std::vector<Mover *> walked;
    Mover::restart();
    // The walk ends with null. It would have given third, second, first; with the second gone its
    // neighbours must be linked to each other.
    while (Mover *each = Mover::next_instance())
        walked.push_back(each);
    EXPECT_EQ(walked, (std::vector<Mover *>{third.get(), first.get()}));
    // Puts the cursor back on the head, which is the mover about to be destroyed. Destroying it
    // must advance the cursor, or the next call would return a dead mover.
    Mover::restart();
    third.reset(); // the walk's cursor stood on it and moves on
    EXPECT_EQ(Mover::next_instance(), first.get());
}

// An acceleration lasts the physics time of this frame: two steps of 0.02 s.
TEST_F(TwoMovers, AccelerateActsOverTheFramesPhysicsSteps)
{
    vko::testing::PhysicsWorld physics;
    vko::PhysicsScene &scene = physics.make_scene();
    scene.set_timings(0.02f, 3);
    // 0.045 s holds two whole steps of 0.02 s with 0.005 s left over; the acceleration must cover
    // 0.04 s, not the frame's 0.045 s.
    scene.update(0.045f);
    ASSERT_EQ(scene.steps(), 2);
    const Vector3 start = second->integration_position();
    // The second mover is at rest, so its new velocity is the acceleration times t alone: 4 along
    // x and 2 along z, with moves of 0.08 and 0.04.
    second->accelerate({100, 0, 50});
    const float t = 0.04f;
    EXPECT_NEAR(second->integration_position().x, start.x + 100 * t * t / 2, 1e-5f);
    EXPECT_NEAR(second->integration_position().z, start.z + 50 * t * t / 2, 1e-5f);
    EXPECT_NEAR(second->velocity().x, 100 * t, 1e-5f);
    EXPECT_NEAR(second->velocity().z, 50 * t, 1e-5f);
}

} // namespace
