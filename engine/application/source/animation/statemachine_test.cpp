/*
 * Loads small machines from XML strings and checks the definition that results, together with the
 * exact text written to the warning and error channels. Many tests are tables of cases run in one
 * loop, each case loading a machine of its own. A channel capture is created before the call whose
 * messages it checks, and since whole texts are compared, rewording a message in the loader means
 * changing it here too. The last test loads the test character's machine from the data directory
 * instead.
 */
#include "animation/statemachine.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/expression.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using animation::State;
using animation::StateMachine;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::message_of;

// Turns interned names into plain strings, so lists can be compared with literals and a failure
// shows readable text.
std::vector<std::string> texts(const std::vector<idstring> &names)
{
    std::vector<std::string> out;
    for (idstring name : names)
        out.push_back(name.s());
    return out;
}

// GoogleTest makes a new fixture for each test, so files and machines do not carry over between
// tests. Within one test they do: the cases of a loop share the loader.
struct StateMachineTest : ::testing::Test {
    vko::testing::MachineLoader loader;
    // Puts a file where the loader's tree will find it; it must be written before the load that
    // includes it.
    void write(const std::string &path, const std::string &text) { loader.tree.files.dir.write(path, text); }
};

// Words the format does not know are said once each, naming the file they
// are in (the machine's, or the states file it includes) and the word; what
// they do stays: an unknown state is skipped, an unknown timebase reads as
// the relative one for the machine and as seconds for keys.
TEST_F(StateMachineTest, UnknownWordsAreSaidWithTheirFileAndValue)
{
    // The root tag is arbitrary on purpose, as an include reads the children and ignores the tag
    // around them.
    write("more.xml", R"(<anything><state type="whirl" name="w"/></anything>)");
    struct Case {
        const char *what;
        std::string machine; // the state_machine element
        const char *file;
        const char *logged;
        bool has_s; // whether the machine has its state "s"
    } cases[] = {
        {"a machine timebase", R"(<state_machine name="m" timebase="minutes"/>)", "data\\anim\\m.xml",
         "[StateMachine] Unknown timebase \"minutes\" of state machine m in data/anim/m.xml: switch times are "
         "fractions of each state's length\n",
         false},
        {"a state type", R"(<state_machine name="m"><state type="twirl" name="s"/></state_machine>)",
         "data/anim/m.xml",
         "[StateMachine] Unknown state type \"twirl\" of state s in data/anim/m.xml: the state is skipped\n", false},
        {"a state type in an included file",
         R"(<state_machine name="m"><states file="more.xml"/><state type="once" name="s"/></state_machine>)",
         "data/anim/m.xml", "[StateMachine] Unknown state type \"whirl\" of state w in more.xml: the state is skipped\n",
         true},
        {"a state type of a machine read from no file",
         R"(<state_machine name="m"><state type="" name="s"/></state_machine>)", "",
         "[StateMachine] Unknown state type \"\" of state s of state machine m: the state is skipped\n", false},
        {"a keys timebase",
         R"(<state_machine name="m"><state type="once" name="s"><keys timebase="ticks"/></state></state_machine>)",
         "data/anim/m.xml",
         "[State] Unknown timebase \"ticks\" of the keys of state s in data/anim/m.xml: their times are read as "
         "seconds\n",
         true},
        {"known words", R"(<state_machine name="m" timebase="relative"><state type="loop" name="s">
                              <keys timebase="frames"/></state></state_machine>)",
         "data/anim/m.xml", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only warnings are captured. These machines have no default states either, but that is
        // said on the error channel and would not show up here.
        ChannelCapture wrn(vko::WRN);
        // Takes the whole element and the file it is said to come from, so a case can vary the
        // machine's attributes and leave the file empty.
        loader.apply(c.machine, c.file);
        EXPECT_EQ(wrn.text(), c.logged);
        // Each case loads another machine named m, and the later one replaces the earlier, so this
        // finds the one just loaded.
        const StateMachine *machine = loader.tree.manager.state_machine(idstring("m"));
        // Stops the test here on failure, since the next check dereferences the pointer.
        ASSERT_NE(machine, nullptr);
        EXPECT_EQ(machine->state(idstring("s")) != nullptr, c.has_s);
    }
}

