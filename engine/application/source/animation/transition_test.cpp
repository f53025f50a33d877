/*
 * Loads small XML state machines through a shared loader and checks the transition tables that
 * come out: how redirects, timing, groups, blocks and template entries are stored, and what the
 * lookups then answer. Each test writes its own states as XML text. Loads that are meant to fail
 * are turned into their error message, and logged text is read from a capture opened before the
 * load. The last test also sets the random state, so that the choice between several redirects can
 * be predicted exactly.
 */
#include "animation/transition.h"

#include "animation/statemachine.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/random.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using animation::RedirectData;
using animation::State;
using animation::StateMachine;
using animation::Transition;
using animation::TransitionTable;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::message_of;

// Start of the expected assertion messages. A case adds the line number and the text of the failed
// condition, so both are part of what is compared.
constexpr char SOURCE[] = "engine/application/source/animation/animationstatemachine:";

struct TransitionTest : ::testing::Test {
    vko::testing::MachineLoader loader;

    // The lookup's result is dereferenced at once, so the content must define a state of the given
    // name.
    const State &state(const std::string &content, const char *name = "a")
    {
        return *loader.load_quiet(content).state(idstring(name));
    }
    std::string error_of(const std::string &content)
    {
        // The load runs inside the lambda, so the exception is thrown while message_of is there to
        // receive it.
        return message_of<vko::ErrorWithCStack>([&] { loader.load_quiet(content); });
    }
};

// Names keep their stored order, so one vector comparison checks count, order and text together. A
// transition without redirects gives an empty vector, while one redirect without a target gives a
// single "".
std::vector<std::string> redirect_targets(const Transition &t)
{
    std::vector<std::string> out;
    for (const RedirectData &r : t.redirects)
        out.push_back(r.target.s());
    return out;
}

TEST_F(TransitionTest, Redirects)
{
    // "t" is the template of "t/a" and "t/x". "t/a" declares "b" itself, while "t/x" declares
    // nothing and can only answer from the template.
    const StateMachine &machine = loader.load_quiet(R"(
        <state type="template_state" name="t"><to name="b" redirect="r3"/></state>
        <state type="once" name="t/a">
            <to name="b" redirect="r1"/><to name="b" redirect="r2"/>
            <to name="c" redirect=""/><to name="d"/>
            <to name="e" redirect="f" time="0.5" blend_out="0.25" ready="0.1" ready_end="0.2"/>
        </state>
        <state type="once" name="t/x"/>)");
    const TransitionTable &table = machine.state(idstring("t/a"))->transitions;
    // Two `to` elements of one name add up to one transition with both redirects in file order.
    // The template's "r3" is not mixed in.
    EXPECT_EQ(redirect_targets(*table.transition(idstring("b"))), (std::vector<std::string>{"r1", "r2"}));
    // An attribute that is present but empty is stored as the name "(empty)". This keeps it apart
    // from "d" below, which has no redirect attribute and whose target stays an empty name.
    EXPECT_EQ(redirect_targets(*table.transition(idstring("c"))), std::vector<std::string>{"(empty)"});
    EXPECT_EQ(redirect_targets(*table.transition(idstring("d"))), std::vector<std::string>{""});
    // The template keeps its own; a state without `to` sees it.
    EXPECT_EQ(redirect_targets(*machine.state(idstring("t/x"))->transitions.transition(idstring("b"))),
              std::vector<std::string>{"r3"});
    // The timing of a redirected `to` is stored for its target and for the state it redirects to,
    // so "f" answers with the values written on "e".
    for (const char *name : {"e", "f"}) {
        SCOPED_TRACE(name);
        const Transition &t = *table.transition(idstring(name));
        EXPECT_EQ(t.time, 0.5f);
        EXPECT_EQ(t.blend_out, 0.25f);
        EXPECT_EQ(t.ready, 0.1f);
        EXPECT_EQ(t.ready_end, 0.2f);
    }
    // "f" takes over the timing but not the redirect, which would otherwise point from "f" to
    // itself.
    EXPECT_EQ(redirect_targets(*table.transition(idstring("f"))), std::vector<std::string>{});
    // Every target has an index, "(empty)" too.
    for (const char *name : {"b", "c", "d", "e", "f", "r1", "t/a"})
        EXPECT_GE(machine.state_name_to_index(idstring(name)), 0) << name;
    EXPECT_EQ(machine.state_name_to_index(idstring("(empty)")), -1); // refuses, names no state
}

