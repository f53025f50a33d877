/*
 * Checks simulator kinds at two levels: how they read their elements, and what they do to
 * particles when stepped. The first tests build small element trees with description() and compare
 * settings or whole error texts. The others go through Stepper, which builds a stack as the
 * program does, lays out its state data, and hands it particle slots in the order of its access
 * list. Each step also checks that the simulator consumed exactly the slots and state blocks it
 * asked for.
 */
#include "particlesystem/simulators.h"

#include "particlesystem/particlesystem.h"
#include "tests/support/errortext.h"
#include "veskox/config/node.h"
#include "veskox/utility/effectsrandom.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace effects_tng;
using vko::idstring;
using vko::testing::message_of;
using FusedIntegrator = VelocityIntegratorSimulator<AgerSimulator<SimulatorStackBase>>;
using Attributes = std::vector<std::pair<const char *, const char *>>;

// A simulator stack element: one child per name, the first with the
// attributes.
vko::Node description(const std::vector<const char *> &names, const Attributes &first)
{
    // With no names the root stays childless and the attributes are dropped, which the "no
    // elements" case below depends on.
    vko::Node root(idstring("simulatorstack"), false);
    for (const char *name : names) {
        vko::Node &element = root.make_child(idstring(name));
        // The count includes the child just made, so this holds for the first name only.
        if (root.num_children() == 1) {
            for (const auto &[key, value] : first)
                element.set_parameter(idstring(key), std::string(value));
        }
    }
    return root;
}

// Input modes and the velocity integrator's channel, as effect definitions
// give them: each case either parses a mode or configures a fused
// integrator and ager on the elements.
TEST(ParticleInputs, ModesAndTheVelocityIntegratorChannel)
{
    // A case with a mode uses only expected and error; one without uses the stack, the channel and
    // the cursor position.
    struct Case {
        const char *name;
        const char *mode;                 // parse this mode, or
        std::vector<const char *> stack;  // configure the fused integrator on these elements
        const char *channel;
        int expected;                     // the mode, or 1 for a local integrator
        size_t cursor_after;              // elements passed
        const char *error;
    };
    // Kept in a named string because the cases below store its c_str(), which has to stay valid
    // through the loop.
    const std::string channel_error =
        "engine/application/source/particlesystem/simulators:873 had Missing channel parameter for velocity integrator";
    // Three cases mark the ends of the cursor's walk. "local" has a third element, and the cursor
    // must stop at 2, before it. "no elements" has nowhere to put its channel, so it fails like a
    // missing one. "ends early" lacks the ager's element: the ager reads nothing, so no error is
    // raised, and the cursor stays at 1, the end of the children.
    const Case cases[] = {
        {"channel", "channel", {}, nullptr, 0, 0, nullptr},
        {"scaled_channel", "scaled_channel", {}, nullptr, 1, 0, nullptr},
        {"constant", "constant", {}, nullptr, 2, 0, nullptr},
        {"keys", "keys", {}, nullptr, 3, 0, nullptr},
        {"bogus", "bogus", {}, nullptr, 0, 0, "particlesystem:277 false Unrecognized input mode bogus"},
        {"foo", "foo", {}, nullptr, 0, 0, "particlesystem:277 false Unrecognized input mode foo"},
        {"empty", "", {}, nullptr, 0, 0, "particlesystem:277 false Unrecognized input mode "},
        {"world", nullptr, {"velocityintegrator", "ager"}, "world", 0, 2, nullptr},
        {"local", nullptr, {"velocityintegrator", "ager", "next"}, "local", 1, 2, nullptr},
        {"any other word", nullptr, {"velocityintegrator", "ager"}, "World", 1, 2, nullptr},
        {"no channel", nullptr, {"velocityintegrator", "ager"}, nullptr, 0, 0, channel_error.c_str()},
        {"no elements", nullptr, {}, "world", 0, 0, channel_error.c_str()},
        {"ends early", nullptr, {"velocityintegrator"}, "world", 0, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode) {
            if (c.error)
                EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { input_mode_from_name(idstring(c.mode)); }), c.error);
            else
                EXPECT_EQ(input_mode_from_name(idstring(c.mode)), c.expected);
            continue;
        }
        const vko::Node root = description(c.stack, c.channel ? Attributes{{"channel", c.channel}} : Attributes{});
        ElementCursor cursor(root);
        // Built directly from the template, without the registry, so the case tests the configure
        // chain alone and can feed it elements that do not match the type.
        FusedIntegrator simulator;
        if (c.error) {
            EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { simulator.configure(cursor, MoldContext{}); }), c.error);
            continue;
        }
        simulator.configure(cursor, MoldContext{});
        EXPECT_EQ(simulator.local(), c.expected == 1);
        EXPECT_EQ(cursor.index(), c.cursor_after);
    }
}

