// Turning stack elements into operators: the maps that resolve element
// names (fused kinds before their parts), the stacks that forward to their
// members, and the registries with the kinds of every step.

#include "particlesystem/creatormap.h"
#include "particlesystem/initializers.h"
#include "particlesystem/operators.h"
#include "particlesystem/simulators.h"
#include "particlesystem/visualizers.h"
#include "tests/support/errortext.h"
#include "veskox/config/node.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace effects_tng;
using vko::idstring;
using vko::testing::message_of;

// A stack element with one child per name.
vko::Node stack_of(const std::vector<const char *> &names)
{
    vko::Node stack(idstring("simulatorstack"), false);
    for (const char *name : names)
        stack.make_child(idstring(name));
    return stack;
}

// Gives every child of the stack these attributes.
void set_on_children(vko::Node &stack, const std::vector<std::pair<const char *, const char *>> &attributes)
{
    // Every child gets the whole list, so one list has to cover what each kind in the stack
    // requires.
    for (size_t i = 0; i < stack.num_children(); ++i) {
        for (const auto &[key, value] : attributes)
            stack.child(i).set_parameter(idstring(key), std::string(value));
    }
}

// What the stand-in kinds record: the elements they configured from and
// the simulators asked whether they need a world slice.
std::vector<std::string> configured;
// Both records are globals because the operators that write them are created by the code under
// test or called through const methods. A test clears them before it looks at them.
std::vector<std::string> asked;

// A stand-in kind with the real kind's type name: one WRITE entry of its
// channel, one element read.
template <class Names, class Base> class StandIn : public Base {
public:
    void access_pattern(AccessList &list) const override
    {
        list.push_back({Accessor::WRITE, Names::channel});
        Base::access_pattern(list);
    }
    // Notes the element before moving on; the inner kind then finds the next one under the cursor.
    // A build that handed a part the wrong element would show up as a wrong name in the record.
    void configure(ElementCursor &cursor, const MoldContext &context) override
    {
        configured.push_back(cursor.element().name().s());
        ++cursor;
        Base::configure(cursor, context);
    }
    // The prefix brings the opening bracket and this adds the closing one, so Position around
    // Rotation around the tag gives "BoxRandomPosition<BoxRandomRotation<>>".
    std::string type_name() const override { return Names::prefix + Base::type_name() + ">"; }
};

// This struct and the four after it are the Names argument of StandIn: a type-name prefix and the
// channel of the one access entry.
struct Position {
    static inline const std::string prefix = "BoxRandomPosition<";
    static constexpr int32_t channel = POSITION;
};
struct Rotation {
    static inline const std::string prefix = "BoxRandomRotation<";
    static constexpr int32_t channel = ROTATION;
};
struct Acceleration {
    static inline const std::string prefix = "ConstantAcceleration<";
    static constexpr int32_t channel = VELOCITY;
};
struct Integrator {
    static inline const std::string prefix = "VelocityIntegrator<";
    static constexpr int32_t channel = POSITION;
};
struct Ager {
    static inline const std::string prefix = "Ager<";
    static constexpr int32_t channel = AGE;
};
struct Teleporter {
    static inline const std::string prefix = "Teleporter<";
    static constexpr int32_t channel = LOCAL_POSITION;
};

// The aliases fix the Names argument, so that kinds nest by their base alone.
template <class Base> using PositionKind = StandIn<Position, Base>;
template <class Base> using RotationKind = StandIn<Rotation, Base>;

CreatorMap<Initializer> stand_in_initializers()
{
    CreatorMap<Initializer> map;
    // The single kinds go in before the fused pair, yet the tests expect the pair to win, so
    // resolution must not depend on the order of insertion.
    map.insert<PositionKind<InitializerStackBase>>({idstring("boxrandomposition")});
    map.insert<RotationKind<InitializerStackBase>>({idstring("boxrandomrotation")});
    map.insert<PositionKind<RotationKind<InitializerStackBase>>>(
        {idstring("boxrandomposition"), idstring("boxrandomrotation")});
    return map;
}

