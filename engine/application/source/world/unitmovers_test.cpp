// A unit's movers: made from its type's descriptions, found by name,
// switched, killed, driven by the unit's update, and what scripts reach of
// them.

#include "physics/defaultphysxmover.h"
#include "physics/meshcrawlermover.h"
#include "physics/mover.h"
#include "scene/scenemodel.h"
#include "veskox/config/node.h"
#include "veskox/time/timer.h"
#include "veskox/utility/debugstream.h"
#include "world/unit.h"
#include "world/unitdata.h"

#include "tests/support/channelcapture.h"
#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using unit_database::UnitData;
using vko::idstring;
using vko::Mover;
using vko::Unit;
using vko::Vector3;

// A walker with three "mesh" movers, "a", "b" and a second, wider "b",
// besides a capsule mover "p" and one of no known type;
// spawned at (100, 200, 300) and known to scripts as "walker".
class Walker : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        vko::ScriptReference<Mover>::record_class();
        vko::ScriptReference<vko::MeshCrawlerMover>::record_class();
        vko::ScriptReference<vko::DefaultPhysXMover>::record_class();
        UnitBodies::SetUp();
        vko::Node root;
        // For a mesh mover the radius is half the first size and the height is what the last size
        // leaves after two radii: "60 0 180" gives 180 / 2 - 60 = 30 and 180 - 60 = 120. The two
        // movers named "b" differ in width, radius 20 against 40, so that a lookup shows which of
        // them it found.
        vko::Node::parse(root, R"(<unit>
            <mover name="a" type="mesh" size="60 0 180"/>
            <mover name="p" type="physics"/>
            <mover name="b" type="mesh" size="40 0 100"/>
            <mover name="jet" type="jet"/>
            <mover name="b" type="mesh" size="80 0 100"/>
        </unit>)");
        std::string refusal;
        vko::testing::ChannelCapture errors(vko::ERR);
        // The unknown "jet" type is reported while the description is read and doesn't make the
        // read fail; the text is kept here for a test to compare.
        data = UnitData::read(idstring("walker"), root, refusal);
        load_errors = errors.text();
        ASSERT_NE(data, nullptr) << refusal;
        // The unit gets a bare pointer to the data, so the data has to outlive it.
        walker = std::make_unique<Unit>(data.get(), idstring("walker"), 0, std::make_unique<ps3_name_collision::SceneModel>());
        // The position is set first because create_movers places each mover at the unit's position
        // plus its offset.
        walker->set_local_position({100, 200, 300});
        walker->create_movers();
        walker->push(state());
        lua_setglobal(state(), "walker");
    }
    void TearDown() override
    {
        // The unit goes before the base fixture is torn down and while its data still exists.
        walker.reset();
        UnitBodies::TearDown();
    }
    // Only for names the fixture defines: an unknown name gives null, which is dereferenced here.
    Mover &named(const char *name) { return *walker->mover_by_name(idstring(name)); }

    // Declared before the unit, so that it is destroyed after it.
    std::unique_ptr<UnitData> data;
    std::string load_errors;
    std::unique_ptr<Unit> walker;
};

TEST_F(Walker, MoversComeFromTheDescriptionsAndAreFoundByName)
{
    EXPECT_EQ(load_errors, "[Mover] Unknown mover type jet\n");
    // Five descriptions are listed, but "jet" yields no mover data, which leaves four movers to
    // make.
    EXPECT_EQ(data->movers().size(), 5u);
    EXPECT_EQ(data->mover_data().size(), 4u);
    EXPECT_EQ(walker->mover_count(), 4u);
    ASSERT_NE(walker->mover(), nullptr);
    EXPECT_EQ(walker->mover()->name(), idstring("a"));
    EXPECT_EQ(walker->mover()->position(), (Vector3{100, 200, 300})) << "a mesh mover has no offset";
    // The lookup runs from the last mover to the first, so it meets the 80 wide "b" before the 40
    // wide one.
    EXPECT_FLOAT_EQ(named("b").radius(), 40.0f) << "the last of the name";
    EXPECT_EQ(walker->mover()->owner(), walker.get());

    // This capture starts after the set-up, so it holds only what the lookups below log; of their
    // names only 'q' is missing.
    vko::testing::ChannelCapture errors(vko::ERR);
    const struct {
        const char *code, *expected;
    } cases[] = {
        {"return walker:mover():radius()", "30"},
        {"return walker:mover():height()", "120"},
        {"return walker:mover().type_name", "MeshCrawlerMover"},
        {"return walker:mover_by_name('b'):radius()", "40"},
        {"return walker:mover_by_name('p').type_name", "DefaultPhysXMover"},
        {"return walker:mover_by_name('p'):height()", "0"},
        {"return tostring(walker:mover_by_name('q'))", "nil"},
        {"return walker:timer() == walker:timer()", "true"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.expected);
    }
    EXPECT_EQ(errors.text(), "[Unit:unit_mover_by_name] No mover named q\n");
}

