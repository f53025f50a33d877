/*
 * Runs a StateMachineInstance over small machines written as XML and checks which states play,
 * which keys fire, what is logged and what the blender holds. Each test calls load first, which
 * builds the machine, a blender and an instance without a unit, and then steps time with update.
 * Keys fired by the states land in the recorder, whose reactions can ask for another play while
 * the first is still running. The instance refers to the machine, the blender and the recorder, so
 * it has to go before them. Table tests call fresh_instance for each case so that playback,
 * globals and modifier records start over.
 */
#include "animation/statemachineinstance.h"

#include "animation/animatedunit.h"
#include "animation/animationblender.h"
#include "animation/animationset.h"
#include "animation/modifier.h"
#include "animation/state.h"
#include "animation/statemachine.h"
#include "animation/unittrigger.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using animation::State;
using animation::StateInstance;
using animation::StateMachine;
using animation::StateMachineInstance;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::count_of;
using Argument = StateMachineInstance::Argument;

// Shared by the whole file and not reset between tests: it only grows, so a new test continues
// from the number the last one reached.
uint32_t frame = 1;
// Handed over as a plain function pointer and read on each call, so the step made in
// MachineTest::update is seen at once.
uint32_t read_frame() { return frame; }

// Keeps the callback names of what fires, in order; a callback with a
// reaction runs it as it fires, inside the play or update.
struct Recorder : animation::Trigger {
    // Replaces the unit trigger as the instance's sink, so keys are seen at the moment they fire
    // instead of being collected for fire_triggers.
    void fire(const animation::TriggerAction &action) override
    {
        // Recorded before the reaction runs, so names fired by anything the reaction starts come
        // after the key that started it.
        fired.push_back(action.callback.s());
        // A callback without a reaction is only recorded; most tests leave the map empty.
        if (auto found = reactions.find(action.callback.s()); found != reactions.end())
            found->second();
    }
    std::vector<std::string> fired;
    // Keyed by callback name and filled by the test before the play that should trigger it.
    std::map<std::string, std::function<void()>> reactions;
};

// Segments "base" and "upper" (above it) over the test character's set.
struct MachineTest : ::testing::Test {
    MachineTest()
    {
        // The reader is global state: it is set before anything loads and taken out again in the
        // destructor.
        animation::set_frame_reader(read_frame);
        loader.tree.manager.load_animation_definitions("data/animation/def");
        vko::Node root;
        // Adds the "lean" modifier to the "human" set next to the loaded definitions. The modifier
        // test needs it to have a definition there, otherwise its use record would carry no
        // ModifierInstance.
        vko::Node::parse(root, R"(<anim_def><modifier name="lean" type="shoulder" animatable_set="human"
            bone_1="spine" bone_2="arm"/></anim_def>)");
        loader.tree.manager.apply_definitions(root);
    }
    ~MachineTest() override
    {
        // Destroyed by hand, ahead of the members, so that the instance's own clean-up of blender
        // and sink still runs with the frame reader in place.
        instance.reset();
        animation::set_frame_reader(nullptr);
    }

    // Meant to be called once, at the start of a test: the blender is replaced before the old
    // instance is dropped, and an instance from an earlier load would still refer to the old
    // blender.
    void load(const std::string &content, const std::string &attributes = "")
    {
        // The two segments are put in front of the content, so "base" has index 0 and "upper"
        // index 1 in every test; the literal indices used below rely on that.
        machine = &loader.load("<segment name=\"base\"/><segment name=\"upper\"/>" + content, attributes);
        blender = std::make_unique<animation::AnimationBlender>(*set().animatable_set());
        fresh_instance();
    }
    animation::AnimationSet &set() { return *loader.tree.manager.animation_set(idstring("human")); }
    void fresh_instance()
    {
        // The old instance must be gone before the new one is built. Assigning alone would
        // construct the new one first, and the old destructor would then reset the blender and
        // take the sink away from under it.
        instance.reset();
        instance = std::make_unique<StateMachineInstance>(*machine, set(), *blender, recorder);
    }
    // The name must exist in the loaded machine, since the lookup result is dereferenced
    // unchecked.
    State &state(const char *name) { return *machine->state(idstring(name)); }
    // Records belong to segments, not states: this gives the record of the state's first segment,
    // whatever plays there. record("idle") and record("walk") are the same object when both live
    // in "base", so check base() first where it matters.
    StateInstance &record(const char *name) { return instance->state_instances[size_t(state(name).segments.front())]; }
    std::string play(const char *name) { return instance->play(idstring(name)).s(); }
    std::string base() { return instance->segment_state(idstring("base")).s(); }
    std::string upper() { return instance->segment_state(idstring("upper")).s(); }
    // One frame later than the last.
    void update(float dt)
    {
        // Advanced before the update, so the update sees a different frame number from the plays
        // made since the previous one.
        ++frame;
        instance->update(dt);
    }