CreatorMap<Simulator> stand_in_simulators()
{
    using B = SimulatorStackBase;
    CreatorMap<Simulator> map;
    map.insert<StandIn<Acceleration, B>>({idstring("constantacceleration")});
    map.insert<StandIn<Integrator, B>>({idstring("velocityintegrator")});
    // This pair and the triple below both want velocityintegrator. With constantacceleration,
    // velocityintegrator, ager, teleporter in a stack the triple has to win, although the pair
    // would match earlier in the stack.
    map.insert<StandIn<Acceleration, StandIn<Integrator, B>>>(
        {idstring("constantacceleration"), idstring("velocityintegrator")});
    map.insert<StandIn<Integrator, StandIn<Ager, StandIn<Teleporter, B>>>>(
        {idstring("velocityintegrator"), idstring("ager"), idstring("teleporter")});
    map.insert<StandIn<Teleporter, B>>({idstring("teleporter")});
    map.insert<StandIn<Ager, B>>({idstring("ager")});
    return map;
}

// What a build makes of a stack element: the type name, whether it is a
// stack object, the access entries' channels and the elements configured.
struct Built {
    // Holds copies only, so a result outlives the operator it was read from.
    std::string type_name;
    bool stack;
    std::vector<int32_t> channels;
    std::vector<std::string> configured;
};

template <class Base, class Stack> Built build_with(const CreatorMap<Base> &map, const std::vector<const char *> &names)
{
    // Drops what an earlier build recorded, so that the copy taken below belongs to this build
    // alone.
    configured.clear();
    std::unique_ptr<Base> built = build_operator_stack<Base, Stack>(map, stack_of(names), MoldContext{});
    AccessList list;
    built->access_pattern(list);
    // The cast tells a lone operator, fused or not, from a stack object: a single resolved kind is
    // expected to come back without a stack around it. The channels start empty and are filled
    // from the access list below.
    Built result{built->type_name(), dynamic_cast<Stack *>(built.get()) != nullptr, {}, configured};
    for (const AccessEntry &entry : list)
        result.channels.push_back(entry.channel);
    return result;
}

TEST(OperatorStacks, NamesResolveToFusedKindsBeforeTheirPartsInElementOrder)
{
    const CreatorMap<Initializer> initializers = stand_in_initializers();
    const CreatorMap<Simulator> simulators = stand_in_simulators();
    struct Case {
        bool simulator;
        std::vector<const char *> names;
        const char *type_name;
        bool stack;
        std::vector<int32_t> channels;
    };
    // The same two names in both orders show that a fused kind matches only its own order:
    // position then rotation fuses, rotation then position becomes a stack of two. The last case
    // repeats a triple, which must be found twice, giving two fused members and six channels.
    const Case cases[] = {
        {true, {"teleporter"}, "Teleporter<>", false, {LOCAL_POSITION}},
        {false, {"boxrandomposition", "boxrandomrotation"}, "BoxRandomPosition<BoxRandomRotation<>>", false,
         {POSITION, ROTATION}},
        {false, {"boxrandomrotation", "boxrandomposition"}, "[STACK]:BoxRandomRotation<> + BoxRandomPosition<>", true,
         {ROTATION, POSITION}},
        {true, {"constantacceleration", "velocityintegrator", "ager", "teleporter"},
         "[STACK]:ConstantAcceleration<> + VelocityIntegrator<Ager<Teleporter<>>>", true,
         {VELOCITY, POSITION, AGE, LOCAL_POSITION}},
        {true, {"constantacceleration", "velocityintegrator"}, "ConstantAcceleration<VelocityIntegrator<>>", false,
         {VELOCITY, POSITION}},
        {true, {"velocityintegrator", "constantacceleration"}, "[STACK]:VelocityIntegrator<> + ConstantAcceleration<>",
         true, {POSITION, VELOCITY}},
        {true, {"velocityintegrator", "ager", "teleporter", "velocityintegrator", "ager", "teleporter"},
         "[STACK]:VelocityIntegrator<Ager<Teleporter<>>> + VelocityIntegrator<Ager<Teleporter<>>>", true,
         {POSITION, AGE, LOCAL_POSITION, POSITION, AGE, LOCAL_POSITION}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type_name);
        // The flag picks both the map and the family, since the two maps have different types and
        // cannot share one variable.
        const Built built = c.simulator ? build_with<Simulator, SimulatorStack>(simulators, c.names)
                                        : build_with<Initializer, InitializerStack>(initializers, c.names);
        EXPECT_EQ(built.type_name, c.type_name);
        EXPECT_EQ(built.stack, c.stack);
        EXPECT_EQ(built.channels, c.channels);
        // Compares against the full list of names, so an element that was skipped, read twice or
        // read out of turn fails here, also inside a fused kind.
        EXPECT_EQ(built.configured, std::vector<std::string>(c.names.begin(), c.names.end()))
            << "each part read its own element, in element order";
    }
}