TEST_F(Walker, SwitchingHandsTheStateOnAndKillingLeavesNone)
{
    Mover &a = named("a");
    a.set_velocity({5, 0, 0});
    a.set_gravity({0, 0, -100});
    // Away from the unit on purpose: activation copies the state first and teleports afterwards,
    // so "b" must end at the unit's (10, 20, 30) and not here.
    a.teleport({1, 2, 3});
    walker->set_local_position({10, 20, 30});
    EXPECT_EQ(run("walker:activate_mover('b', Vector3(9, 9, 9)) return walker:mover():radius()"), "40");
    Mover &b = *walker->mover();
    EXPECT_EQ(b.velocity(), (Vector3{5, 0, 0})) << "a's state, not the given velocity";
    EXPECT_EQ(b.gravity(), (Vector3{0, 0, -100}));
    EXPECT_EQ(b.position(), (Vector3{10, 20, 30})) << "then placed at the unit";

    EXPECT_EQ(run("walker:set_active_mover_offset(25) return walker:get_active_mover_offset()"), "25");
    // The query teleports "b" to the unit's place raised by the offset, 30 + 25 = 55, and takes
    // the 25 off the free position it found, which gives 30 again.
    EXPECT_EQ(run("local p = walker:can_activate_mover('b', 10) return p.x .. ' ' .. p.y .. ' ' .. p.z"), "10 20 30")
        << "the free position lowered by the offset";
    // Setting the offset moved nothing; it was the query that left the mover at 55, although "b"
    // is the active one.
    EXPECT_EQ(b.position(), (Vector3{10, 20, 55}));

    EXPECT_EQ(run("walker:kill_mover() return tostring(walker:mover()) .. ' ' .. walker:get_active_mover_offset()"),
              "nil 0");
    // With no active mover there is no slot to store an offset in, so the call does nothing and
    // the getter answers 0.
    EXPECT_EQ(run("walker:set_active_mover_offset(7) return walker:get_active_mover_offset()"), "0");
    walker->activate_mover(idstring("a"), {0, 3, 0});
    EXPECT_EQ(walker->mover(), &a);
    EXPECT_EQ(a.velocity(), (Vector3{0, 3, 0})) << "with none active, the given velocity";
    // Offsets belong to the single movers: the 25 stayed with "b", so "a" stands exactly at the
    // unit.
    EXPECT_EQ(a.position(), (Vector3{10, 20, 30}));
}

// The unit asks for where scripts put it and takes back where the mover
// went: a crawler without a mesh goes nowhere, so the unit stays too.
TEST_F(Walker, TheUnitTakesTheActiveMoversPosition)
{
    walker->activate_mover(idstring("b"), {});
    walker->set_active_mover_offset(25);
    walker->warp_to({0, 0, 0}, vko::GQuat::identity());
    // The mover's step length comes from the unit's own timer, not from the times passed to
    // update.
    walker->timer().advance(0.02f);
    walker->update(0.0f, 0.02f);
    EXPECT_EQ(walker->mover()->position(), (Vector3{0, 0, 25})) << "a warp places the mover with the unit";
    EXPECT_EQ(walker->local_position(), (Vector3{0, 0, 0}));
    // Unlike a warp this moves the unit alone. The update then asks the mover for (500, 0, 25) -
    // (0, 0, 25) = (500, 0, 0); the crawler stays, and its place less the offset puts the unit
    // back at the origin.
    walker->set_local_position({500, 0, 0});
    walker->update(0.0f, 0.02f);
    EXPECT_EQ(walker->local_position(), (Vector3{0, 0, 0}));
    EXPECT_EQ(walker->frames_in_air(), 0u) << "a crawler always stands";
    EXPECT_TRUE(walker->awake()) << "an active mover keeps the unit updated";
    walker->kill_mover();
    walker->set_local_position({500, 0, 0});
    walker->update(0.0f, 0.02f);
    EXPECT_EQ(walker->local_position(), (Vector3{500, 0, 0})) << "without a mover the unit stays where it was put";
}