    // Declared first and therefore destroyed last: the animation sets and the machine used by the
    // members below come from it.
    vko::testing::MachineLoader loader;
    Recorder recorder;
    // Not owned; null until load has run.
    StateMachine *machine = nullptr;
    // Declared before the instance, so it outlives it: the instance's destructor still resets this
    // blender.
    std::unique_ptr<animation::AnimationBlender> blender;
    std::unique_ptr<StateMachineInstance> instance;
};

// One state of each kind: "idle" never ends and reports entering and leaving, "walk" ends after 1
// and leaves for "idle", and "wave" sits alone in "upper" with length 0.2 and no exit named.
const char *const LOOPS = R"(
    <state type="emptyloop" name="idle">
        <keys><key at="enter" callback="idle+"/><key at="exit" callback="idle-"/></keys></state>
    <state type="empty" name="walk" length="1"><exit name="idle"/></state>
    <state type="empty" name="wave" segment="upper" length="0.2"/>)";

// Playing the current state again is a real leave and enter, not a no-op: the exit key fires
// before the second enter key, and both clocks of the record go back to 0.
TEST_F(MachineTest, ReplayingTheCurrentStateRestartsItsRecord)
{
    load(LOOPS);
    EXPECT_EQ(play("idle"), "idle");
    update(0.25f);
    update(0.25f);
    EXPECT_FLOAT_EQ(record("idle").real_time, 0.5f);
    EXPECT_EQ(play("idle"), "idle");
    EXPECT_EQ(record("idle").real_time, 0);
    EXPECT_EQ(record("idle").relative_time, 0);
    EXPECT_EQ(recorder.fired, (std::vector<std::string>{"idle+", "idle-", "idle+"}));
}

// The enter keys of "a" ask for "b" and then "c" while the play of "a" is still running. There is
// one pending slot, so "c" replaces "b" and "b+" never fires.
TEST_F(MachineTest, PlaysAskedForDuringAPlayRunAfterItAndOnlyTheLast)
{
    load(R"(<state type="emptyloop" name="a"><keys><key at="enter" callback="a+"/><key at="enter" callback="to_b"/>
                <key at="enter" callback="to_c"/></keys></state>
            <state type="emptyloop" name="b"><keys><key at="enter" callback="b+"/></keys></state>
            <state type="emptyloop" name="c"><keys><key at="enter" callback="c+"/></keys></state>)");
    std::vector<std::string> answered;
    // The name is captured by value because play_now has returned long before the key fires; the
    // answers go to a local that outlives the play.
    const auto play_now = [&](const char *name) {
        return [this, &answered, name] {
            // Each queued request is answered with its own state, even the one that is replaced
            // later, so an answer here does not promise that the state will run.
            answered.push_back(machine->play_state(*instance, &state(name), 0, 0)->name.s());
        };
    };
    recorder.reactions["to_b"] = play_now("b");
    recorder.reactions["to_c"] = play_now("c");
    EXPECT_EQ(play("a"), "c"); // the queued play's answer
    EXPECT_EQ(answered, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(base(), "c");
    EXPECT_EQ(recorder.fired, (std::vector<std::string>{"a+", "to_b", "to_c", "c+"}));
}

// Two separate refusals are covered: a blocked target, and a target whose ready time has not come.
// A refusal answers with an empty name and leaves "a" playing; disabling blocking lifts both.
TEST_F(MachineTest, BlockingAndTheReadyWindowUnlessDisabled)
{
    const char *const machine_text = R"(<state type="emptyloop" name="a" length="2"><block name="y"/>
            <to name="b" ready="0.5"/></state><state type="emptyloop" name="b"/><state type="emptyloop" name="y"/>)";
    struct Case {
        const char *target;
        bool disable_blocking;
        float played;
        const char *answer;
    } cases[] = {
        {"b", false, 0, ""},    // before its ready time
        {"b", false, 1, "b"},   // half of the 2-second length
        {"b", true, 0, "b"},    // the window is not asked
        {"y", false, 1, ""},    // blocked
        {"y", true, 0, "y"},
    };
    load(machine_text);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + (c.disable_blocking ? " without blocking" : ""));
        fresh_instance();
        play("a");
        // With played = 1 this makes two updates of 0.5, which bring "a" to relative time 1 / 2 =
        // 0.5, exactly its ready value. With played = 0 no update runs.
        for (float t = 0; t < c.played; t += 0.5f)
            update(0.5f);
        instance->set_disable_blocking(c.disable_blocking);
        EXPECT_EQ(play(c.target), c.answer);
        EXPECT_EQ(base(), *c.answer ? c.target : "a");
    }
}