// Parents are indices into the names. Segments a, b, c with c below a give -1, 0, 0: b chains
// below a by default, while c skips b because it names its parent. An unknown parent leaves the
// segment a root and writes one error line.
TEST_F(StateMachineTest, Segments)
{
    write("inc.xml", "<anything><state type=\"once\" name=\"x\"/></anything>");
    struct Case {
        const char *content;
        std::vector<std::string> names;
        std::vector<int32_t> parents;
        const char *logged;
    } cases[] = {
        {"<default state=\"x\"/>", {"default"}, {-1}, ""},
        {"<default state=\"x\"/><segment name=\"a\"/><segment name=\"b\"/>", {"a", "b"}, {-1, 0}, ""},
        {"<default state=\"x\"/><segment name=\"a\"/><segment name=\"b\"/><segment name=\"c\" parent=\"a\"/>",
         {"a", "b", "c"},
         {-1, 0, 0},
         ""},
        {"<default state=\"x\"/><segment name=\"a\"/><segment name=\"c\" parent=\"none\"/>",
         {"a", "c"},
         {-1, -1},
         "[StateMachine] State machine m has no segment named none.\n"},
        // The include closes on its own: no default yet, and "default" becomes segment 0.
        {"<states file=\"inc.xml\"/><segment name=\"upper\"/><default state=\"x\"/>",
         {"default", "upper"},
         {-1, 0},
         "[StateMachine] State machine m has no default states.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        // A new capture for each case, so the text compared comes from that load alone.
        ChannelCapture err(vko::ERR);
        const StateMachine &machine = loader.load(c.content);
        EXPECT_EQ(texts(machine.segment_names()), c.names);
        EXPECT_EQ(machine.segment_parents(), c.parents);
        EXPECT_EQ(err.text(), c.logged);
    }
}

TEST_F(StateMachineTest, IncludesFromFilesAndTheDatabase)
{
    // Both sources use the name "more": with the ending it is the file, without it the database
    // entry, so a mix-up would show in the state names.
    write("more.xml", "<states><state type=\"once\" name=\"from_file\"/></states>");
    loader.tree.add_entry("animation_states", "more", "<states><state type=\"once\" name=\"from_db\"/></states>");
    const StateMachine &machine =
        loader.load_quiet("<states file=\"more.xml\"/><states file=\"more\"/><state type=\"once\" name=\"own\"/>");
    // States from the file, the database and the machine itself end up in one sorted list,
    // whatever order they were read in.
    EXPECT_EQ(texts(machine.state_names()), (std::vector<std::string>{"from_db", "from_file", "own"}));
    // The place in front of the message is fixed text given by the loader, not the position of the
    // throw, so it must match exactly.
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { loader.load_quiet("<states file=\"missing\"/>"); }),
              "engine/application/source/animation/animationstatemachine:2366 e.valid() "
              "Animation states missing not found in database.");
}

// What the states of an included file refuse names that file, not the
// machine's own.
TEST_F(StateMachineTest, RefusalsInsideAnIncludeNameTheIncludedFile)
{
    // Both includes go over the same bound, but with different states, exits and weights, so each
    // expected line can be traced to its source.
    write("heavy.xml", "<states><state type=\"once\" name=\"a\"><exit name=\"b\" weight=\"2000000000\"/>"
                       "</state></states>");
    // The path of the file that holds the entry; a message about the entry's content must name
    // this path and not the word "heavy".
    const std::string entry_file =
        loader.tree.add_entry("animation_states", "heavy",
                              "<states><state type=\"once\" name=\"c\"><exit name=\"d\" weight=\"2100000000\"/>"
                              "</state></states>");
    ChannelCapture err(vko::ERR);
    // The default stands before the includes because each include closes with its own check for
    // default states. Placed after them, it would add error lines to the captured text.
    loader.load("<default state=\"a\"/><states file=\"heavy.xml\"/><states file=\"heavy\"/>");
    EXPECT_EQ(err.text(), "[State] weight of exit b in state a 2000000000 in heavy.xml is above its bound 1024; "
                          "1024 is used\n"
                          "[State] weight of exit d in state c 2100000000 in " + entry_file +
                              " is above its bound 1024; 1024 is used\n");
}