// Each case goes through the registry and configure. The checks stop at the first missing setting,
// so a case has to supply all those read before the one it leaves out: the use velocity message
// needs a frequency, and the size message needs a name.
TEST(Simulators, EachMissingSettingHasItsMessage)
{
    const std::string source = "engine/application/source/particlesystem/simulators:";
    struct Case {
        const char *kind;
        Attributes attributes;
        const char *error; // after the source
    };
    const Case cases[] = {
        {"velocityintegrator", {}, "873 had Missing channel parameter for velocity integrator"},
        {"eventtick", {{"use_velocity", "true"}, {"use_rotation", "true"}},
         "1377 had Missing frequency parameter for event ticker"},
        {"eventtick", {{"frequency", "1"}, {"use_rotation", "true"}},
         "1379 had Missing use velocity parameter for event ticker"},
        {"eventtick", {{"frequency", "1"}, {"use_velocity", "true"}},
         "1381 had Missing use rotation parameter for event ticker"},
        {"variablesize", {{"size", "1 2"}}, "1521 had Missing name for variable size"},
        {"variablesize", {{"name", "smoke"}}, "1523 had Missing size for variable size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        const vko::Node stack = description({c.kind}, c.attributes);
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { build_simulator_stack(stack, MoldContext{}); }),
                  source + c.error);
    }
}

// Particles of position, velocity, rotation, age and size, each in its own
// slot, so a run can be given the slots of its access list.
struct Records {
    // Three vectors of 16 bytes put age at 48. The pad fills 52 to 55, so that size starts at 56
    // and a particle takes 64 bytes. The offsets table below has to match this layout.
    struct Particle {
        Vec4 position, velocity, rotation;
        float age;
        float pad;
        vko::Vector2 size;
    };
    // The vector value-initializes its particles, so the ages start at 0 and a test sets only the
    // values that matter to it.
    explicit Records(int32_t count) : particles(size_t(count)) {}

    // The slots of the list's channels, in its order.
    std::vector<int32_t> slots_of(const AccessList &list) const
    {
        std::vector<int32_t> slots;
        for (const AccessEntry &entry : list) {
            switch (entry.channel) {
            case POSITION:
            case LOCAL_POSITION: slots.push_back(0); break;
            case VELOCITY: slots.push_back(1); break;
            case WORLD_ROTATION: slots.push_back(2); break;
            case AGE: slots.push_back(3); break;
            default: slots.push_back(4); break;
            }
        }
        return slots;
    }
    // The range only points into this object: it is made anew for each step and is not valid once
    // the particles vector has reallocated.
    ParticleRange range()
    {
        return {reinterpret_cast<uint8_t *>(particles.data()), int32_t(particles.size()), int32_t(sizeof(Particle)),
                offsets};
    }

    std::vector<Particle> particles;
    // Byte offsets by slot: position, velocity, rotation, age, size.
    int32_t offsets[5] = {0, 16, 32, 48, 56};
};