// The block covers the group "std", while the exemption recorded for "a" covers only "std/move".
// "std/stand" shares just the first part of that path and stays refused; "std/move/run" begins
// with all of it and plays.
TEST_F(MachineTest, AnUnblockedGroupPlaysThroughTheBlock)
{
    load(R"(<state type="emptyloop" name="a"><block_group name="std"/></state>
            <state type="emptyloop" name="std/move/run"/><state type="emptyloop" name="std/stand"/>)");
    play("a");
    instance->unblock(idstring("a"), {idstring("std"), idstring("move")});
    EXPECT_EQ(play("std/stand"), "");
    EXPECT_EQ(play("std/move/run"), "std/move/run");
    // Back to "a" because both the block and the exemption belong to it; after the clear the same
    // target is refused again.
    play("a");
    instance->clear_unblocks(idstring("a"));
    EXPECT_EQ(play("std/move/run"), "");
}

// Whatever the layers held when the state takes its segments fades over
// the state's blend; the instance's first play cuts at once.
TEST_F(MachineTest, TheFirstPlayBlendsZeroInEveryEmptySegment)
{
    load(R"(<state type="emptyloop" name="idle"/><state type="emptyloop" name="both" segment="base upper">
            <default blend="0.5"/></state>)");
    // Put on the blender by hand below, so that there is something to fade out although no state
    // plays in the segments.
    animation::AnimationBase &walk = *set().animation(idstring("walk"));
    struct Case {
        bool first;
        float base_blend;
        float upper_blend;
    } cases[] = {{true, 0, 0}, {false, 0.5f, 0.5f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first ? "first play" : "later play");
        // The instance goes before its blender is replaced, because its destructor still works on
        // the blender.
        instance.reset();
        blender = std::make_unique<animation::AnimationBlender>(*set().animatable_set());
        fresh_instance();
        // The play of "idle" uses up the first-play flag, and stopping it leaves both segments
        // empty again. The two cases then differ in that flag alone.
        if (!c.first) {
            play("idle");
            instance->stop_segment(idstring("base"));
        }
        const int32_t below = blender->play(0, walk, 0, 1, 0);
        const int32_t above = blender->play(1, walk, 0, 1, 0);
        EXPECT_EQ(play("both"), "both");
        // A fade target of 0 means the hand-placed animation is on its way out; how long that
        // takes is the blend in question, 0 for the first play and 0.5 for the later one.
        EXPECT_EQ(blender->find_instance(below)->fade().target, 0);
        EXPECT_EQ(blender->find_instance(below)->fade().duration, c.base_blend);
        EXPECT_EQ(blender->find_instance(above)->fade().duration, c.upper_blend);
    }
}

// The limit is tested from both sides: a delay of 1e-4 switches at once, while 2e-4 leaves "idle"
// playing with "walk" pending on its record.
TEST_F(MachineTest, ADelayOfATenThousandthIsNoDelay)
{
    load(LOOPS);
    struct Case {
        float delay;
        const char *playing;
        const State *pending;
    } cases[] = {{1e-4f, "walk", nullptr}, {2e-4f, "idle", &state("walk")}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delay);
        fresh_instance();
        play("idle");
        // The answer is "walk" in both cases, so it cannot tell a switch already made from one
        // that is only scheduled; the next two checks do.
        EXPECT_EQ(machine->play_state(*instance, &state("walk"), c.delay, 0), &state("walk"));
        EXPECT_EQ(base(), c.playing);
        EXPECT_EQ(instance->state_instances[0].pending_target, c.pending);
    }
}

TEST_F(MachineTest, AnExitWithNothingBelowSaysSoEveryFrameAndKeepsPlaying)
{
    load(LOOPS);
    play("wave");
    ChannelCapture wrn(vko::WRN);
    const std::string line = "[AnimationStateMachine] Cannot exit from wave because there is no lower state playing.\n";
    // Due transitions are handled before the states' updates within a frame, so the flag set here
    // is first acted on by the next update. That is why no line is expected yet.
    update(0.3f); // past the end: the exit flag is set
    EXPECT_EQ(wrn.text(), "");
    update(0.01f);
    update(0.01f);
    // The exit stays due while "base" is empty and is tried again each frame, so two updates give
    // two lines.
    EXPECT_EQ(count_of(wrn.text(), line), 2u);
    EXPECT_EQ(upper(), "wave");
    // With a state below, the waiting exit can go through on the next update, and the count of
    // lines stays at 2.
    play("idle");
    update(0.01f);
    EXPECT_EQ(upper(), "");
    EXPECT_EQ(base(), "idle");
    EXPECT_EQ(count_of(wrn.text(), line), 2u);
}