// a.xml includes b.xml, which includes a.xml again: that inner step is refused while the rest of
// both files is kept.
TEST_F(StateMachineTest, AnIncludeLeadingBackToItselfIsReadOnce)
{
    write("a.xml", "<states><state type=\"once\" name=\"in_a\"/><states file=\"b.xml\"/></states>");
    write("b.xml", "<states><state type=\"once\" name=\"in_b\"/><states file=\"a.xml\"/></states>");
    ChannelCapture err(vko::ERR);
    const StateMachine &machine = loader.load_quiet("<states file=\"a.xml\"/><states file=\"a.xml\"/>");
    // The machine lists a.xml twice in a row. The first reading has ended by the second, so it is
    // allowed, runs into the same loop through b.xml and reports it again: two lines in all.
    EXPECT_EQ(err.text(), "[StateMachine] Animation states a.xml include themselves in state machine m\n"
                          "[StateMachine] Animation states a.xml include themselves in state machine m\n");
    // Both files were read twice, yet each name appears once because closing the content removes
    // duplicates.
    EXPECT_EQ(texts(machine.state_names()), (std::vector<std::string>{"in_a", "in_b"}));
}

// Only the exact words "frames" and "seconds" make switch times absolute. "Frames" with a capital
// counts as unknown, so it is relative with scale 1, just like a machine without a timebase.
TEST_F(StateMachineTest, TimebaseIsComparedExactly)
{
    struct Case {
        const char *attributes;
        float scale;
        bool relative;
    } cases[] = {
        {"timebase=\"frames\"", 0.033333335f, false},
        {"timebase=\"seconds\"", 1, false},
        {"timebase=\"Frames\"", 1, true},
        {"", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        // The content is empty; the second argument supplies the attributes of the machine's
        // element.
        const StateMachine &machine = loader.load_quiet("", c.attributes);
        EXPECT_EQ(machine.time_scale(), c.scale);
        EXPECT_EQ(machine.relative_time(), c.relative);
    }
}

TEST_F(StateMachineTest, ChildrenOfTheMachine)
{
    ChannelCapture err(vko::ERR);
    // Puts every kind of child in one machine, including a constant given twice, states of unknown
    // or absent type, and a tag that does not exist.
    StateMachine &machine = loader.load_quiet(R"(
        <constant name="c" value="1"/><constant name="c" value="2.5"/>
        <global name="speed" value="7"/><global name="g" value="3"/>
        <default state=""/>
        <state type="nonsense" name="ghost"/><state name="typeless"/>
        <bogus/>
        <state type="once" name="idle"><to name="only_a_target"/></state>
        <state type="template_state" name="tmpl"/>)");
    // Only the unknown tag is an error. The two states that are skipped give warnings, which go to
    // the other channel.
    EXPECT_EQ(err.text(), "[StateMachine] Unexpected xml node bogus in state machine m\n");
    EXPECT_EQ(machine.constants().at(idstring("c")), 2.5f);
    vko::Expression &expression = machine.expression();
    ASSERT_EQ(machine.globals().size(), 2u);
    // The global "speed" gets the index of the variable the machine was built with; its value 7 is
    // recorded in the globals only.
    EXPECT_EQ(machine.globals()[0].variable, expression.variable_index("speed"));
    EXPECT_EQ(machine.globals()[0].value, 7);
    EXPECT_EQ(expression.value(expression.variable_index("speed")).x, 1); // shared, not changed
    // A new global fills all three components with its value, so y is as good a check as x.
    EXPECT_EQ(expression.value(machine.globals()[1].variable).y, 3);
    // The loader's quiet form supplies the default "idle" ahead of the content, which itself gives
    // only the empty one. The empty name is kept as it is.
    EXPECT_EQ(texts(machine.default_states()), (std::vector<std::string>{"idle", ""}));
    // "only_a_target" has no state behind it but is named by a transition, so it needs an index.
    // The template and the skipped states have none.
    EXPECT_EQ(texts(machine.state_names()), (std::vector<std::string>{"idle", "only_a_target"}));
    EXPECT_EQ(machine.states().size(), 1u);
    EXPECT_EQ(machine.template_states().size(), 1u);
    // Templates are held apart, so neither the look-up by name nor the index knows them.
    EXPECT_EQ(machine.state(idstring("tmpl")), nullptr);
    EXPECT_EQ(machine.state_name_to_index(idstring("tmpl")), -1);
    EXPECT_EQ(machine.state_name_to_index(idstring("ghost")), -1);
}

// Template, once, mix and sequence states share a single type id; what kind of state it is does
// not show in it.
TEST_F(StateMachineTest, MachinesAndEveryKindOfStateAnswerTheirTypeIds)
{
    const StateMachine &machine = loader.load_quiet(R"(<state type="template_state" name="t"/>
        <state type="once" name="a"/><state type="mix" name="b"/><state type="sequence" name="c"/>)");
    struct Case {
        const char *what;
        const vko::CanHaveWeakPointer *object;
        uint32_t type_id;
    } cases[] = {
        {"machine", &machine, 0x18A9AA12},
        {"template", machine.template_states()[0].get(), 0xB54552F1},
        {"once", machine.state(idstring("a")), 0xB54552F1},
        {"mix", machine.state(idstring("b")), 0xB54552F1},
        {"sequence", machine.state(idstring("c")), 0xB54552F1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.object->type_id(), c.type_id);
        EXPECT_TRUE(c.object->is_kind_of(c.type_id));
        // An id that the machine and the states have in common, answered in addition to their own.
        EXPECT_TRUE(c.object->is_kind_of(0x0024AA91));
        // Checks each object against the other side's id: a machine must not pass for a state, nor
        // a state for a machine.
        EXPECT_FALSE(c.object->is_kind_of(c.type_id == 0x18A9AA12 ? 0xB54552F1 : 0x18A9AA12));
    }
}

TEST_F(StateMachineTest, MissingStateIsReportedWithTheUnit)
{
    const StateMachine &machine = loader.load_quiet("<state type=\"once\" name=\"idle\"/>");
    // Captured after loading, so only the look-ups below can add text.
    ChannelCapture err(vko::ERR);
    EXPECT_NE(machine.state(idstring("idle"), "hero"), nullptr);
    EXPECT_EQ(machine.state(idstring("nope")), nullptr);
    EXPECT_EQ(machine.state(idstring("nope"), "hero"), nullptr);
    // Two look-ups failed but one line is expected: the form without a unit returns null silently.
    EXPECT_EQ(err.text(), "[StateMachine] No state nope in machine m in unit hero\n");
}

// The order Python's sorted() gives for the names' UTF-8 bytes.
TEST_F(StateMachineTest, StateNamesAreSortedByTheirBytes)
{
    const StateMachine &machine = loader.load_quiet(R"(
        <state type="once" name="walk"><to name="Walk"/><block name="_b"/></state>
        <state type="once" name="std/idle"><to name="std/Idle"/></state>
        <state type="loop" name="&#233;t&#233;"/>
        <state type="once" name="a b"/>
        <state type="once" name="walk"/>
        <state type="empty" name="z9"><to name="z10"/></state>)");
    // Upper case sorts before "_" and "_" before lower case. "z10" comes before "z9" because the
    // byte of 1 is less than that of 9, with no regard for numbers. The accented name begins with
    // byte c3, above all ASCII, so it is last only if bytes compare as unsigned. "walk" is
    // declared twice and listed once.
    const std::vector<std::string> expected = {"Walk", "_b", "a b", "std/Idle", "std/idle",
                                               "walk", "z10", "z9", "\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(texts(machine.state_names()), expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        const idstring name(expected[i]);
        // Position in the expected list and index must agree, as the index is nothing but the
        // place in the sorted names.
        EXPECT_EQ(machine.state_name_to_index(name), static_cast<int32_t>(i));
        EXPECT_EQ(machine.index_to_state_name(machine.state_name_to_index(name)), name);
    }
}

// States made at run time keep the indices the files gave: a new name is
// appended once after the sorted ones and found there, a known one stays
// where it is; the map finds the newest state, the one it replaced lives on.
TEST_F(StateMachineTest, StatesAddedAtRunTimeKeepTheIndicesOfTheFiles)
{
    StateMachine &machine = loader.load_quiet(R"(
        <state type="once" name="walk"><to name="jump"/></state><state type="loop" name="idle"/>)");
    // Kept to be read again after a new "walk" has taken its place in the map.
    State *first_walk = machine.state(idstring("walk"));
    // The cases build on each other: every row lists the names after all the adds up to and
    // including its own.
    struct Case {
        const char *name;
        std::vector<std::string> names; // after the add
    } cases[] = {
        {"wave", {"idle", "jump", "walk", "wave"}},
        {"aaa", {"idle", "jump", "walk", "wave", "aaa"}}, // before them all by its bytes
        {"walk", {"idle", "jump", "walk", "wave", "aaa"}},
        {"jump", {"idle", "jump", "walk", "wave", "aaa"}}, // a transition target's name is known too
        {"wave", {"idle", "jump", "walk", "wave", "aaa"}},
    };
    std::vector<State *> made;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made directly, without a file: add_state() needs nothing but the name to file it.
        auto state = std::make_unique<animation::SingleState>(machine);
        state->name = idstring(c.name);
        made.push_back(&machine.add_state(std::move(state)));
        EXPECT_EQ(texts(machine.state_names()), c.names);
        EXPECT_EQ(machine.state(idstring(c.name)), made.back());
        // Goes through all the names after each add, not just the new one, since none of the
        // earlier indices may have moved. "aaa" is the telling case: it would sort first but must
        // be found at 4.
        for (size_t i = 0; i < c.names.size(); ++i) {
            const idstring name(c.names[i]);
            EXPECT_EQ(machine.state_name_to_index(name), static_cast<int32_t>(i)) << c.names[i];
            EXPECT_EQ(machine.index_to_state_name(static_cast<int32_t>(i)), name);
        }
    }
    EXPECT_EQ(machine.state_name_to_index(idstring("nope")), -1);
    // This reads through the old pointer, so the replaced state must still exist.
    EXPECT_EQ(first_walk->name.s(), "walk") << "the replaced state lives with the machine";
    // The first "wave" was itself replaced by the last case, so a state made at run time is kept
    // in the same way as one from the files.
    EXPECT_EQ(made[0]->name.s(), "wave");
}