// A configured simulator with its state data, stepped over its records.
struct Stepper {
    // Follows the order a stack needs: build and configure first, since the settings decide what
    // is declared and which channels are listed, then the state, then the slots.
    Stepper(const char *kind, const Attributes &attributes, int32_t count)
        : simulator(build_simulator_stack(description({kind}, attributes), MoldContext{})), records(count)
    {
        simulator->declare_variables(defs);
        // A copy, so steps and scripts change this state while the defs keep the declared values.
        state = defs.data();
        AccessList list;
        simulator->access_pattern(list);
        // One slot per access entry, in list order, because each simulate takes its channels one
        // after another and has no other way to tell them apart.
        slots = records.slots_of(list);
    }
    SimulatorContext step(float dt)
    {
        // Starts at the first slot again for each step. The context gets the address of this
        // pointer, so every nested kind goes on where the one around it stopped.
        const int32_t *cursor = slots.data();
        SimulatorContext context;
        context.particles = records.range();
        context.si_it_ptr = &cursor;
        context.ss_it = {state.data(), defs.blocks().data()};
        // The integrator multiplies lane by lane and needs all four; the ager and the ticker read
        // only the first.
        context.dt = {dt, dt, dt, dt};
        context.events = &events;
        simulator->simulate(context);
        // A kind that takes one slot too many or too few would shift the channels of every kind
        // nested in it, so the cursor has to end exactly behind the last slot.
        EXPECT_EQ(cursor, slots.data() + slots.size()) << "one index per entry";
        // The same rule for the state blocks: a kind that declares a block has to take it in every
        // step, even when it has nothing to do.
        EXPECT_EQ(context.ss_it.block, defs.blocks().data() + defs.blocks().size()) << "one block per declaring kind";
        return context;
    }

    std::unique_ptr<Simulator> simulator;
    Records records;
    SimulatorStateDefs defs;
    std::vector<uint8_t> state;
    std::vector<int32_t> slots;
    std::vector<ParticleEvent> events;
};

TEST(Simulators, TheIntegratorMovesTheChosenChannelAndWidensTheBounds)
{
    for (const char *channel : {"world", "local"}) {
        SCOPED_TRACE(channel);
        Stepper stepper("velocityintegrator", {{"channel", channel}}, 2);
        AccessList list;
        stepper.simulator->access_pattern(list);
        // An assertion that ends the test, since the lines below index both entries.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].channel, VELOCITY);
        EXPECT_EQ(list[1].channel, std::string(channel) == "world" ? POSITION : LOCAL_POSITION);
        EXPECT_EQ(list[1].pattern, Accessor::READ_WRITE);
        stepper.records.particles[0].velocity = {10, 0, -4, 0};
        stepper.records.particles[1].position = {1, 2, 3, 0};
        stepper.records.particles[1].velocity = {0, 20, 0, 0};
        const SimulatorContext context = stepper.step(0.5f);
        const Vec4 p0 = stepper.records.particles[0].position, p1 = stepper.records.particles[1].position;
        EXPECT_EQ(p0, (Vec4{5, 0, -2, 0}));
        EXPECT_EQ(p1, (Vec4{1, 12, 3, 0}));
        // Only the new positions count. Half a second takes particle 0 from the origin to (5, 0,
        // -2) and particle 1 from (1, 2, 3) to (1, 12, 3). The smallest x is 1, which shows that
        // the origin particle 0 left is not in the bounds.
        EXPECT_EQ(context.bounds.min, (Vec4{1, 0, -2, 0}));
        EXPECT_EQ(context.bounds.max, (Vec4{5, 12, 3, 0}));
    }
}

TEST(Simulators, TheAgerCountsAgeUp)
{
    // Quarter steps are exact in binary, so the ages can be compared without a tolerance: 0 + 0.25
    // + 0.25 = 0.5, and 2 becomes 2.5.
    Stepper stepper("ager", {}, 3);
    stepper.records.particles[1].age = 2.0f;
    stepper.step(0.25f);
    stepper.step(0.25f);
    EXPECT_EQ(stepper.records.particles[0].age, 0.5f);
    EXPECT_EQ(stepper.records.particles[1].age, 2.5f);
}