TEST_F(MachineTest, AStateThatEndsPlaysItsExitAndAPendingSwitchWhenDue)
{
    load(R"(<state type="emptyloop" name="idle"/><state type="empty" name="walk" length="1"><exit name="idle"/></state>
            <state type="emptyloop" name="run"/>)");
    play("walk");
    update(0.5f);
    EXPECT_EQ(base(), "walk");
    // Takes the state to 1.1, past its length of 1; the switch itself happens in the short update
    // that follows.
    update(0.6f);
    update(0.01f);
    EXPECT_EQ(base(), "idle");
    // A delay of 0.5 and a start offset of 0.25. After 0.3 the switch is not due, after 0.6 it is,
    // and the 0.01 update carries it out.
    machine->play_state(*instance, &state("run"), 0.5f, 0.25f);
    update(0.3f);
    EXPECT_EQ(base(), "idle");
    update(0.3f); // due now
    update(0.01f);
    EXPECT_EQ(base(), "run");
    EXPECT_FLOAT_EQ(record("run").real_time, 0.25f); // its entry frame adds no time
}

// The test character's walk has one beat, "step", half-way through; idle
// has none.
TEST_F(MachineTest, BeatRedirectsPickTheCandidateWhoseBeatComesFirst)
{
    // Some pairs exist to be passed over: the walk has no "left" beat, and "stander" plays idle,
    // which has no "step". In "wait" that leaves "walker" ahead of "other_walker"; in "fallback"
    // it leaves no pair at all.
    load(R"(<state type="loop" name="runner"><anim name="walk"/>
                <to name="wait" beat="wait"><beat_redirect on="left" redirect="walker"/>
                    <beat_redirect on="step" redirect="stander"/><beat_redirect on="step" redirect="walker"/>
                    <beat_redirect on="step" redirect="other_walker"/></to>
                <to name="sync" beat="sync"><beat_redirect on="step" redirect="stander"/>
                    <beat_redirect on="step" redirect="walker"/></to>
                <to name="near" beat="sync"><beat_redirect on="step" redirect="stander"/>
                    <beat_redirect on="step" redirect="once_walker"/></to>
                <to name="fallback" beat="sync" redirect="stander"><beat_redirect on="left" redirect="walker"/></to>
            </state>
            <state type="loop" name="walker"><anim name="walk"/></state>
            <state type="loop" name="other_walker"><anim name="walk"/></state>
            <state type="once" name="once_walker"><anim name="walk"/></state>
            <state type="loop" name="stander"><anim name="idle"/></state>
            <state type="emptyloop" name="wait"/><state type="emptyloop" name="sync"/>
            <state type="emptyloop" name="near"/><state type="emptyloop" name="fallback"/>)");
    // The table is written in fractions of the walk, while the resolved times are absolute, so
    // each expected value is multiplied by this length.
    const float length = set().animation(idstring("walk"))->length();
    struct Case {
        const char *entry;
        float at;
        const char *target;
        float wait;        // in walk lengths
        float time_to_key; // in walk lengths
    } cases[] = {
        {"wait", 0.2f, "walker", 0.3f, 0.5f},    // the first pair whose target has the beat
        {"sync", 0.2f, "walker", 0, 0.2f},       // the target starts where the runner will be
        {"near", 0.9f, "once_walker", 0, 0},     // its beat has passed: the nearest miss
        {"fallback", 0.2f, "stander", 0, 0},     // no pair: the default target
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        fresh_instance();
        play("runner");
        StateInstance &si = record("runner");
        // Sets the position directly instead of updating up to it. At 0.2 the beat at 0.5 is 0.3
        // lengths ahead, which is the wait expected in the first case.
        si.relative_time = c.at;
        // Resolved without playing, so that the wait and the time to the key can be read; play
        // would only show the chosen state.
        const StateMachine::Redirect r = machine->resolve_redirect(
            state("runner"), *instance, si, state("runner").pick_redirect(idstring(c.entry)));
        EXPECT_EQ(r.target.s(), c.target);
        EXPECT_NEAR(r.wait, c.wait * length, 1e-4f);
        EXPECT_NEAR(r.time_to_key, c.time_to_key * length, 1e-4f);
    }
    // Waiting for the beat schedules the target on the runner's record.
    fresh_instance();
    play("runner");
    record("runner").relative_time = 0.2f;
    // The answer already names "walker" although "runner" keeps playing until its beat.
    EXPECT_EQ(play("wait"), "walker");
    EXPECT_EQ(base(), "runner");
    EXPECT_EQ(record("runner").pending_target, &state("walker"));
    // The record keeps the target's time to its key, 0.5 lengths as in the first case above, and
    // not the 0.3 lengths of waiting.
    EXPECT_NEAR(record("runner").transition_argument, 0.5f * length, 1e-4f);

    animation::RedirectData broken;
    // A sync type the resolver does not handle must raise. The check matches the text of the
    // failed condition, so rewording that condition breaks it.
    broken.sync_type = 7;
    EXPECT_NE(vko::testing::message_of<vko::ErrorWithCStack>([&] {
                  machine->resolve_redirect(state("runner"), *instance, record("runner"), broken);
              }).find("animationstatemachine:0 redirect_data.sync_type == RedirectData::SYNC_IGNORE_BEAT || "),
              std::string::npos);
}