TEST_F(TransitionTest, TimingWords)
{
    // The word "exit" sets wait_for_end and "trigger" takes the event name from time_trigger; both
    // leave the time at 0. In the last case only `ready` waits for an event, so the number in
    // `time` still counts.
    struct Case {
        const char *attributes;
        float time;
        uint8_t wait_for_end;
        const char *time_trigger;
        const char *ready_trigger;
    } cases[] = {
        {"time=\"exit\"", 0, 1, "", ""},
        {"time=\"trigger\" time_trigger=\"hit\"", 0, 0, "hit", ""},
        {"time=\"3\" ready=\"trigger\" ready_trigger=\"go\"", 3 * 0.033333335f, 0, "", "go"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        // The second argument gives the machine its timebase, so a plain number counts frames: 3
        // becomes 3 x 0.033333335, about 0.1 seconds.
        const StateMachine &machine = loader.load_quiet(
            std::string("<state type=\"once\" name=\"a\"><to name=\"b\" redirect=\"c\" ") + c.attributes + "/></state>",
            "timebase=\"frames\"");
        for (const char *name : {"b", "c"}) {
            SCOPED_TRACE(name);
            const Transition &t = *machine.state(idstring("a"))->transitions.transition(idstring(name));
            // Compared with a small rounding tolerance, since this time is the product of a
            // conversion.
            EXPECT_FLOAT_EQ(t.time, c.time);
            EXPECT_EQ(t.wait_for_end, c.wait_for_end);
            EXPECT_EQ(t.time_trigger, idstring(c.time_trigger));
            EXPECT_EQ(t.ready_trigger, idstring(c.ready_trigger));
        }
    }
}

TEST_F(TransitionTest, BeatRedirects)
{
    // `<other/>` stands between two beat redirects to show that a child of another name is passed
    // over. The bare `<beat_redirect/>` loads under "ignore", although a node lacking `redirect`
    // is refused under "wait" in the Errors test.
    const State &s = state(R"(<state type="once" name="a">
        <to name="b" beat="sync" redirect="c"><beat_redirect on="left" redirect="l"/><other/>
                                              <beat_redirect on="right" redirect=""/></to>
        <to name="d" beat="ignore"><beat_redirect/></to>
        <to name="e" beat="wait"><beat_redirect on="x" redirect="y"/></to></state>)");
    const RedirectData &sync = s.transitions.transition(idstring("b"))->redirects.at(0);
    EXPECT_EQ(sync.sync_type, RedirectData::SYNC_SYNC_TARGET);
    // The pairs keep file order, and an empty redirect becomes "(empty)" here just as it does on
    // `to`.
    EXPECT_EQ(sync.beat_redirects, (std::vector<std::pair<idstring, idstring>>{
                                       {idstring("left"), idstring("l")}, {idstring("right"), idstring("(empty)")}}));
    // "d" has no redirect attribute but still owns one RedirectData, because that is where the
    // sync type is kept.
    const RedirectData &ignore = s.transitions.transition(idstring("d"))->redirects.at(0);
    EXPECT_EQ(ignore.sync_type, RedirectData::SYNC_IGNORE_BEAT);
    EXPECT_TRUE(ignore.beat_redirects.empty());
    EXPECT_EQ(s.transitions.transition(idstring("e"))->redirects.at(0).sync_type, RedirectData::SYNC_WAIT_BEAT);
}

TEST_F(TransitionTest, Errors)
{
    // `raised` must match the whole message, `logged` only the start of the error channel. The
    // unknown word "often" does both. The last case fails because "g/h/i" already exists when
    // "g/h" is set: a group has to be defined before the groups below it.
    struct Case {
        const char *child;
        std::string raised;
        const char *logged;
    } cases[] = {
        {"<to name=\"b\" beat=\"sync\"/>",
         std::string(SOURCE) + "234 !redirect.beat_redirects.empty() [AnimationStateMachine] Beat syncronization "
                               "selected but no beat_redirect sub nodes were specified.",
         ""},
        {"<to name=\"b\" beat=\"wait\"><beat_redirect on=\"x\"/></to>",
         std::string(SOURCE) + "126 node.has_parameter(ID(on)) && node.has_parameter(ID(redirect)) "
                               "[AnimationStateMachine] A beat redirect node must have both 'on' and 'redirect' "
                               "parameters.",
         ""},
        {"<to name=\"b\" beat=\"often\"/>", std::string(SOURCE) + "218 false Unknown beat sync type",
         "Unknown beat sync type often in <to name=\"b\" beat=\"often\"/>\n"},
        {"<to_group name=\"g/h/i\"/><to_group name=\"g/h\"/>",
         "Unable to set data for g/h, there are other directories below created by earlier definitions, ex:\n"
         "g/h/i\n"
         "This error could be because a state encountered earlier defines a from/to group transition for a group "
         "lower in the hierarchy than this state does.\n"
         "If this is a template state and the above does not apply, it could be because a template state lower in "
         "the hierarchy was encountered before this one.",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.child);
        // A new capture for each case, opened before the load, keeps the output of one case out of
        // the next.
        ChannelCapture err(vko::ERR);
        EXPECT_EQ(error_of(std::string("<state type=\"once\" name=\"a\">") + c.child + "</state>"), c.raised);
        // Only as many characters as `logged` has are compared, so further output may follow, and
        // an empty `logged` asks nothing of the channel.
        EXPECT_EQ(err.text().substr(0, std::string(c.logged).size()), c.logged);
    }
}

TEST_F(TransitionTest, DefaultsAndGroups)
{
    ChannelCapture err(vko::ERR);
    // "std/move/run" is given twice in `from_group` to show that a repeated path is accepted.
    const State &s = state(R"(<state type="once" name="a">
        <default time="exit" blend="0.5" blend_out="0.125"/>
        <from_group name="std" blend="2"/><from_group name="std/move/run"/><from_group name="std/move/run"/>
        <from name="b" blend="3"/>
        <block_group name="top"/><to_group name="std/move" time="1"/><to_group name="std/move/run"/>
        <block name="nobody"/><unblock name="b"/></state>)");
    // On `default`, "exit" is not the timing word it is on `to`. It is looked up as a constant,
    // logged as unknown, and leaves both time and wait_for_end at 0.
    EXPECT_EQ(err.text(), "[XMLConstants] No constant defined named exit\n");
    const TransitionTable &table = s.transitions;
    EXPECT_EQ(table.default_transition.time, 0);
    EXPECT_EQ(table.default_transition.wait_for_end, 0);
    EXPECT_EQ(table.default_blend, 0.5f);
    // The default blend is also the root value of the group tree.
    EXPECT_EQ(table.from_groups.root_data(), 0.5f);
    EXPECT_EQ(table.from_groups.find({idstring("std")}), 2);
    // A new path starts from the default blend, not from "std".
    EXPECT_EQ(table.from_groups.find({idstring("std"), idstring("move"), idstring("run")}), 0.5f);
    EXPECT_EQ(table.from_groups.find({idstring("std"), idstring("move")}), 2); // made below std: inherited
    EXPECT_EQ(table.to_groups.root_data().blend_out, 0.125f);
    EXPECT_EQ(table.to_groups.find({idstring("std"), idstring("move")}).time, 1);
    // No time is given for this path, so it has the default's 0 and not the 1 of "std/move" above
    // it.
    EXPECT_EQ(table.to_groups.find({idstring("std"), idstring("move"), idstring("run")}).time, 0);
    EXPECT_EQ(table.to_groups.find({idstring("top")}).block, 1);
    EXPECT_EQ(table.to_groups.find({idstring("top")}).blend_out, 0.125f);
    EXPECT_EQ(table.to_groups.find({idstring("std")}).block, 0);
    // Blocking a name that has no `to` makes an entry for it, and the name also gets a state index
    // although no such state is defined.
    EXPECT_EQ(table.transition(idstring("nobody"))->block, 1);
    EXPECT_EQ(table.transition(idstring("b"))->block, 0);
    EXPECT_GE(loader.tree.manager.state_machine(idstring("m"))->state_name_to_index(idstring("nobody")), 0);
}

TEST_F(TransitionTest, Lookups)
{
    const StateMachine &machine = loader.load_quiet(R"(
        <state type="template_state" name="t"><to name="t/b" time="1"/><from name="t/b" blend="4"/></state>
        <state type="once" name="t/a"><to_group name="g" time="2"/><from_group name="g" blend="5"/>
                                    <default time="3" blend="6"/><block name="t/b"/></state>
        <state type="once" name="t/b"/>
        <state type="once" name="g/c"/><state type="once" name="h/d"/>)");
    const TransitionTable &table = machine.state(idstring("t/a"))->transitions;
    // The cases go from the closest match to the widest: "t/b" has an entry by name in the
    // template (1 and 4), "g/c" falls under group "g" (2 and 5), and "h/d" matches neither and
    // gets the default (3 and 6).
    struct Case {
        const char *next;
        float time;
        float blend;
    } cases[] = {{"t/b", 1, 4}, {"g/c", 2, 5}, {"h/d", 3, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next);
        const State *next = machine.state(idstring(c.next));
        EXPECT_EQ(table.transition_to(next).time, c.time);
        EXPECT_EQ(table.blend_from(*next), c.blend);
    }
    // With no next state the default transition answers, hence its time of 3.
    EXPECT_EQ(table.transition_to(nullptr).time, 3);
    // `block` made a local copy of the template's entry.
    EXPECT_EQ(table.targets.size(), 1u);
    // The block is set on the copy alone. The copy keeps the template's time of 1, as the first
    // case shows, and the template's own entry stays unblocked for other states.
    EXPECT_EQ(table.transition(idstring("t/b"))->block, 1);
    EXPECT_EQ(machine.template_states()[0]->transitions.transition(idstring("t/b"))->block, 0);
}

TEST_F(TransitionTest, PickingARedirect)
{
    const TransitionTable &table = state(R"(<state type="once" name="a">
        <to name="one" redirect="x"/><to name="two" redirect="p"/><to name="two" redirect="q"/>
        <block name="none"/></state>)").transitions;
    // Addresses are compared, not values: an unknown name and an entry without redirects both
    // answer with the one shared `none` object.
    EXPECT_EQ(&table.pick_redirect(idstring("unknown")), &RedirectData::none);
    EXPECT_EQ(&table.pick_redirect(idstring("none")), &RedirectData::none);
    EXPECT_EQ(table.pick_redirect(idstring("one")).target, idstring("x"));
    // The new state scaled to the count: 0.236 of the range picks the first of two, 0.736 the second.
    struct Case {
        uint32_t state;
        const char *picked;
    } cases[] = {{0, "p"},
                 {0x80000000u, "q"},
                 {0x7fffffffu, "q"},
                 {0xa6f5b720u, "p"},  // draws 2^31 - 1: just below one half, which a float rounds up to
                 {0xa5d60fe5u, "q"}}; // draws 2^31
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        vko::set_random_state(c.state);
        // One generator step, wrapping at 2^32. From state 0 it gives 1013904223, 0.236 of the
        // range; scaled to two redirects that is 0.47, so index 0, "p".
        const uint32_t next = c.state * 1664525u + 1013904223u;
        EXPECT_EQ(table.pick_redirect(idstring("two")).target, idstring(c.picked));
        // A pick among several must advance the generator by exactly one step, or later random
        // results would shift.
        EXPECT_EQ(vko::random_state(), next);
    }
    EXPECT_EQ(RedirectData::refused.target, idstring("(empty)"));
    EXPECT_EQ(RedirectData::none.target, idstring());
}

} // namespace