TEST_F(StateMachineTest, UnblockActionsAreBoundToTheState)
{
    // Four ways a state can handle unblocking: a leaves the state open, b names another state, c
    // leaves it open but clears on exit itself, d leaves it open in two keys.
    const StateMachine &machine = loader.load_quiet(R"(
        <state type="once" name="a"><keys><key at="enter" unblock_group="std"/></keys></state>
        <state type="once" name="b"><keys><key at="enter" unblock_group="std" for_state="x"/></keys></state>
        <state type="once" name="c"><keys><key at="enter" unblock_group="std"/>
                                          <key at="exit" clear_unblocks_for="c"/></keys></state>
        <state type="once" name="d"><keys><key at="enter" unblock_group="std"/>
                                          <key at="0.5" unblock_group="upper"/></keys></state>)");
    struct Case {
        // For c the second entry is empty: that is its exit key, which clears unblocks but has no
        // group to unblock, so nothing is bound to it.
        const char *state;
        std::vector<std::string> for_states; // of the file's keys, in order
        bool exit_added;
    } cases[] = {
        {"a", {"a"}, true},
        {"b", {"x"}, false},
        {"c", {"c", ""}, false},
        {"d", {"d", "d"}, true}, // every unbound one, and one exit for them all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        const animation::TriggerList &keys = machine.state(idstring(c.state))->trigger_keys;
        // The count shows that at most one trigger was added, and only where it is expected.
        ASSERT_EQ(keys.triggers.size(), c.for_states.size() + (c.exit_added ? 1 : 0));
        for (size_t i = 0; i < c.for_states.size(); ++i)
            EXPECT_EQ(keys.triggers[i].action.for_state, idstring(c.for_states[i])) << i;
        // Only b is without a clearing trigger: its key is for state x, so nothing was bound to b
        // itself.
        EXPECT_EQ(keys.clears_unblocks_for(idstring(c.state)), std::string(c.state) != "b");
        if (!c.exit_added)
            continue;
        // The added exit is appended behind the file's own keys, so it is the last one.
        const animation::StateTrigger &added = keys.triggers.back();
        EXPECT_EQ(added.kind, animation::StateTrigger::EXIT);
        EXPECT_EQ(added.mix, animation::StateTrigger::ALWAYS);
        EXPECT_EQ(added.action.clear_unblocks_for, idstring(c.state));
    }
}

