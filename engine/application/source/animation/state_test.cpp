/*
 * Checks how the XML of a state machine becomes State objects: names, segments, kinds, lengths,
 * exits, transitions, animations, trigger keys and templates. Each test writes a small fragment,
 * has the fixture's loader build a machine from it, fetches a state by name and compares its
 * fields. Where bad input is tolerated, a channel capture made before the load holds the logged
 * text for comparison. Tests read a state's fields before they load the next content, so keep that
 * order when adding cases.
 */
#include "animation/state.h"

#include "animation/statemachine.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"
#include "utility/databound.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::State;
using animation::StateMachine;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::message_of;

// One frame in seconds at thirty a second. With the frames timebase a written length of 2 is
// expected as 2 * FRAME, about 0.0667.
constexpr float FRAME = 0.033333335f;

// GoogleTest builds a new fixture for each test, so one test's loader does not reach another; the
// cases inside a test share theirs.
struct StateTest : ::testing::Test {
    vko::testing::MachineLoader loader;
    // The expected indices rest on this order: s0 is 0, s1 is 1 and s2 is 2.
    const char *segments = "<segment name=\"s0\"/><segment name=\"s1\"/><segment name=\"s2\"/>";

    // The state of that name in a machine of this content.
    template <class Kind = State> const Kind &state(const std::string &content, const char *name,
                                                    const std::string &attributes = "")
    {
        const StateMachine &machine = loader.load_quiet(content, attributes);
        const State *found = machine.state(idstring(name));
        // The function returns a reference and so has no null to give; the exception ends the test
        // and is reported as its failure.
        if (found == nullptr)
            throw std::runtime_error(std::string("no state ") + name);
        // A cast to a reference throws std::bad_cast when the state is of another class, so asking
        // for a Kind also checks it.
        return dynamic_cast<const Kind &>(*found);
    }
};