// Errors are compared as whole texts, so a change to the number, the condition or the wording in
// the builder has to be made here too.
TEST(OperatorStacks, WhatNoTupleCoversAndEmptyStacksAreRefused)
{
    // Ends in a colon because each expected error goes on with the number that follows the source
    // name.
    const std::string source = "engine/application/source/particlesystem/particlesystem:";
    struct Case {
        const char *family;
        std::vector<const char *> names;
        const char *error;
    };
    // The message lists the first run of names that nothing covers. With boxrandomposition
    // resolved, only nosuch is left to report; in nosuch, boxrandomposition, other the run ends
    // before the covered name, so other is not mentioned; foo and bar stand side by side and are
    // reported together. An empty stack fails with a different error.
    const Case cases[] = {
        {"initializer", {"billboard"}, "2368 false Failure resolving tuple (billboard)"},
        {"initializer", {"boxrandomposition", "nosuch"}, "2368 false Failure resolving tuple (nosuch)"},
        {"initializer", {"nosuch", "boxrandomposition", "other"}, "2368 false Failure resolving tuple (nosuch)"},
        {"simulator", {"foo", "bar"}, "2368 false Failure resolving tuple (foo, bar)"},
        {"visualizer", {"boxrandomposition"}, "2368 false Failure resolving tuple (boxrandomposition)"},
        {"initializer", {}, "2335 tuple.size() Nothing in stack"},
        {"simulator", {}, "2335 tuple.size() Nothing in stack"},
        {"visualizer", {}, "2335 tuple.size() Nothing in stack"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + c.error);
        const vko::Node stack = stack_of(c.names);
        // A std::string, so that the comparisons below look at the text and not at the pointers.
        const std::string family = c.family;
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] {
                      if (family == "initializer")
                          build_initializer_stack(stack, MoldContext{});
                      else if (family == "simulator")
                          build_simulator_stack(stack, MoldContext{});
                      else
                          build_visualizer_stack(stack, MoldContext{});
                  }),
                  source + c.error);
    }
    // Inserting a tuple the map already holds must raise, and the map must still count its three
    // tuples afterwards.
    CreatorMap<Initializer> map = stand_in_initializers();
    EXPECT_EQ(message_of<vko::ErrorWithCStack>(
                  [&] { map.insert<PositionKind<InitializerStackBase>>({idstring("boxrandomposition")}); }),
              source + "2301 did_insert Duplicate creator insert");
    EXPECT_EQ(map.size(), 3u);
}