TEST(StateMachineRange, FadesOutsideTheRange)
{
    // Worked by hand: x = 12 lies 2 above 10, so with fade 4 it gives 1 - 2/4 = 0.5, and x = -2
    // mirrors that below 0. x = -8 would give -1 and is held at 0. With fade 0, x = 10 still
    // counts as inside and x = 11 drops to 0 at once.
    struct Case {
        float x, low, high, fade, value;
    } cases[] = {
        {5, 0, 10, 0, 1}, {12, 0, 10, 4, 0.5f}, {-8, 0, 10, 4, 0}, {10, 0, 10, 0, 1},
        {10, 0, 10, 4, 1}, {-2, 0, 10, 4, 0.5f}, {11, 0, 10, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.low << " " << c.high << " " << c.fade);
        EXPECT_FLOAT_EQ(animation::range(c.x, c.low, c.high, c.fade), c.value);
    }
}

TEST_F(StateMachineTest, ExpressionsSeeRangeAndSpeed)
{
    StateMachine &machine = loader.load_quiet("");
    vko::ExpressionProgram program;
    // The range gives 0.5 in each component and "speed" starts at (1, 1, 1), so the sum is 1.5
    // throughout. This also checks that the arguments are popped in the right order.
    machine.expression().compile("range(12, 0, 10, 4) + speed", program);
    EXPECT_EQ(machine.expression().evaluate_vector3(program), vko::Vector3(1.5f, 1.5f, 1.5f));
}