// The entries of "a" send "b" to "x" and "x" back to "b", and likewise "r" and "r2". Such a cycle
// has to end in an empty answer with "a" untouched.
TEST_F(MachineTest, RedirectChainsThatComeBackStopWithOneLineAndChangeNothing)
{
    load(R"(<state type="emptyloop" name="a"><to name="b" redirect="x"/><to name="x" redirect="b"/>
                <to name="r" redirect="r2"/><to name="r2" redirect="r"/></state>
            <state type="emptyloop" name="b"/><state type="emptyloop" name="x"/>)");
    struct Case {
        const char *name;
        bool redirect;
        // Compared as a part of the line: "at r" also matches "r2", so the test does not fix at
        // which step of the cycle the chain is cut.
        const char *line;
    } cases[] = {
        {"b", false, "[AnimationStateMachine] Play chain too deep at "},
        {"r", true, "[AnimationStateMachine] Play chain too deep at r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_instance();
        play("a");
        ChannelCapture err(vko::ERR);
        const idstring name(c.name);
        const idstring answer = c.redirect ? instance->play_redirect(name) : instance->play(name);
        EXPECT_EQ(answer.s(), "");
        // One line for the whole chain, not one for each level that unwinds.
        EXPECT_EQ(count_of(err.text(), "Play chain too deep"), 1u);
        EXPECT_NE(err.text().find(c.line), std::string::npos);
        EXPECT_EQ(base(), "a");
        // The depth must return to 0 when the chain is cut, or the nesting left over would count
        // against later plays.
        EXPECT_EQ(instance->play_depth(), 0);
        EXPECT_EQ(record("a").pending_target, nullptr);
    }
}

TEST_F(MachineTest, RedirectsFollowTheHighestPlayingSegment)
{
    load(R"(<state type="emptyloop" name="idle"><to name="go" redirect="walk"/></state>
            <state type="emptyloop" name="walk"/><state type="emptyloop" name="run"/>
            <state type="emptyloop" name="wave" segment="upper"><to name="go" redirect="run"/>
                <to name="never" redirect=""/></state>)");
    play("idle");
    // Only "base" plays here, so the entry of "idle" is used; once "wave" plays above, the same
    // name leads to "run".
    EXPECT_EQ(instance->play_redirect(idstring("go")).s(), "walk");
    play("wave");
    EXPECT_EQ(instance->play_redirect(idstring("go")).s(), "run");
    EXPECT_EQ(instance->play_redirect(idstring("never")).s(), ""); // refused above: idle is not asked
    EXPECT_EQ(instance->play_redirect(idstring("run")).s(), "");   // a state name is no redirect
    EXPECT_EQ(instance->play_redirect(idstring("(empty)")).s(), "");
}

TEST_F(MachineTest, ADisabledInstanceNeitherPlaysNorAdvances)
{
    load(LOOPS);
    play("idle");
    instance->set_enabled(false);
    EXPECT_EQ(play("walk"), "");
    EXPECT_EQ(instance->play_redirect(idstring("walk")).s(), "");
    update(0.5f);
    // The time passed while disabled is dropped, not caught up: after enabling, one update of 0.5
    // gives 0.5 and not 1.
    EXPECT_EQ(record("idle").real_time, 0);
    instance->set_enabled(true);
    update(0.5f);
    EXPECT_FLOAT_EQ(record("idle").real_time, 0.5f);
    ChannelCapture err(vko::ERR);
    EXPECT_EQ(play("nope"), "");
    // The line ends in a blank unit name because the fixture's instance has no unit.
    EXPECT_EQ(err.text(), "[StateMachine] No state nope in machine m in unit \n");
}

// ---- segments

TEST_F(MachineTest, MutingTwiceNeedsTwoUnmutes)
{
    load(LOOPS);
    play("idle");
    const idstring base_segment("base");
    // The count goes 1, 2, 1 and then 0. The record's muted flag changes only on the steps between
    // 0 and 1, so it still holds after the first unmute.
    instance->mute_segment(0);
    instance->mute_segment(0);
    instance->unmute_segment(0);
    EXPECT_TRUE(instance->segment_muted(base_segment));
    EXPECT_TRUE(record("idle").muted);
    instance->unmute_segment(0);
    EXPECT_FALSE(instance->segment_muted(base_segment));
    EXPECT_FALSE(record("idle").muted);
}

TEST_F(MachineTest, AnUnknownSegmentAnswersAsAnEmptyOneAfterItsLine)
{
    load(LOOPS);
    play("idle");
    const idstring nope("nope");
    const std::string line = "[StateMachine] State machine m has no segment named nope.\n";
    struct Case {
        const char *call;
        std::function<void()> run;
    } cases[] = {
        {"segment_state", [&] { EXPECT_EQ(instance->segment_state(nope), idstring()); }},
        {"segment_state_object", [&] { EXPECT_EQ(instance->segment_state_object(nope), nullptr); }},
        {"segment_real_time", [&] { EXPECT_EQ(instance->segment_real_time(nope), 0); }},
        {"segment_relative_time", [&] { EXPECT_EQ(instance->segment_relative_time(nope), 0); }},
        {"segment_muted", [&] { EXPECT_FALSE(instance->segment_muted(nope)); }},
        {"stop_segment", [&] { instance->stop_segment(nope); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // A new capture for each call, so the text must be exactly one line; an accessor that logs
        // twice or not at all fails under its own name.
        ChannelCapture err(vko::ERR);
        c.run();
        EXPECT_EQ(err.text(), line);
    }
    EXPECT_EQ(base(), "idle");
    EXPECT_EQ(instance->segment_real_time(idstring("upper")), 0); // empty
}

TEST_F(MachineTest, TimeForAllSegmentsFiresNoSkippedKey)
{
    // Both keys sit at relative time 0.25, between the position after the first short update and
    // the jump to 0.5.
    load(R"(<state type="loop" name="idle"><anim name="walk"/>
                <keys timebase="relative"><key at="0.25" callback="quarter"/></keys></state>
            <state type="loop" name="wave" segment="upper"><anim name="wave"/>
                <keys timebase="relative"><key at="0.25" callback="quarter"/></keys></state>)");
    play("idle");
    play("wave");
    update(0.01f);
    instance->set_animation_time_all_segments(0.5f);
    for (const char *name : {"idle", "wave"}) {
        SCOPED_TRACE(name);
        const StateInstance &si = record(name);
        EXPECT_EQ(si.relative_time, 0.5f);
        // The trigger clock has to move with the play position. If it stayed behind, the next
        // update would take 0.25 as just passed and fire "quarter".
        EXPECT_EQ(si.previous_trigger_time, 0.5f);
        const auto *played = blender->find_instance(si.custom_as<animation::SingleStateInstance>()->blender_key);
        ASSERT_NE(played, nullptr);
        // The blender counts in absolute time, so relative 0.5 appears there as half of the
        // state's length.
        EXPECT_FLOAT_EQ(played->time(), 0.5f * si.length);
    }
    update(0.01f);
    EXPECT_EQ(std::count(recorder.fired.begin(), recorder.fired.end(), "quarter"), 0);
}

TEST_F(MachineTest, ResetStopsEverySegmentAndClearsTheBlender)
{
    load(R"(<state type="loop" name="idle"><anim name="walk"/><keys><key at="exit" callback="idle-"/></keys></state>
            <state type="loop" name="wave" segment="upper"><anim name="wave"/>
                <keys><key at="exit" callback="wave-"/></keys></state>)");
    play("idle");
    play("wave");
    // Makes sure that something plays first; otherwise the check after the reset would pass on an
    // empty blender.
    ASSERT_TRUE(blender->any_playing());
    instance->reset();
    EXPECT_EQ(base(), "");
    EXPECT_EQ(upper(), "");
    EXPECT_FALSE(blender->any_playing());
    // Stopping through reset still fires the exit keys, in segment order from "base" to "upper".
    EXPECT_EQ(recorder.fired, (std::vector<std::string>{"idle-", "wave-"}));
}

TEST_F(MachineTest, StatePathsListStatesUnderTheirGroups)
{
    load(R"(<state type="emptyloop" name="idle"/><state type="emptyloop" name="std/move/walk"/>
            <state type="emptyloop" name="std/move/run"/><state type="emptyloop" name="std"/>)");
    std::vector<std::string> paths;
    for (const auto &[path, state] : machine->state_paths()) {
        EXPECT_EQ(state->name.s(), path);
        paths.push_back(path);
    }
    // The order is that of the paths, not of the declarations: "std" is declared last but comes
    // before the states under it, and "run" comes before "walk".
    EXPECT_EQ(paths, (std::vector<std::string>{"idle", "std", "std/move/run", "std/move/walk"}));
}

// ---- names, globals, parameters, modifiers

TEST_F(MachineTest, StateNamesAndGroups)
{
    load(R"(<state type="emptyloop" name="idle"/><state type="emptyloop" name="std/move/run"/>)");
    for (const char *name : {"idle", "std/move/run"}) {
        SCOPED_TRACE(name);
        const int32_t index = instance->state_name_to_index(idstring(name));
        ASSERT_GE(index, 0);
        EXPECT_EQ(instance->index_to_state_name(index), idstring(name));
    }
    EXPECT_EQ(instance->state_name_to_index(idstring("nope")), -1);
    // With two states the valid indices are 0 and 1, so 2 is the first one outside. The -1 given
    // for an unknown name is refused here too, so passing it back yields no name and one ERR line.
    for (const int32_t outside : {-1, 2, 1 << 30}) {
        SCOPED_TRACE(outside);
        ChannelCapture err(vko::ERR);
        EXPECT_FALSE(instance->index_to_state_name(outside).has_value());
        EXPECT_EQ(count_of(err.text(), "\n"), 1u);
    }
    struct Case {
        const char *path;
        // Groups match by whole path parts: "std/moves" is not a prefix, a path longer than the
        // state's does not match, and the empty path matches any state.
        bool in;
    } groups[] = {{"std/move", true}, {"std", true}, {"", true}, {"std/moves", false}, {"std/move/run/fast", false}};
    for (const Case &c : groups) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(instance->state_in_group(idstring("std/move/run"), c.path), c.in);
    }
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>(
                  [&] { instance->state_in_group(idstring("nope"), "std"); }),
              "State not found 'nope' in machine 'm'");
}

TEST_F(MachineTest, GlobalsTakeTheRateFirstOrLast)
{
    load(R"(<global name="g" value="2"/><global name="h" value="4"/><state type="emptyloop" name="idle"/>)");
    const idstring g("g"), h("h");
    struct Case {
        std::vector<Argument> arguments;
        float g;
        float h;
    } cases[] = {
        {{0.25f, g, 10.0f, h, 8.0f}, 4, 5},  // rate first
        {{g, 10.0f, h, 8.0f, 0.25f}, 4, 5},  // rate last
        {{1.0f, g, 10.0f}, 10, 4},           // rate 1: set
        {{g, 10.0f, 0.0f}, 2, 4},            // rate 0: unchanged
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.g);
        // Takes the globals back to the machine's own 2 and 4; without it each case would blend
        // from the result of the one before.
        fresh_instance();
        instance->set_global_soft(c.arguments);
        EXPECT_FLOAT_EQ(instance->get_global(g), c.g);
        EXPECT_FLOAT_EQ(instance->get_global(h), c.h);
    }
    const std::vector<Argument> set = {g, 7.0f, idstring("nope"), 1.0f};
    ChannelCapture err(vko::ERR);
    instance->set_global(set);
    EXPECT_EQ(instance->get_global(g), 7);
    EXPECT_EQ(instance->get_global(idstring("nope")), 0);
    EXPECT_EQ(instance->get_global(idstring("nope")), 0);
    // One line from the setter and one from each of the two reads: an unknown global is reported
    // on each access. The valid pair before it was still applied.
    EXPECT_EQ(count_of(err.text(), "[StateMachine] No global named nope\n"), 3u);
    // The frame writes the instance's values where the machine's expressions read them.
    play("idle");
    // Setting a global changes only the instance; the update is what copies it into the variables
    // of the shared machine.
    update(0.1f);
    EXPECT_EQ(machine->expression().value(machine->expression().variable_index("g")).y, 7);
}