TEST_F(StateTest, NamesAndGroups)
{
    struct Case {
        const char *name;
        // The parts of the name before the last one, with empty parts dropped: "//std//run" leaves
        // std alone, and "/run/" leaves nothing.
        std::vector<idstring> group;
    } cases[] = {
        {"/run/", {}},
        {"run", {}},
        {"std/move/run", {idstring("std"), idstring("move")}},
        {"//std//run", {idstring("std")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup uses the name exactly as written, slashes included; only the group is split
        // from it.
        const State &s = state(std::string("<state type=\"once\" name=\"") + c.name + "\"/>", c.name);
        EXPECT_EQ(s.name, idstring(c.name));
        EXPECT_EQ(s._group, c.group);
        EXPECT_EQ(s.type, idstring("once"));
    }
    // A name with no part between its slashes is refused while loading. The whole message is
    // compared, so its location and condition text count too.
    for (const char *name : {"", "/", "///"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(message_of<vko::ErrorWithCStack>(
                      [&] { loader.load_quiet(std::string("<state type=\"once\" name=\"") + name + "\"/>"); }),
                  "engine/application/source/animation/animationstatemachine:626 _group.size() != 0 Empty state name");
    }
    // The warning comes during the load, so the capture has to exist before it.
    ChannelCapture wrn(vko::WRN);
    state("<state type=\"once\" name=\"a\" group=\"g\"/>", "a");
    EXPECT_EQ(wrn.text(), "[State] Group g for state a was ignored; explicit group assignment is deprecated\n");
}

TEST_F(StateTest, SegmentsAndMutes)
{
    struct Case {
        const char *attributes;
        // Indices are expected in ascending order whatever order the attribute names them in: "s2
        // s1" gives 1, 2.
        std::vector<int32_t> segments;
        std::vector<int32_t> muted;
        const char *logged;
    } cases[] = {
        {"segments=\"s2 s1\"", {1, 2}, {}, ""},
        {"segment=\"s2\" segments=\"s1\"", {2}, {}, ""},
        {"segment=\"\" segments=\"s1\"", {1}, {}, ""},
        {"", {0}, {}, ""},
        {"segments=\"nope\"", {0}, {}, "[StateMachine] State machine m has no segment named nope.\n"},
        {"mute=\"s2 s0 x\"", {0}, {0, 2}, "[StateMachine] State machine m has no segment named x.\n"},
    };
    // A filled segment attribute wins over segments, and an empty one gives way to it. With no
    // known segment named, the state falls back to index 0; an unknown mute is logged and dropped.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        // One capture per case keeps an error of one case out of the next one's comparison.
        ChannelCapture err(vko::ERR);
        const State &s = state(segments + std::string("<state type=\"once\" name=\"a\" ") + c.attributes + "/>", "a");
        EXPECT_EQ(s.segments, c.segments);
        EXPECT_EQ(s.muted_segments, c.muted);
        EXPECT_EQ(err.text(), c.logged);
    }
}

TEST_F(StateTest, KindsAndLoopFlags)
{
    struct Case {
        const char *type;
        const char *kind;
        // The looping and the plain type of a kind share a class, so this flag is all that tells
        // them apart.
        uint8_t loop;
    } cases[] = {
        {"once", typeid(animation::SingleState).name(), 0},
        {"loop", typeid(animation::SingleState).name(), 1},
        {"empty", typeid(animation::EmptyState).name(), 0},
        {"emptyloop", typeid(animation::EmptyState).name(), 1},
        {"mix", typeid(animation::MixState).name(), 0},
        {"mixloop", typeid(animation::MixState).name(), 1},
        {"offset_once", typeid(animation::OffsetState).name(), 0},
        {"offset_loop", typeid(animation::OffsetState).name(), 1},
        {"timeblend", typeid(animation::TimeBlendState).name(), 0},
        {"snapshot", typeid(animation::SnapshotState).name(), 0},
        {"sequence", typeid(animation::SequenceState).name(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const State &s = state(std::string("<state type=\"") + c.type + "\" name=\"a\"/>", "a");
        // On a reference to a polymorphic class typeid gives the object's real class, here the one
        // the loader chose for the type word.
        EXPECT_STREQ(typeid(s).name(), c.kind);
        EXPECT_EQ(s.loop, c.loop);
    }
}

TEST_F(StateTest, LengthsAreConstantAwareAndScaled)
{
    // The constant two is 2, so it gives 2 * FRAME under frames and 2 under seconds. The default
    // of 1 is not scaled: a missing length stays 1 even under frames. An unknown constant is
    // logged and also ends at 1.
    struct Case {
        const char *state;
        const char *attributes;
        float length;
        const char *logged;
    } cases[] = {
        {"<state type=\"empty\" name=\"a\" length=\"two\"/>", "timebase=\"frames\"", 2 * FRAME, ""},
        {"<state type=\"empty\" name=\"a\" length=\"two\"/>", "timebase=\"seconds\"", 2, ""},
        {"<state type=\"empty\" name=\"a\" length=\"+3\"/>", "", 3, ""},
        {"<state type=\"empty\" name=\"a\"/>", "timebase=\"frames\"", 1, ""},
        {"<state type=\"empty\" name=\"a\" length=\"three\"/>", "", 1,
         "[XMLConstants] No constant defined named three\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        ChannelCapture err(vko::ERR);
        const auto &s = state<animation::EmptyState>(std::string("<constant name=\"two\" value=\"2\"/>") + c.state,
                                                     "a", c.attributes);
        EXPECT_FLOAT_EQ(s.length, c.length);
        EXPECT_EQ(err.text(), c.logged);
    }
    EXPECT_EQ(state<animation::SnapshotState>("<state type=\"snapshot\" name=\"a\"/>", "a").length, 31536000);
    EXPECT_EQ(state<animation::TimeBlendState>("<state type=\"timeblend\" name=\"a\" length=\".5\"/>", "a").length,
              0.5f);
}

TEST_F(StateTest, ExitsParametersAndModifiers)
{
    // The template t applies to t/x and t/y through the first part of their names. t/x has exits
    // of its own, while t/y has none and shows what is inherited.
    const StateMachine &machine = loader.load_quiet(R"(
        <state type="template_state" name="t"><exit name="z"/><param name="lean" value="1"/></state>
        <state type="once" name="t/x">
            <exit name="a" weight="3"/><exit name="b"/><exit name="never" weight="0"/>
            <param name="lean" value="0.5"/><param name="speed"/>
            <modifier name="aim" blend="3"/><remove_modifier name="look" blend_out="6"/>
        </state>
        <state type="once" name="t/y"/>)",
                                                    "timebase=\"frames\"");
    const State &x = *machine.state(idstring("t/x"));
    // Exit records hold running totals, not single weights: a takes 3 units, b has the default
    // weight 1 and ends at 3 + 1 = 4. The exit of weight 0 leaves no record.
    EXPECT_EQ(x.exits, (std::vector<State::Exit>{{idstring("a"), 3}, {idstring("b"), 4}}));
    // Only a state without exits takes the template's; z did not show up among those of t/x.
    EXPECT_EQ(machine.state(idstring("t/y"))->exits, (std::vector<State::Exit>{{idstring("z"), 1}}));
    // The loader hands out a const machine, and the expression is needed here as a mutable
    // reference.
    vko::Expression &expression = const_cast<StateMachine &>(machine).expression();
    const int32_t lean = expression.variable_index("lean");
    // Parameters add up instead of replacing each other: the template's lean of 1 comes first,
    // then the state's 0.5. A param without a value gets 0.
    EXPECT_EQ(x.parameters, (std::vector<std::pair<int32_t, float>>{
                                {lean, 1}, {lean, 0.5f}, {expression.variable_index("speed"), 0}}));
    EXPECT_EQ(expression.value(lean).z, 1); // added by the template's param
    ASSERT_EQ(x.modifiers.size(), 1u);
    EXPECT_EQ(x.modifiers[0].name, idstring("aim"));
    // The given flags record whether the attribute was written, which the number alone could not
    // tell. Three frames make a blend of 0.1 seconds.
    EXPECT_EQ(x.modifiers[0].blend_given, 1);
    EXPECT_FLOAT_EQ(x.modifiers[0].blend, 3 * FRAME);
    EXPECT_EQ(x.modifiers[0].blend_out_given, 0);
    ASSERT_EQ(x.remove_modifiers.size(), 1u);
    EXPECT_EQ(x.remove_modifiers[0].blend_given, 0);
    EXPECT_FLOAT_EQ(x.remove_modifiers[0].blend_out, 6 * FRAME);
}

// A weight beyond the bound is refused with one line naming the file, the
// value and the bound; the bound's weight is used.
TEST_F(StateTest, ExitWeightsAreBounded)
{
    ChannelCapture err(vko::ERR);
    // The scope supplies the file name that the error text cites, so it must be open while the
    // state loads.
    const vko::DataFileScope reading("data/animation/machines/m.xml");
    const State &s = state("<state type=\"once\" name=\"a\"><exit name=\"b\" weight=\"2000000000\"/>"
                           "<exit name=\"c\" weight=\"1024\"/></state>",
                           "a");
    // Totals again: the bounded exit ends at 1024 and the next, exactly at the bound and accepted,
    // at 1024 + 1024 = 2048.
    EXPECT_EQ(s.exits, (std::vector<State::Exit>{{idstring("b"), 1024}, {idstring("c"), 2048}}));
    EXPECT_EQ(err.text(), "[State] weight of exit b in state a 2000000000 in data/animation/machines/m.xml is above "
                          "its bound 1024; 1024 is used\n");
}

// Weights cost no memory of their own: twenty thousand exits at the bound
// keep twenty thousand records, and the units fall to them in order.
TEST_F(StateTest, ManyHeavyExitsKeepOneRecordEach)
{
    std::string exits;
    for (int i = 0; i < 20000; ++i)
        exits += "<exit name=\"e" + std::to_string(i) + "\" weight=\"1024\"/>";
    const State &s = state("<state type=\"once\" name=\"a\">" + exits + "</state>", "a");
    ASSERT_EQ(s.exits.size(), 20000u);
    // The units are the sum of all weights, 20,480,000 here, though only 20,000 records exist.
    EXPECT_EQ(s.exit_units(), 20000u * 1024u);
    // An exit owns the units from the previous total up to just below its own. Unit 1023 is the
    // last of e0, 1024 the first of e1, and 5 * 1024 + 7 = 5127 falls to e5.
    const struct {
        uint64_t unit;
        const char *exit;
    } cases[] = {{0, "e0"}, {1023, "e0"}, {1024, "e1"}, {5 * 1024 + 7, "e5"}, {20000u * 1024u - 1, "e19999"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(s.exit_at(c.unit), idstring(c.exit));
    }
}

TEST_F(StateTest, DefaultsAreReadFirst)
{
    // The default element stands after to_group on purpose: g must still get its blend_out of
    // 0.75, while its own time of 0.25 beats the default blend. h gives no time and takes the
    // default 0.5.
    const State &s = state("<state type=\"once\" name=\"a\"><to_group name=\"g\" time=\"0.25\"/>"
                           "<default blend_out=\"0.75\" blend=\"0.5\"/><from_group name=\"h\"/></state>",
                           "a");
    const animation::Transition &g = s.transitions.to_groups.find({idstring("g")});
    EXPECT_EQ(g.time, 0.25f);
    EXPECT_EQ(g.blend_out, 0.75f);
    EXPECT_EQ(s.transitions.from_groups.find({idstring("h")}), 0.5f);
}

TEST_F(StateTest, AnimationsOfTheKinds)
{
    const auto &single = state<animation::SingleState>(
        "<state type=\"loop\" name=\"a\"><anim name=\"walk\"/><anim name=\"run\" weight=\"0.5\"/></state>", "a");
    // An animation without a weight counts as 1 in a single state.
    EXPECT_EQ(single.animations, (std::vector<std::pair<idstring, float>>{{idstring("walk"), 1},
                                                                           {idstring("run"), 0.5f}}));
    const auto &mix = state<animation::MixState>(
        "<state type=\"mix\" name=\"a\"><anim name=\"walk\"/><anim name=\"run\" weight=\"speed\"/></state>", "a");
    EXPECT_EQ(mix.animation_count, 2);
    EXPECT_TRUE(mix.weights[0].instructions.empty()); // no weight: an empty expression
    EXPECT_EQ(mix.weights[0].constant, vko::Vector3(0, 0, 0));
    EXPECT_FALSE(mix.weights[1].instructions.empty());
    // The loader's machine goes by the name m; it is fetched again here because state() returns
    // only the state.
    StateMachine &machine = *loader.tree.manager.state_machine(idstring("m"));
    // MixState::reweigh writes the playing speed to this variable, so it has to be the index the
    // weight expressions use.
    EXPECT_EQ(mix.speed_variable, machine.expression().variable_index("speed"));
    const auto &blend = state<animation::TimeBlendState>(
        "<state type=\"timeblend\" name=\"a\"><anim name=\"walk\"/>"
        "<anim name=\"run\" weight=\"2\" time=\"3\"/></state>",
        "a");
    ASSERT_EQ(blend.weights.size(), 2u);
    // Unlike a mix, a time blend fills in a missing weight with 1 and a missing time with 0.
    EXPECT_EQ(blend.weights[0].constant.x, 1);
    EXPECT_EQ(blend.times[0].constant.x, 0);
    EXPECT_EQ(blend.weights[1].constant.x, 2);
    EXPECT_EQ(blend.times[1].constant.x, 3);
    const auto &offset = state<animation::OffsetState>(
        "<state type=\"offset_loop\" name=\"a\" modifier=\"lean\"><anim name=\"x\"/></state>", "a");
    EXPECT_EQ(offset.modifier_name, idstring("lean"));
    EXPECT_EQ(offset.animations.size(), 1u);
}

TEST_F(StateTest, SequenceItems)
{
    const auto &s = state<animation::SequenceState>(R"(
        <state type="sequence" name="a"><sequence>
            <item at="10" anim="draw" from="0.25" to="1" time="20"/>
            <whatever anim="aim"/>
            <item at="5" anim="holster" time="5"/>
        </sequence></state>)",
                                                    "a", "timebase=\"frames\"");
    // Each child of the sequence counts as an item whatever its tag, and items keep their written
    // order even though their times are 10, 0 and 5.
    ASSERT_EQ(s.items.size(), 3u);
    EXPECT_FLOAT_EQ(s.items[0].at, 10 * FRAME);
    EXPECT_EQ(s.items[0].anim, idstring("draw"));
    EXPECT_EQ(s.items[0].from, 0.25f);
    EXPECT_EQ(s.items[0].to, 1);
    EXPECT_FLOAT_EQ(s.items[0].time, 20 * FRAME);
    // Missing attributes take 0.
    EXPECT_EQ(s.items[1].at, 0);
    EXPECT_EQ(s.items[1].time, 0);
    EXPECT_EQ(s.items[1].to, 0);
    // The length is the latest end among the items, not the end of the last one: draw ends at
    // frame 30, holster already at frame 10.
    EXPECT_FLOAT_EQ(s.length, 10 * FRAME + 20 * FRAME);
}

TEST_F(StateTest, KeysTakeTheMachinesTimebase)
{
    // A timebase on the keys element overrides the machine's. The key at 3 lies at 0.1 seconds
    // under frames and at 3 under the others; relative also sets unscaled.
    struct Case {
        const char *keys;
        float time_base;
        uint8_t unscaled;
    } cases[] = {
        {"<keys><key at=\"3\"/></keys>", FRAME, 0},
        {"<keys timebase=\"seconds\"><key at=\"3\"/></keys>", 1, 0},
        {"<keys timebase=\"relative\"><key at=\"3\"/></keys>", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        const State &s = state(std::string("<state type=\"once\" name=\"a\">") + c.keys + "</state>", "a",
                               "timebase=\"frames\"");
        EXPECT_FLOAT_EQ(s.trigger_keys.time_base, c.time_base);
        EXPECT_EQ(s.trigger_keys.unscaled, c.unscaled);
        ASSERT_EQ(s.trigger_keys.triggers.size(), 1u);
        EXPECT_FLOAT_EQ(s.trigger_keys.triggers[0].time, 3 * c.time_base);
    }
}

TEST_F(StateTest, TemplatesGiveTheirDefinitionButNotTheirSpeed)
{
    const StateMachine &machine = loader.load_quiet(std::string(segments) + R"(
        <state type="template_state" name="move" speed="2" segments="s2" mute="s1" type_word="x">
            <keys><key at="enter"/></keys></state>
        <state type="loop" name="move/run/fast" mute="s0"/>
        <state type="once" name="move/walk" segments="s1"/>)");
    const State &fast = *machine.state(idstring("move/run/fast"));
    // The state names no segments, so the template's s2 applies; move/walk below names s1 and
    // keeps only that.
    EXPECT_EQ(fast.segments, std::vector<int32_t>{2});
    // Mutes are joined, not replaced: 0 from the state and 1 from the template.
    EXPECT_EQ(fast.muted_segments, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(fast.speed.constant.x, 1);
    // Trigger keys are linked to the template's by pointer instead of being copied.
    EXPECT_EQ(fast.trigger_keys.parent, &machine.template_states()[0]->trigger_keys);
    EXPECT_EQ(fast._group, (std::vector<idstring>{idstring("move"), idstring("run")}));
    EXPECT_EQ(machine.state(idstring("move/walk"))->segments, std::vector<int32_t>{1});
}

} // namespace