TEST_F(StateMachineTest, LaterMachineOfTheSameNameReplacesTheFirst)
{
    const StateMachine *first = &loader.load_quiet("<state type=\"once\" name=\"a\"/>");
    const StateMachine *second = &loader.load_quiet("<state type=\"once\" name=\"b\"/>");
    // Only the two addresses are compared; the first machine is not read once the second has
    // replaced it.
    EXPECT_NE(first, second);
    EXPECT_EQ(texts(second->state_names()), (std::vector<std::string>{"b"}));
}

} // namespace

namespace {

// The test character's machine file, as start-up reads it.
TEST(StateMachineFixture, TheCharactersMachineLoadsAtStartUp)
{
    // Uses a tree of its own instead of the fixture's loader, since the machine comes from a
    // directory of files and not from a string.
    vko::testing::AnimationTree tree;
    ChannelCapture err(vko::ERR);
    tree.manager.load_state_machines("data/animation/machines");
    // Loading must be free of error lines, for instance about missing default states, unknown
    // segments or unknown tags.
    EXPECT_EQ(err.text(), "");
    const StateMachine *machine = tree.manager.state_machine(idstring("human"));
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(texts(machine->segment_names()), (std::vector<std::string>{"base", "upper"}));
    EXPECT_EQ(texts(machine->state_names()),
              (std::vector<std::string>{"std/idle", "std/lean", "std/run", "std/walk", "weapon/rifle/fire",
                                        "weapon/rifle/reload"}));
    const animation::State &fire = *machine->state(idstring("weapon/rifle/fire"));
    // The file gives times in frames: 10 frames at a thirtieth of a second are about 0.333
    // seconds.
    EXPECT_FLOAT_EQ(fire.transitions.transition(idstring("weapon/rifle/reload"))->time, 10 * 0.033333335f);
    // The template's unblock is bound to the state, which clears it on exit.
    EXPECT_EQ(fire.trigger_keys.parent->triggers.at(0).action.for_state, idstring("weapon/rifle/fire"));
    // The template's triggers stay in the parent list, so the state's own list holds nothing but
    // the exit added on loading.
    ASSERT_EQ(fire.trigger_keys.triggers.size(), 1u);
    EXPECT_EQ(fire.trigger_keys.triggers[0].action.clear_unblocks_for, idstring("weapon/rifle/fire"));
    const animation::State &walk = *machine->state(idstring("std/walk"));
    EXPECT_FLOAT_EQ(walk.transitions.transition(idstring("std/run"))->time, 6 * 0.033333335f);
    // Asking by state object must give the same 6 frames, 0.2 seconds, as a look-up by name would
    // for a transition of that length.
    EXPECT_FLOAT_EQ(walk.transitions.transition_to(machine->state(idstring("std/idle"))).time, 6 * 0.033333335f);
    EXPECT_EQ(walk.exits, (std::vector<animation::State::Exit>{{idstring("std/idle"), 1}}));
    // Segments are stored as indices, so 0 stands for "base", the first segment name.
    EXPECT_EQ(walk.segments, std::vector<int32_t>{0});
}

} // namespace