TEST_F(MachineTest, SpeedAndParametersOfPlayingStatesOnly)
{
    load(R"(<state type="emptyloop" name="idle"><param name="p" value="2"/></state>
            <state type="emptyloop" name="walk"><param name="p" value="1"/></state>)");
    play("idle");
    const idstring idle("idle"), walk("walk"), p("p");
    instance->set_speed(walk, 3);
    // A state that exists but does not play answers 0, and the speed set just before is dropped,
    // not kept for its next play.
    EXPECT_EQ(instance->get_speed(walk), 0);
    instance->set_speed(idle, 3);
    instance->set_speed_soft(idle, 1, 0.5f);
    // 3 x (1 - 0.5) + 1 x 0.5 = 2.
    EXPECT_EQ(instance->get_speed(idle), 2);
    struct Case {
        std::vector<Argument> arguments;
        float p;
    } cases[] = {{{0.5f, p, 4.0f}, 3}, {{p, 4.0f, 0.5f}, 3}, {{p, 2.0f, 1.0f}, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.p);
        const std::vector<Argument> reset = {p, 2.0f};
        // The same record serves all the cases, so p goes back to 2 first. A rate of 0.5 towards 4
        // then gives 3, whether the rate comes first or last.
        instance->set_parameter(idle, reset);
        instance->set_parameter_soft(idle, c.arguments);
        EXPECT_FLOAT_EQ(instance->get_parameter(idle, p), c.p);
    }
    instance->set_parameter(walk, std::vector<Argument>{p, 9.0f});
    // Reads 0, and neither the 9 just set nor the 1 declared for the state, because "walk" has no
    // record while it does not play.
    EXPECT_EQ(instance->get_parameter(walk, p), 0);
    ChannelCapture err(vko::ERR);
    instance->set_speed(idstring("nope"), 1);
    instance->set_parameter(idstring("nope"), std::vector<Argument>{p, 1.0f});
    EXPECT_EQ(instance->get_speed(idstring("nope")), 0);
    EXPECT_EQ(count_of(err.text(), "[StateMachine] No state nope in machine m in unit \n"), 2u); // the setters only
}