TEST(OperatorStacks, TheRegistriesHoldEveryKindOfEveryStep)
{
    // Kinds of later steps are there under their names and refuse to be configured.
    struct Case {
        const char *family;
        std::vector<const char *> names;
        const char *result; // the type name, or the error
    };
    // The stacks that succeed are written out as separate members, so a kind that becomes fused in
    // the real registries changes the expected name. In the failing stacks the available kinds
    // come first and the error still names the pending one. The name trail is pending for
    // initializers and simulators but configures as a visualizer.
    const Case cases[] = {
        {"initializer", {"boxrandomposition", "boxrandomvelocity"}, "[STACK]:BoxRandomPosition<> + RandomVelocity<>"},
        {"simulator", {"velocityintegrator", "ager", "eventtick", "variablesize"},
         "[STACK]:VelocityIntegrator<> + Ager<> + EventTick<> + VariableSize<>"},
        {"visualizer", {"billboard", "light", "trail", "model"},
         "[STACK]:Billboard<> + Light<> + Trail<> + ModelVisualizer<>"},
        {"initializer", {"trail"},
         "engine/application/source/particlesystem/initializers:1 had Operator trail is not available yet"},
        {"initializer", {"boxrandomposition", "boxrandomrotation"},
         "engine/application/source/particlesystem/initializers:1 had Operator boxrandomrotation is not available "
         "yet"},
        {"simulator", {"teleporter"},
         "engine/application/source/particlesystem/simulators:1 had Operator teleporter is not available yet"},
        {"simulator", {"velocityintegrator", "ager", "teleporter"},
         "engine/application/source/particlesystem/simulators:1 had Operator teleporter is not available yet"},
        {"simulator", {"trail"},
         "engine/application/source/particlesystem/simulators:1 had Operator trail is not available yet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        vko::Node stack = stack_of(c.names);
        // One set of attributes serves all the kinds under test, so the errors that remain come
        // from pending kinds and not from a missing setting.
        set_on_children(stack, {{"min", "0 0 0"}, {"max", "0 0 0"}, {"relative", "world"}, {"channel", "world"},
                                {"frequency", "1"}, {"use_velocity", "false"}, {"use_rotation", "false"},
                                {"name", "s"}, {"size", "1"}});
        const std::string family = c.family;
        std::string result;
        // Either outcome ends up in the same string, so one comparison covers type names and
        // errors, and a stack that unexpectedly loads shows its type name in the failure.
        try {
            if (family == "initializer")
                result = build_initializer_stack(stack, MoldContext{})->type_name();
            else if (family == "simulator")
                result = build_simulator_stack(stack, MoldContext{})->type_name();
            else
                result = build_visualizer_stack(stack, MoldContext{})->type_name();
        } catch (const vko::ErrorWithCStack &error) {
            result = error.what();
        }
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(initializer_registry().size(), 19u);
    EXPECT_EQ(simulator_registry().size(), 20u);
    EXPECT_EQ(visualizer_registry().size(), 4u);
}

TEST(OperatorStacks, FindSubsequenceAnswersTheFirstRun)
{
    // Turns plain names into the tuple type that find_subsequence takes.
    const auto tuple = [](std::vector<const char *> names) {
        NameTuple out;
        for (const char *name : names)
            out.push_back(idstring(name));
        return out;
    };
    struct Case {
        std::vector<const char *> names, tuple;
        int32_t expected;
    };
    // The answer is the index where the run starts, or -1. In a, b, a, b the pair a, b is found at
    // 0 and not at 2; in b, a, b the first b must not throw off the search, which answers 1. An
    // empty tuple matches at 0, even among no names, and a tuple longer than the names never
    // matches.
    const Case cases[] = {
        {{"a", "b", "c"}, {"b", "c"}, 1}, {{"a", "b", "a", "b"}, {"a", "b"}, 0}, {{"a", "b"}, {"b", "a"}, -1},
        {{"a"}, {"a", "b"}, -1},          {{"a", "b"}, {}, 0},                   {{}, {}, 0},
        {{"b", "a", "b"}, {"a", "b"}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(find_subsequence(tuple(c.names), tuple(c.tuple)), c.expected);
}

// Simulators that say whether they need a world slice and visualizers with
// a radius, for the stacks' forwarding.
class AskedSimulator : public SimulatorStackBase {
public:
    // Extends the family's tag, so everything but the question about the world slice does nothing.
    AskedSimulator(std::string name, bool needs) : _name(std::move(name)), _needs(needs) {}
    bool needs_world_slice() const override
    {
        // Recorded before answering, so the list also shows the member whose yes ended the search.
        asked.push_back(_name);
        return _needs;
    }

private:
    std::string _name;
    bool _needs;
};

class SizedVisualizer : public VisualizerStackBase {
public:
    explicit SizedVisualizer(float radius) : _radius(radius) {}
    float max_radius() const override { return _radius; }

private:
    float _radius;
};

TEST(OperatorStacks, StacksAskTheirMembersInOrder)
{
    struct SliceCase {
        std::vector<bool> needs;
        bool expected;
        std::vector<std::string> asked;
    };
    // For no, yes, yes only members 0 and 1 are asked, because the yes of member 1 settles it.
    // With no yes at all everyone is asked, and a stack without members answers no.
    const SliceCase slices[] = {
        {{false, true, true}, true, {"0", "1"}},
        {{false, false}, false, {"0", "1"}},
        {{true, false}, true, {"0"}},
        {{}, false, {}},
    };
    for (const SliceCase &c : slices) {
        SimulatorStack stack;
        // Each member is named by its position, which makes the record readable as an order.
        for (size_t i = 0; i < c.needs.size(); ++i)
            stack.add(std::make_unique<AskedSimulator>(std::to_string(i), c.needs[i]));
        asked.clear();
        EXPECT_EQ(stack.needs_world_slice(), c.expected);
        EXPECT_EQ(asked, c.asked) << "later members are not asked";
    }
    struct RadiusCase {
        std::vector<float> radii;
        float expected;
    };
    // Radii of -3, 0 and -1 give 0, since the stack starts from 0 and a negative radius cannot
    // lower it. For -1, 2.5 and 1 the largest wins although it is not the last.
    const RadiusCase radii[] = {{{-3.0f, 0.0f, -1.0f}, 0.0f}, {{-1.0f, 2.5f, 1.0f}, 2.5f}, {{}, 0.0f}};
    for (const RadiusCase &c : radii) {
        VisualizerStack stack;
        for (float radius : c.radii)
            stack.add(std::make_unique<SizedVisualizer>(radius));
        EXPECT_EQ(stack.max_radius(), c.expected);
    }
}

// The particle ranges stay at their defaults: no records, a null base and no offsets. The
// operators must still move the index cursor, or whatever runs after them would read another
// operator's channels.
TEST(OperatorStacks, RunsOnAnEmptyRangeStillTakeOneIndexPerEntry)
{
    vko::Node initializers = stack_of({"boxrandomposition", "boxrandomvelocity"});
    vko::Node simulators = stack_of({"velocityintegrator", "ager", "eventtick", "variablesize"});
    for (vko::Node *stack : {&initializers, &simulators})
        set_on_children(*stack, {{"min", "0 0 0"}, {"max", "1 1 1"}, {"relative", "effect"}, {"channel", "world"},
                                 {"frequency", "100"}, {"use_velocity", "true"}, {"use_rotation", "false"},
                                 {"name", "s"}, {"size", "1"}});
    const std::unique_ptr<Initializer> initializer = build_initializer_stack(initializers, MoldContext{});
    const std::unique_ptr<Simulator> simulator = build_simulator_stack(simulators, MoldContext{});
    AccessList initializer_list, simulator_list;
    initializer->access_pattern(initializer_list);
    simulator->access_pattern(simulator_list);
    ASSERT_EQ(initializer_list.size(), 2u);
    // Two entries, one, two and one make the six; the simulator run below must take just as many
    // indices.
    ASSERT_EQ(simulator_list.size(), 6u) << "velocity and position, age, position and velocity, size";

    // Eight indices are more than either run needs, so a run that takes one or two too many still
    // reads inside the vector and fails on the count instead.
    const std::vector<int32_t> indices(8, 0);
    const int32_t *cursor = indices.data();
    InitializerContext init;
    // The context gets the address of the local cursor, which is how the advance becomes visible
    // here after the run.
    init.i_it_ptr = &cursor;
    initializer->initialize(init);
    EXPECT_EQ(cursor - indices.data(), 2);

    SimulatorStateDefs defs;
    simulator->declare_variables(defs);
    ASSERT_EQ(defs.blocks().size(), 2u) << "the ticker's timer, then the size";
    // A copy the simulators can write to; it has to stay alive until simulate returns, as the
    // state cursor holds a bare pointer into it.
    std::vector<uint8_t> state = defs.data();
    std::vector<ParticleEvent> events;
    // Back to the start, because the simulators have an index list of their own, counted from its
    // first entry.
    cursor = indices.data();
    SimulatorContext sim;
    sim.si_it_ptr = &cursor;
    sim.ss_it = {state.data(), defs.blocks().data()};
    sim.dt = {1, 1, 1, 1};
    sim.events = &events;
    simulator->simulate(sim);
    EXPECT_EQ(cursor - indices.data(), 6);
    // The state cursor must end two blocks on, one for each declared block, even though there was
    // no particle to work on.
    EXPECT_EQ(sim.ss_it.block, defs.blocks().data() + 2) << "each declaring kind took its block";
    EXPECT_TRUE(events.empty()) << "a tick of no particles emits nothing";
}

// Operators made while an atom's arena fills live in its blocks and go with
// it; any other is a heap object of its own. The sanitizers check that
// neither is freed twice and nothing stays behind.
TEST(OperatorStacks, OperatorsMadeWhileAnArenaFillsLiveInIt)
{
    using Ager = AgerSimulator<SimulatorStackBase>;
    EXPECT_EQ(MoldArena::filling(), nullptr);
    std::unique_ptr<Simulator> on_the_heap = std::make_unique<Ager>();
    {
        // Declared before the vector, so it is destroyed after it: deleting an operator reads the
        // tag in front of it, which lies in the arena's memory.
        MoldArena arena;
        std::vector<std::unique_ptr<Simulator>> made;
        {
            const MoldArena::Filling filling(arena);
            EXPECT_EQ(MoldArena::filling(), &arena);
            // Opening the scope alone must not allocate.
            EXPECT_EQ(arena.block_count(), 0u) << "a block only once an operator needs one";
            made.push_back(std::make_unique<Ager>());
            EXPECT_EQ(arena.block_count(), 1u);
            {
                MoldArena inner;
                const MoldArena::Filling nested(inner);
                EXPECT_EQ(MoldArena::filling(), &inner);
                // Locals go in reverse order here: first the operator, then the scope, which
                // restores the outer arena, and last the inner arena with the memory.
                const std::unique_ptr<Simulator> there = std::make_unique<Ager>();
                EXPECT_EQ(inner.block_count(), 1u);
            }
            EXPECT_EQ(MoldArena::filling(), &arena) << "a nested scope gives the outer arena back";
            // A placement takes at least 32 bytes, 16 for the tag and the object rounded up to 16.
            // The 101 operators therefore need at least 3232 bytes, more than the first block's
            // 1024.
            for (int i = 0; i < 100; ++i)
                made.push_back(std::make_unique<Ager>());
            EXPECT_GT(arena.block_count(), 1u) << "a full block is followed by another";
            // Destroys 51 of the 101 operators while the arena still fills; the other 50 go with
            // the vector, after the scope has closed.
            made.resize(50); // destroyed in place: their memory stays the arena's
        }
        EXPECT_EQ(MoldArena::filling(), nullptr);
        const size_t blocks = arena.block_count();
        const std::unique_ptr<Simulator> later = std::make_unique<Ager>();
        // An unchanged count shows that closing the scope, not destroying the arena, is what sends
        // new operators to the heap.
        EXPECT_EQ(arena.block_count(), blocks) << "made on the heap once the scope is gone";
    } // the arena goes after its operators
    // Made before the arena and freed after it, so its delete must depend on neither.
    on_the_heap.reset();
}

} // namespace