// Over the frame's physics time, two steps of 0.02 s; not while disabled.
TEST_F(Walker, AccelerationsReachTheActiveMover)
{
    scene().set_timings(0.02f, 3);
    scene().update(0.045f);
    ASSERT_EQ(scene().steps(), 2);
    walker->accelerate({100, 0, 0});
    walker->accelerate_at({0, 50, 0}, {1, 2, 3});
    // Two whole steps make 0.04 s, so 100 * 0.04 = 4 and, below, 50 * 0.04 = 2; the full 0.045 s
    // would give 4.5. The point given to accelerate_at has no effect on the result.
    EXPECT_NEAR(walker->mover()->velocity().x, 4.0f, 1e-5f);
    EXPECT_NEAR(walker->mover()->velocity().y, 2.0f, 1e-5f);
    walker->set_enabled(false);
    walker->accelerate({100, 0, 0});
    // Still 4: had the disabled unit passed the acceleration on, it would be 8.
    EXPECT_NEAR(walker->mover()->velocity().x, 4.0f, 1e-5f);
}

TEST_F(Walker, GravityIsSetOnlyWhenFinite)
{
    EXPECT_EQ(run("return near(walker:mover():gravity())"), "0.0000 0.0000 -982.0000");
    // Zero is finite and therefore accepted; it is also the value the refused calls below must
    // leave in place.
    EXPECT_EQ(run("walker:mover():set_gravity(Vector3(0, 0, 0)) return near(walker:mover():gravity())"),
              "0.0000 0.0000 0.0000");
    const struct {
        const char *code, *error;
    } refused[] = {
        {"walker:mover():set_gravity(Vector3(0, 0, 1/0))", "set_gravity: the gravity must be finite"},
        {"walker:mover():set_gravity(Vector3(0/0, 0, 0))", "set_gravity: the gravity must be finite"},
        {"walker:mover():body_penetration(nil)", "body_penetration: expected a live Body"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.code);
        EXPECT_NE(error_of(c.code).find(c.error), std::string::npos) << error_of(c.code);
        EXPECT_EQ(run("return near(walker:mover():gravity())"), "0.0000 0.0000 0.0000") << "nothing stored";
    }
}

} // namespace

// The effects' forces on a mover of 80 kg: F·100/M for the frame's physics
// time, and an elastic hit of m at v adds v·2m/(m + M).
TEST_F(Walker, EffectForcesAndPushesMoveTheActiveMover)
{
    scene().set_timings(0.02f, 3);
    scene().update(0.045f); // two steps: 0.04 s
    // The expected changes rest on this mass: the force gives 800 * 100 / 80 * 0.04 = 40, the push
    // 100 * 2 * 20 / (20 + 80) = 40.
    ASSERT_FLOAT_EQ(walker->mover()->mass(), 80.0f);
    const struct {
        const char *what;
        std::function<void()> act;
        Vector3 change;
    } cases[] = {
        {"force", [&] { walker->add_force({800, 0, 0}); }, {40, 0, 0}},
        {"force at a point", [&] { walker->add_force_at({0, 800, 0}, {1, 2, 3}); }, {0, 40, 0}},
        {"push", [&] { walker->push(20.0f, {0, 0, 100}); }, {0, 0, 40}},
        {"push at a point", [&] { walker->push_at(20.0f, {100, 0, 0}, {1, 2, 3}); }, {40, 0, 0}},
        {"turning", [&] { walker->rot_accelerate({5, 5, 5}); }, {0, 0, 0}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The cases act on the same mover and their velocities add up, so each one is measured
        // from where the last left off.
        const Vector3 before = walker->mover()->velocity();
        k.act();
        const Vector3 change = walker->mover()->velocity() - before;
        EXPECT_NEAR(change.x, k.change.x, 1e-3f);
        EXPECT_NEAR(change.y, k.change.y, 1e-3f);
        EXPECT_NEAR(change.z, k.change.z, 1e-3f);
        EXPECT_EQ(walker->velocity(), walker->mover()->velocity()); // the unit reports its mover's
    }
    // A disabled unit passes on neither pushes nor forces, so the velocity must stay exactly
    // equal.
    walker->set_enabled(false);
    const Vector3 before = walker->mover()->velocity();
    walker->push(20.0f, {0, 0, 100});
    walker->add_force({800, 0, 0});
    EXPECT_EQ(walker->mover()->velocity(), before);
}