TEST_F(MachineTest, ModifiersAreActiveWhileUsedOrForced)
{
    load(R"(<state type="emptyloop" name="idle"/><state type="emptyloop" name="lean">
            <modifier name="lean" blend="0.3"/></state>)");
    const idstring lean("lean");
    play("idle");
    EXPECT_TRUE(instance->enabled_modifiers().empty());
    play("lean");
    // Playing the state makes the modifier count as active at once; the blender receives it only
    // with the following update.
    EXPECT_EQ(instance->enabled_modifiers(), std::vector<idstring>{lean});
    update(0.01f);
    ASSERT_EQ(blender->modifiers().size(), 1u);
    EXPECT_EQ(blender->modifiers().front(), instance->get_modifier(lean));
    EXPECT_EQ(instance->get_modifier(lean)->target_weight(), 1);
    EXPECT_EQ(instance->modifier_use(lean).one_shot_given, 0); // used up by the frame
    play("idle");
    EXPECT_TRUE(instance->enabled_modifiers().empty());
    // Applies to the next change only, here the removal, since "lean" has just stopped playing.
    instance->set_modifier_blend(lean, 0);
    update(0.01f);
    EXPECT_EQ(instance->get_modifier(lean)->target_weight(), 0);
    EXPECT_EQ(instance->get_modifier(lean)->weight(), 0); // the one-shot blend of 0: at once
    // Forcing makes it active without a state that uses it, and forbidding wins even while such a
    // state plays.
    instance->force_modifier(lean);
    EXPECT_EQ(instance->enabled_modifiers(), std::vector<idstring>{lean});
    instance->forbid_modifier(lean);
    play("lean");
    EXPECT_TRUE(instance->enabled_modifiers().empty());
}