TEST(Simulators, TheTickerEmitsAtMostOnceAStepAfterFullPeriods)
{
    // Ticks advance the program-wide random state, so its value is kept here and put back at the
    // end.
    const uint32_t saved = vko::effects_random_state();
    struct Case {
        const char *frequency;
        float dt;
        int steps;
        std::vector<int> ticking; // the steps, from 1, that emit
    };
    // In the first case, steps 7 and 8 bring the timer to 0.625 and then to exactly 1, which does
    // not tick. In the last, step 2 reaches 1.0 with a period of 0.5, ticks, and wraps by two
    // periods to 0. No case sets a jitter, so the draw moves nothing and the ticking steps are
    // exact.
    const Case cases[] = {
        {"1", 0.375f, 8, {3, 6}},  // 0.375, 0.75, 1.125 -> 0.125, 0.5, 0.875, 1.25 -> 0.25, ...
        {"10", 1.0f, 1, {1}},      // one tick however many periods the step covered
        {"2", 0.5f, 2, {2}},       // a timer equal to the period does not tick yet
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frequency);
        Stepper stepper("eventtick", {{"frequency", c.frequency}, {"use_velocity", "false"}, {"use_rotation", "false"}},
                        100);
        AccessList list;
        stepper.simulator->access_pattern(list);
        EXPECT_EQ(list.size(), 1u) << "position only";
        // A different x for each particle ties every event to the particle it came from.
        for (int32_t i = 0; i < 100; ++i)
            stepper.records.particles[size_t(i)].position = {float(i), 0, 0, 0};
        std::vector<int> ticking;
        for (int step = 1; step <= c.steps; ++step) {
            // Steps append to the same list, so without this an old tick would count for the next
            // step.
            stepper.events.clear();
            const uint32_t before = vko::effects_random_state();
            stepper.step(c.dt);
            if (stepper.events.empty()) {
                EXPECT_EQ(vko::effects_random_state(), before) << "no draw without a tick";
                continue;
            }
            ticking.push_back(step);
            EXPECT_NE(vko::effects_random_state(), before) << "a tick draws its jitter, also a jitter of 0";
            ASSERT_EQ(stepper.events.size(), 100u);
            for (int32_t i = 0; i < 100; ++i) {
                const ParticleEvent &event = stepper.events[size_t(i)];
                EXPECT_EQ(event.particle, i);
                // emit() does not set the effect, and with both use flags off it leaves rotation
                // and velocity alone too, so these checks see the event's defaults.
                EXPECT_EQ(event.effect, -1);
                EXPECT_EQ(event.name, idstring("tick"));
                EXPECT_EQ(event.position.x, float(i));
                EXPECT_EQ(event.rotation, vko::GQuat::identity());
                EXPECT_EQ(event.velocity.y, 0.0f);
            }
        }
        EXPECT_EQ(ticking, c.ticking);
    }
    // The period is 0.25, so the first step of 0.5 already ticks.
    Stepper moving("eventtick", {{"frequency", "4"}, {"use_velocity", "true"}, {"use_rotation", "true"}}, 1);
    moving.records.particles[0].velocity = {1, 2, 3, 0};
    moving.records.particles[0].rotation = {0, 0, 1, 0};
    moving.step(0.5f);
    ASSERT_EQ(moving.events.size(), 1u);
    EXPECT_EQ(moving.events[0].velocity.z, 3.0f);
    EXPECT_EQ(moving.events[0].rotation, (vko::GQuat{0, 0, 1, 0}));
    vko::set_effects_random_state(saved);
}

TEST(Simulators, TheVariableSizeWritesItsBlockWhichAScriptMayChange)
{
    Stepper stepper("variablesize", {{"name", "smoke"}, {"size", "2"}}, 2);
    ASSERT_EQ(stepper.defs.blocks().size(), 1u);
    // The block is owned by the element's "name", not by the kind.
    EXPECT_EQ(stepper.defs.blocks()[0].owner, idstring("smoke"));
    stepper.step(0.1f);
    EXPECT_EQ(stepper.records.particles[1].size.x, 2.0f);
    EXPECT_EQ(stepper.records.particles[1].size.y, 2.0f);
    // Writes to the stepper's copy of the state. The next step picks the value up because the
    // simulator reads its block anew each time.
    SimulatorStateAccess(stepper.state.data(), stepper.defs, stepper.defs.blocks()[0])
        .set(idstring("size"), VARIABLE_VECTOR2, vko::Vector2(3, 1));
    stepper.step(0.1f);
    EXPECT_EQ(stepper.records.particles[0].size.x, 3.0f);
    EXPECT_EQ(stepper.records.particles[0].size.y, 1.0f);
    vko::Vector2 initial;
    std::memcpy(&initial, stepper.defs.data().data() + stepper.defs.blocks()[0].offset, sizeof initial);
    EXPECT_EQ(initial.x, 2.0f) << "the mold's own values stay";
}

} // namespace