TEST_F(MachineTest, InstantBlendingOfAnUnknownBoneIsFalseAndSetsNothing)
{
    load(LOOPS);
    instance->set_instant_blending(idstring("hand"), true);
    // "hand" is a bone of the set, which shows that the setting works; the unknown name below then
    // reads false because nothing was stored.
    EXPECT_TRUE(instance->instant_blending(idstring("hand")));
    instance->set_instant_blending(idstring("nope"), true);
    EXPECT_FALSE(instance->instant_blending(idstring("nope")));
    instance->set_root_blending(false);
    EXPECT_FALSE(instance->root_blending());
}

// ---- the trigger sink

struct LiveUnit : vko::CanHaveWeakPointer, animation::AnimatedUnit {
    // The weak-pointer base is what lets the sink notice that this unit has been destroyed; the
    // overrides give fixed answers and no model objects.
    idstring name() const override { return idstring("u"); }
    idstring model_name() const override { return {}; }
    vko::Object3D *model_object(idstring) const override { return nullptr; }
    vko::GQuat world_rotation() const override { return vko::GQuat::identity(); }
    vko::Vector3 world_position() const override { return {}; }
};

TEST_F(MachineTest, TheUnitTriggerCollectsCopiesWhileTheUnitLives)
{
    load(LOOPS);
    animation::UnitTrigger sink;
    animation::TriggerAction action;
    action.callback = idstring("hit");
    // Dropped, since there is no unit or instance to collect for; the count of 2 below would
    // otherwise be 3.
    sink.fire(action); // not bound yet
    auto unit = std::make_unique<LiveUnit>();
    sink.bind(*unit, *unit, *instance);
    sink.fire(action);
    // The same action object is changed and fired again. The first entry still reads "hit", so the
    // sink stores a copy and the caller may reuse its action.
    action.callback = idstring("miss");
    sink.fire(action);
    ASSERT_EQ(instance->collected_actions.size(), 2u);
    EXPECT_EQ(instance->collected_actions[0].callback, idstring("hit"));
    EXPECT_EQ(instance->collected_actions[1].callback, idstring("miss"));
    EXPECT_EQ(sink.unit(), unit.get());
    // The sink does not keep the unit alive: once it is gone, firing collects nothing and unit()
    // gives null, while the two actions collected earlier stay until fire_triggers empties the
    // list.
    unit.reset();
    sink.fire(action);
    EXPECT_EQ(instance->collected_actions.size(), 2u);
    EXPECT_EQ(sink.unit(), nullptr);
    instance->fire_triggers();
    EXPECT_TRUE(instance->collected_actions.empty());
}

} // namespace
