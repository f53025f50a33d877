/*
 * Drives animation states directly, by their own enter, update and leave calls, and checks the
 * times, fired keys, blender instances and errors that result. The fixture builds a machine from
 * XML text, so load has to come first, then enter, then step. The states work on per-segment
 * records in the machine instance, which the tests also write to directly to place a state at a
 * chosen time. Callbacks end up in a recorder and played animations in a blender, and the
 * expectations read both. A shared frame counter matters throughout, because an update in the
 * entry frame advances nothing. The last two tests check a key search function and the copying of
 * a state record without a machine.
 */
#include "animation/animationblender.h"
#include "animation/animationset.h"
#include "animation/state.h"
#include "animation/statemachine.h"
#include "animation/statemachineinstance.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/machineloader.h"
#include "tests/support/posedunit.h"
#include "animation/offsetanimationmodifier.h"
#include "animation/snapshotanimation.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/random.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using animation::State;
using animation::StateInstance;
using animation::StateMachine;
using animation::StateMachineInstance;
using vko::idstring;

// Stands in for the engine's frame number. It is not set back between tests, so expectations must
// depend on the frame having changed since entry and not on its value.
uint32_t frame = 1;
uint32_t read_frame() { return frame; }

// Keeps the callback names of what fires, in order.
struct Recorder : animation::Trigger {
    // Keeps the callback text alone, so a test can tell which keys fired and in which order, but
    // not at what time.
    void fire(const animation::TriggerAction &action) override { fired.push_back(action.callback.s()); }
    std::vector<std::string> fired;
};

// A machine of three segments over the test character's set, with a blender
// and an instance whose triggers go to a recorder.
struct StateRunTest : ::testing::Test {
    StateRunTest()
    {
        // The frame reader is global to the animation code, so the destructor has to put nullptr
        // back.
        animation::set_frame_reader(read_frame);
        loader.tree.manager.load_animation_definitions("data/animation/def");
        // The test character's animations with keys for the strongest animation of a mix.
        vko::Node root;
        // The keyed set reuses the "human" animatable set but gives idle and walk their own
        // enter_strongest and exit_strongest keys. The same text also adds the modifier "off",
        // which the offset state test plays.
        vko::Node::parse(root, R"(<anim_def><animation_set name="keyed" animatable_set="human">
            <anim name="idle" file="data/animation/anims/idle.blb"><keys>
                <key at="enter_strongest" callback="idle+"/><key at="exit_strongest" callback="idle-"/></keys></anim>
            <anim name="walk" file="data/animation/anims/walk.blb"><keys>
                <key at="enter_strongest" callback="walk+"/><key at="exit_strongest" callback="walk-"/></keys></anim>
            </animation_set><modifier name="off" type="offset" animatable_set="human"/></anim_def>)");
        loader.tree.manager.apply_definitions(root);
    }
    ~StateRunTest() override
    {
        // Members are destroyed after this body has run, so the explicit reset ends the instance
        // while the frame reader is still installed.
        instance.reset();
        animation::set_frame_reader(nullptr);
    }

    // Replaces the blender and the instance, so a StateInstance reference or a blender pointer
    // taken before a second load dangles afterwards. The set name must exist, since the lookup
    // result is used without a check. The recorder is not cleared here, which is why tests that
    // load in a loop clear it themselves.
    void load(const std::string &content, const std::string &attributes = "", const char *set_name = "human")
    {
        instance.reset(); // it resets the blender it plays on
        machine = &loader.load_quiet("<segment name=\"s0\"/><segment name=\"s1\"/><segment name=\"s2\"/>" + content,
                                     attributes);
        animation::AnimationSet *set = loader.tree.manager.animation_set(idstring(set_name));
        // This assignment destroys the previous blender, which is why the old instance had to go
        // first.
        blender = std::make_unique<animation::AnimationBlender>(*set->animatable_set());
        instance = std::make_unique<StateMachineInstance>(*machine, *set, *blender, recorder);
    }
    // The name must belong to a state of the loaded machine, because the lookup result is
    // dereferenced unchecked.
    State &state(const char *name) { return *machine->state(idstring(name)); }
    // The record is found by the state's first segment, so two states with the same first segment
    // share one record, and entering the second overwrites what the first left there.
    StateInstance &record(const State &s) { return instance->state_instances[size_t(s.segments.front())]; }
    // Enters the state in its first segment in this frame.
    StateInstance &enter(const char *name, float offset = 0)
    {
        State &s = state(name);
        StateInstance &si = record(s);
        // Entering a state again, or another one in the same segment, starts from a freshly
        // initialised record. No leave runs here for the state that held the segment before, so
        // exit keys fire only where a test calls leave itself.
        s.init_instance(si);
        instance->current_states[size_t(s.segments.front())] = &s;
        s.enter(si, nullptr, offset);
        return si;
    }
    // An update of the state in a later frame.
    void step(const char *name, float dt)
    {
        // The counter has to move before the update. Without it, a step right after enter would
        // count as the entry frame and advance nothing.
        ++frame;
        State &s = state(name);
        s.update(record(s), dt);
    }

    // Members are destroyed in reverse order, so the instance goes first, then the blender and the
    // recorder it was given, and the loader, from which the machine came, goes last.
    vko::testing::MachineLoader loader;
    Recorder recorder;
    // Points at what the loader returned and is not owned here. It is null until load has run.
    StateMachine *machine = nullptr;
    std::unique_ptr<animation::AnimationBlender> blender;
    std::unique_ptr<StateMachineInstance> instance;
};

TEST_F(StateRunTest, ReadyWindow)
{
    // The same ready="0.5" is read in two ways: as a fraction it opens at 0.5 x 2 s = 1 s, in
    // seconds at 0.5 s. Each row probes just below the bound and exactly on it, and the bound
    // itself counts as ready.
    struct Case {
        const char *attributes;
        float not_yet;
        float ready;
    } cases[] = {
        {"", 0.99f, 1.0f},                   // a fraction of the 2-second length
        {"timebase=\"seconds\"", 0.49f, 0.5f}, // seconds
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        load("<state type=\"empty\" name=\"a\" length=\"2\"><to name=\"b\" ready=\"0.5\"/></state>"
             "<state type=\"empty\" name=\"b\"/>",
             c.attributes);
        StateInstance &si = enter("a");
        // The run time is written straight into the record, so the check does not depend on how
        // update adds up time.
        si.real_time = c.not_yet;
        EXPECT_FALSE(state("a").is_ready(si, &state("b")));
        si.real_time = c.ready;
        EXPECT_TRUE(state("a").is_ready(si, &state("b")));
    }
}

TEST_F(StateRunTest, Times)
{
    const char *keys = "<keys><key at=\"loop\" callback=\"loop\"/><key at=\"0.5\" callback=\"half\"/></keys>";
    // relative and exit are the values after the last step, fired what came from all the steps.
    // The states without a length run for 1 second, so there a step in seconds is also a step in
    // relative time: 0.98 + 0.05 = 1.03, which wraps to 0.03. A wrap takes off 1 once per update,
    // so 0.2 + 2.5 = 2.7 is left at 1.7.
    struct Case {
        const char *name;
        float start;
        std::vector<float> steps;
        float relative;
        uint8_t exit;
        std::vector<std::string> fired;
    } cases[] = {
        {"looping", 0.98f, {0.05f}, 0.03f, 0, {"loop"}},
        {"looping", 0.2f, {2.5f}, 1.7f, 0, {"half", "loop"}}, // one wrap per update: it catches up later
        {"once", 0, {0.79f}, 0.79f, 0, {"half"}},
        {"once", 0, {0.79f, 0.02f}, 0.81f, 1, {"half"}}, // past 1 - blend out
        {"zero", 0, {0.1f}, 1, 1, {}},
        {"zeroloop", 0, {0.1f, 0.1f}, 0, 0, {"half", "loop", "half", "loop"}}, // the whole pass each update
    };
    // The state "once" blends out over 0.2 s of its 1 s, so its exit flag is due from 0.8: still 0
    // at 0.79 and 1 at 0.81. The two states of length 0 check that nothing divides by the length:
    // the plain one jumps to its end, the looping one stays at 0.
    load(std::string("<state type=\"emptyloop\" name=\"looping\">") + keys + "</state>" +
         "<state type=\"empty\" name=\"once\"><default blend_out=\"0.2\"/>" + keys + "</state>" +
         "<state type=\"empty\" name=\"zero\" length=\"0\"/>" + "<state type=\"emptyloop\" name=\"zeroloop\" length=\"0\">" +
         keys + "</state>");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.start));
        StateInstance &si = enter(c.name);
        // Both times move together so that keys before the start count as already passed. From
        // 0.98 the key at 0.5 must stay silent and only the loop key may fire.
        si.relative_time = si.previous_trigger_time = c.start;
        // Drops what the previous case fired and anything the entry itself may have fired, leaving
        // the steps' callbacks.
        recorder.fired.clear();
        for (const float dt : c.steps)
            step(c.name, dt);
        EXPECT_NEAR(si.relative_time, c.relative, 1e-5);
        EXPECT_TRUE(std::isfinite(si.real_time));
        EXPECT_EQ(si.exit, c.exit);
        EXPECT_EQ(recorder.fired, c.fired);
    }
}

TEST_F(StateRunTest, EntryFrameAdvancesNothing)
{
    load("<state type=\"empty\" name=\"a\"><keys><key at=\"0.01\" callback=\"early\"/></keys></state>");
    StateInstance &si = enter("a");
    // Calls update directly and not through step, so the frame number is still that of the entry.
    // Half a second would carry the state past the key at 0.01, yet neither time nor keys may move
    // until the next frame.
    state("a").update(si, 0.5f); // the frame it was entered in
    EXPECT_EQ(si.relative_time, 0);
    EXPECT_EQ(si.real_time, 0);
    EXPECT_TRUE(recorder.fired.empty());
    step("a", 0.5f);
    EXPECT_EQ(si.relative_time, 0.5f);
    EXPECT_EQ(recorder.fired, std::vector<std::string>{"early"});
}

TEST_F(StateRunTest, MutedStatesFireNothingAndUseNoModifier)
{
    struct Case {
        bool muted;
        std::vector<std::string> fired;
        int32_t uses_while_playing;
    } cases[] = {
        {false, {"enter", "timed", "loop", "exit"}, 1},
        {true, {}, 0},
    };
    // One step of 1.2 s covers both the key at 0.5 and the wrap at 1, so a playing state fires
    // enter, timed, loop and then exit on leave, in that order.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.muted ? "muted" : "playing");
        vko::testing::ChannelCapture err(vko::ERR); // the test set has no modifier "m1"
        load("<state type=\"emptyloop\" name=\"a\"><modifier name=\"m1\"/><keys><key at=\"enter\" callback=\"enter\"/>"
             "<key at=\"0.5\" callback=\"timed\"/><key at=\"loop\" callback=\"loop\"/>"
             "<key at=\"exit\" callback=\"exit\"/></keys></state>");
        // The count is set before the entry, so the state is muted from its first moment and even
        // its enter key stays silent. Muting a state that already plays is covered by
        // SegmentMuteCounts.
        instance->mute_counts[0] = c.muted ? 1 : 0;
        StateInstance &si = enter("a");
        step("a", 1.2f);
        // A muted state may leave modifier_uses without an entry, so the use is looked up only
        // when there is one. The use is counted although the set has no modifier of that name.
        EXPECT_EQ(instance->modifier_uses.empty() ? 0 : instance->modifier_use(idstring("m1")).use_count,
                  c.uses_while_playing);
        state("a").leave(si, nullptr);
        EXPECT_EQ(recorder.fired, c.fired);
        // After leaving, the count must be back at 0 in both cases. A use that was not given back
        // would keep the modifier wanted with no state behind it.
        EXPECT_EQ(instance->modifier_uses.empty() ? 0 : instance->modifier_use(idstring("m1")).use_count, 0);
        recorder.fired.clear();
    }
}

TEST_F(StateRunTest, SegmentMuteCounts)
{
    load("<state type=\"loop\" name=\"a\"><anim name=\"idle\"/><modifier name=\"m1\"/></state>");
    vko::testing::ChannelCapture err(vko::ERR);
    StateInstance &si = enter("a");
    // Held by reference on purpose: the later expectations read the live count through it as mutes
    // come and go.
    const auto &use = instance->modifier_use(idstring("m1"));
    EXPECT_EQ(use.use_count, 1);
    const auto *played = blender->find_instance(si.custom_as<animation::SingleStateInstance>()->blender_key);
    ASSERT_NE(played, nullptr);
    // Mutes of a segment are counted. After two mutes and one unmute, 2 - 1 = 1 still stands, so
    // the state stays muted and its modifier use stays released. Only the second unmute brings the
    // sound count of uses back to 1 and lets the animation play on.
    instance->mute_segment(0);
    instance->mute_segment(0);
    instance->unmute_segment(0);
    EXPECT_EQ(si.muted, 1);
    EXPECT_EQ(use.use_count, 0);
    EXPECT_TRUE(played->muted()); // the blender fades it out
    instance->unmute_segment(0);
    EXPECT_EQ(si.muted, 0);
    EXPECT_EQ(use.use_count, 1);
    EXPECT_FALSE(played->muted());
}

TEST_F(StateRunTest, GroupEntriesInheritUntilGivenTheirOwn)
{
    // The target std/stand/idle is not named by any entry, so the closest group above it,
    // std/stand, has to answer. In the first row that group exists only as a step towards
    // std/stand/run and takes 0.3 from std; in the second its own 0.7 wins over the inherited 0.3.
    struct Case {
        const char *groups;
        float blend_out;
    } cases[] = {
        // std/stand is made on the way to std/stand/run
        {"<to_group name=\"std\" blend_out=\"0.3\"/><to_group name=\"std/stand/run\"/>", 0.3f},
        {"<to_group name=\"std\" blend_out=\"0.3\"/><to_group name=\"std/stand\" blend_out=\"0.7\"/>"
         "<to_group name=\"std/stand/run\"/>",
         0.7f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.groups);
        load(std::string("<state type=\"empty\" name=\"a\">") + c.groups +
             "</state><state type=\"empty\" name=\"std/stand/idle\"/><state type=\"empty\" name=\"other\"/>");
        const State &target = state("std/stand/idle");
        EXPECT_EQ(state("a").transition_to(&target).blend_out, c.blend_out);
        // An entry for a group counts as the state's own transition to the members of that group.
        // A null target and a state outside the group have none.
        EXPECT_TRUE(state("a").has_own_transition_to(&target));
        EXPECT_FALSE(state("a").has_own_transition_to(nullptr));
        EXPECT_FALSE(state("a").has_own_transition_to(&state("other")));
    }
}

TEST_F(StateRunTest, RedirectPicksFollowTheGenerator)
{
    load("<state type=\"empty\" name=\"a\"><to name=\"b\" redirect=\"r0\"/><to name=\"b\" redirect=\"r1\"/>"
         "<to name=\"b\" redirect=\"r2\"/><to name=\"c\" redirect=\"only\"/></state>");
    vko::set_random_state(7);
    // A local copy of the generator, started from the same seed and moved on in step with the real
    // one, so each pick can be predicted.
    uint32_t s = 7;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // The unsigned product wraps at 32 bits, which is part of the generator. Multiplying by 3
        // in 64 bits and keeping the upper half maps the value to 0, 1 or 2. From seed 7 the first
        // value is 1025555898; times 3 that is still below 2^32, so the first pick is r0.
        s = s * 1664525u + 1013904223u;
        const std::string expected = "r" + std::to_string((uint64_t{s} * 3) >> 32);
        EXPECT_EQ(state("a").pick_redirect(idstring("b")).target.s(), expected);
        // A name with a single redirect must not take a number from the generator. If it did, the
        // copy above would fall out of step from the next round on.
        EXPECT_EQ(state("a").pick_redirect(idstring("c")).target.s(), "only");
    }
    // A name without redirects gives an empty target and no error.
    EXPECT_TRUE(state("a").pick_redirect(idstring("nobody")).target == idstring());
}

TEST_F(StateRunTest, WeightedExits)
{
    // Exit b has no weight and counts as 1, so a should come up three times as often. The state t
    // names an exit that does not exist, for the error check at the end.
    load("<state type=\"empty\" name=\"s\"><exit name=\"a\" weight=\"3\"/><exit name=\"b\"/></state>"
         "<state type=\"empty\" name=\"t\"><exit name=\"gone\"/></state>"
         "<state type=\"empty\" name=\"a\"/><state type=\"empty\" name=\"b\"/>");
    // With a fixed seed the 4000 draws are the same in every run, so the tolerance on the ratio
    // cannot make the test fail now and then.
    vko::set_random_state(1);
    std::map<std::string, int> picks;
    for (int i = 0; i < 4000; ++i)
        picks[enter("s").next_state->name.s()] += 1;
    EXPECT_NEAR(double(picks["a"]) / picks["b"], 3.0, 0.15);
    // Each draw picks as the list a, a, a, b would: unit (x x 4) >> 32.
    vko::set_random_state(7);
    uint32_t x = 7;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        x = x * 1664525u + 1013904223u;
        // The draw happens in enter, one for each entry. The value scaled to 0..3 falls on a for
        // 0, 1 and 2 and on b for 3; the first value from seed 7 gives 0 and so a.
        EXPECT_EQ(enter("s").next_state->name.s(), ((uint64_t{x} * 4) >> 32) < 3 ? "a" : "b");
    }
    // The missing exit is reported when the state is entered. It is logged and not thrown, and the
    // entry goes on with no next state.
    vko::testing::ChannelCapture err(vko::ERR);
    EXPECT_EQ(enter("t").next_state, nullptr);
    EXPECT_EQ(err.text(), "[AnimationStateMachine] Exit gone in t not found.\n");
}

TEST_F(StateRunTest, BlockingAndBlends)
{
    // Both ends of a transition give a different blend, 0.9 against 0.4 for b and 0.8 against 0.3
    // for c, so a result shows which end supplied it. The unblock entry for g/x does not lift the
    // block that a puts on the group g.
    load(R"(<state type="empty" name="a"><block_group name="g"/><unblock name="g/x"/><block name="y"/>
               <to name="b" blend_out="0.9"/><to name="c" blend_out="0.8"/><default blend_out="0.6"/></state>
            <state type="empty" name="b"><from name="a" blend="0.4"/></state>
            <state type="empty" name="c" segment="s1"><from name="a" blend="0.3"/></state>
            <state type="empty" name="g/x"/><state type="empty" name="y"/>)");
    const State &a = state("a");
    struct Case {
        const char *target;
        bool blocked;
    } cases[] = {{"g/x", true}, {"y", true}, {"b", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(a.is_blocked_for(&state(c.target)), c.blocked);
    }
    EXPECT_FALSE(a.is_blocked_for(nullptr));
    EXPECT_EQ(a.blend_toward(&state("b")), 0.4f); // the same first segment: b's blend from a
    EXPECT_EQ(a.blend_toward(&state("c")), 0.8f); // another segment: a's blend out
    EXPECT_EQ(a.blend_toward(nullptr), 0.6f);
    // Coming from the exit marker a state blends in over 0, that is at once.
    EXPECT_EQ(state("b").blend_in_from(animation::exit_marker()), 0);
}

TEST_F(StateRunTest, TransitionTargets)
{
    load("<state type=\"empty\" name=\"a\"><exit name=\"b\"/></state><state type=\"empty\" name=\"b\"/>"
         "<state type=\"empty\" name=\"c\"/>");
    StateInstance &si = enter("a");
    // Asking for a target while the record wants no transition is a broken precondition and
    // throws. Only this part of the message is compared, so the text around it may differ.
    EXPECT_NE(vko::testing::message_of<vko::ErrorWithCStack>([&] { State::transition_target(si); })
                  .find(":955 wants_transition(si)"),
              std::string::npos);
    // With start_next set, the target is the state's own next state, here b, which enter took from
    // the single exit.
    si.start_next = 1;
    EXPECT_EQ(State::transition_target(si), &state("b"));
    state("a").schedule_at(si, &state("c"), 0.25f, 0.5f);
    // Marks the scheduled switch as due without letting time pass. start_next is still set, so
    // this also shows that a due scheduled switch to c goes before the next state b. The last
    // value given to schedule_at arrives as the transition argument.
    si.switch_ready = 1;
    EXPECT_EQ(State::transition_target(si), &state("c"));
    EXPECT_EQ(si.transition_argument, 0.5f);
}

TEST_F(StateRunTest, ScheduledSwitchAndHold)
{
    // The time 0.5 for b is a fraction of the 2-second length, so the switch is due at 1 s: not
    // yet after 0.9 s, but after 0.9 + 0.2 = 1.1 s.
    load("<state type=\"empty\" name=\"a\" length=\"2\"><to name=\"b\" time=\"0.5\"/><to name=\"c\" time=\"exit\"/>"
         "<default blend_out=\"0.5\"/></state><state type=\"empty\" name=\"b\"/><state type=\"empty\" name=\"c\"/>");
    StateInstance &si = enter("a");
    vko::testing::ChannelCapture inf(vko::INF);
    EXPECT_TRUE(state("a").is_held(si, &state("b")));
    // The message prints its values without separators: 0.5, the length 2 and the run time 0
    // become "0.520". The second message ends in 1, 1.1 and 2 in the same way.
    EXPECT_EQ(inf.text(), "delayed because of block_time * animation length > run time0.520\n");
    state("a").schedule_transition(si, &state("b"));
    step("a", 0.9f);
    EXPECT_EQ(si.switch_ready, 0);
    step("a", 0.2f);
    EXPECT_EQ(si.switch_ready, 1);
    EXPECT_FALSE(state("a").is_held(si, &state("b")));
    // Waiting for the end: switch a blend out before it.
    state("a").schedule_transition(si, &state("c"));
    // Switch times are relative to the length. The blend out of 0.5 s is a quarter of 2 s, so the
    // switch comes at 1 - 0.25 = 0.75, and at 1.1 s the state stands at 0.55 and is still held.
    EXPECT_EQ(si.switch_time, 0.75f);
    EXPECT_TRUE(state("a").is_held(si, &state("c")));
    // The captured text grows over the whole test. That only one line was added also shows that
    // the check for b that was not held printed nothing.
    EXPECT_EQ(inf.text(), "delayed because of block_time * animation length > run time0.520\n"
                          "At exit: delayed because of runtime / animation length < 11.12\n");
}

TEST_F(StateRunTest, SingleStatePlaysItsAnimation)
{
    load("<state type=\"loop\" name=\"a\" speed=\"2\"><anim name=\"idle\"/><default blend=\"0.2\"/>"
         "<keys><key at=\"full_blend\" callback=\"full\"/></keys></state>"
         "<state type=\"loop\" name=\"gone\"><anim name=\"nothing\"/></state>");
    StateInstance &si = enter("a");
    auto *custom = si.custom_as<animation::SingleStateInstance>();
    animation::AnimationInstance *played = blender->find_instance(custom->blender_key);
    ASSERT_NE(played, nullptr);
    // The state's length is that of the animation as stored; speed 2 shows in the played instance
    // and does not shorten the length.
    EXPECT_EQ(si.length, played->animation().length());
    EXPECT_EQ(played->speed(), 2);
    // The fade takes 0.2 s. After 0.1 s it is still under way, after 0.25 s it is complete and the
    // full_blend key fires, and the third step must not fire it again.
    const float steps[] = {0.1f, 0.15f, 0.1f};
    const size_t fired_after[] = {0, 1, 1}; // once, when the fade reaches exactly 1
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The blender has to advance first, because the state learns from the fade in the blender
        // whether the blend is complete.
        blender->advance_layers(steps[i]);
        step("a", steps[i]);
        EXPECT_EQ(recorder.fired.size(), fired_after[i]);
    }
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { enter("gone"); }),
              "[AnimationStateMachine] Animation nothing not found!");
}

// Kinds keep the instances they play beside their keys; once the blender
// lets those go, every later call must find them gone (the sanitizer build
// reports any use of a stale one).
TEST_F(StateRunTest, StatesCarryOnAfterTheBlenderLetsTheirInstancesGo)
{
    const char *const states[] = {
        "<state type=\"loop\" name=\"k\"><anim name=\"idle\"/></state>",
        "<state type=\"mixloop\" name=\"k\"><anim name=\"idle\"/><anim name=\"walk\" weight=\"0.5\"/></state>",
        "<state type=\"timeblend\" name=\"k\"><anim name=\"idle\" weight=\"1\" time=\"0.5\"/></state>",
    };
    for (const char *text : states) {
        SCOPED_TRACE(text);
        load(text);
        const State &k = state("k");
        StateInstance &si = enter("k");
        step("k", 0.01f);
        ASSERT_TRUE(blender->any_playing());
        // A fade out over 0 s, followed by an advance of 0 s, makes the blender drop its instances
        // at once while the state still believes it plays.
        blender->fade_out_layer(0, 0.0f);
        blender->advance_layers(0.0f);
        ASSERT_FALSE(blender->any_playing());
        step("k", 2.0f); // past the loop's end: the wrap reaches for its instances too
        k.mute(si);
        k.unmute(si);
        step("k", 0.01f);
        // The state may not start its animations again by itself, neither on the wrap nor on
        // unmute.
        EXPECT_FALSE(blender->any_playing());
    }
}

TEST_F(StateRunTest, MixFollowsItsWeights)
{
    // The weights w and 1 - w move strength from idle to walk as w falls: at 0.2 walk has 0.8 and
    // is the strongest, at 0.3 it has 0.7 and still is. The "keyed" set reports each change
    // through its keys.
    load("<state type=\"mixloop\" name=\"m\"><param name=\"w\" value=\"1\"/>"
         "<anim name=\"idle\" weight=\"w\"/><anim name=\"walk\" weight=\"1 - w\"/></state>",
         "", "keyed");
    const State &m = state("m");
    StateInstance &si = enter("m");
    step("m", 0.01f);
    auto &mix = *si.custom_as<animation::MixStateInstance>();
    const float idle = mix.elements[0].animation->length();
    EXPECT_EQ(si.length, idle);
    EXPECT_EQ(recorder.fired, std::vector<std::string>{"idle+"});
    EXPECT_FALSE(mix.elements[1].animation); // weight 0: not started
    struct Case {
        float w;
        std::vector<std::string> fired;
    } cases[] = {
        {1, {}},                         // steady: nothing changes
        {0.2f, {"idle-", "walk+"}},      // walk becomes the strongest
        {0.3f, {}},                      // still walk
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w);
        recorder.fired.clear();
        const float factor = si.speed_multiplier;
        // Parameters are set by their index in the machine's expressions, and the weights follow
        // in the next update.
        si.set_parameter(machine->expression().variable_index("w"), c.w);
        step("m", 0.01f);
        EXPECT_EQ(recorder.fired, c.fired);
        // While the weights stay the same, the speed multiplier has to stay exactly the same too.
        if (c.fired.empty() && c.w == 1) {
            EXPECT_EQ(si.speed_multiplier, factor);
        }
    }
    // The factor is walk's length over idle's, the rate at which walk would take as long as idle.
    // With idle at 1 s and walk at 2 s it would be 2.
    const float ratio = mix.elements[1].speed_factor;
    EXPECT_FLOAT_EQ(ratio, mix.elements[1].animation->length() / idle);
    // Idle counts with its weight 0.3 and walk with 0.7 divided by its factor. With a factor of 2
    // the multiplier would be 0.3 + 0.35 = 0.65.
    EXPECT_FLOAT_EQ(si.speed_multiplier, 0.3f + 0.7f / ratio);
    float out = 0;
    EXPECT_FALSE(m.time_to_beat(si, idstring("none"), out));
    EXPECT_EQ(out, FLT_MAX);
}

TEST_F(StateRunTest, MixLaterEntryJoinsTheReferenceBlend)
{
    load("<state type=\"mixloop\" name=\"m\"><param name=\"w\" value=\"1\"/><default blend=\"0.4\"/>"
         "<anim name=\"idle\" weight=\"w\"/><anim name=\"walk\" weight=\"1 - w\"/></state>",
         "", "keyed");
    StateInstance &si = enter("m");
    step("m", 0.01f);
    // A quarter of the 0.4 s blend passes before walk gets any weight, so idle is caught in the
    // middle of its fade when walk joins.
    blender->advance_layers(0.1f);
    si.set_parameter(machine->expression().variable_index("w"), 0.5f);
    step("m", 0.01f);
    const auto &mix = *si.custom_as<animation::MixStateInstance>();
    const animation::AnimationInstance *idle = blender->find_instance(mix.elements[0].blender_key);
    const animation::AnimationInstance *walk = blender->find_instance(mix.elements[1].blender_key);
    ASSERT_NE(walk, nullptr);
    ASSERT_GT(idle->fade().weight, 0);
    ASSERT_LT(idle->fade().weight, 1); // half way: a fresh fade would start at 0
    EXPECT_EQ(walk->fade().weight, idle->fade().weight);
    EXPECT_EQ(walk->fade().elapsed, idle->fade().elapsed);
    EXPECT_EQ(walk->fade().target, 1);
    // Together with the 0.1 s before, this completes the 0.4 s blend. A fade that walk had begun
    // for itself would still have 0.1 s to go here.
    blender->advance_layers(0.3f);
    EXPECT_EQ(walk->fade().weight, 1); // both reach full weight together
    EXPECT_EQ(idle->fade().weight, 1);
}

TEST_F(StateRunTest, TimeBlendPosesAtItsExpressions)
{
    load("<state type=\"timeblend\" name=\"t\"><param name=\"p\" value=\"0.25\"/>"
         "<anim name=\"idle\" weight=\"2\" time=\"p\"/><anim name=\"walk\" weight=\"-1\" time=\"0.5\"/></state>");
    StateInstance &si = enter("t");
    const auto &custom = *si.custom_as<animation::TimeBlendStateInstance>();
    ASSERT_EQ(custom.blender_keys.size(), 2u);
    animation::AnimationInstance *idle = blender->find_instance(custom.blender_keys[0]);
    animation::AnimationInstance *walk = blender->find_instance(custom.blender_keys[1]);
    // The played instances stand still: the time expressions place them, as a fraction of each
    // animation's own length, and the step of 0.1 s further down adds nothing to that.
    EXPECT_EQ(idle->speed(), 0);
    EXPECT_EQ(idle->weight(), 2);
    EXPECT_EQ(walk->weight(), 0); // negative weights count as 0
    EXPECT_FLOAT_EQ(idle->time(), idle->animation().length() * 0.25f);
    EXPECT_FLOAT_EQ(walk->time(), walk->animation().length() * 0.5f);
    si.set_parameter(machine->expression().variable_index("p"), 0.75f);
    step("t", 0.1f);
    EXPECT_FLOAT_EQ(idle->time(), idle->animation().length() * 0.75f);
}

TEST_F(StateRunTest, OffsetStateAddsItsModifierWhilePlaying)
{
    load("<state type=\"offset_loop\" name=\"o\" modifier=\"off\" speed=\"2\"><anim name=\"wave\"/></state>"
         "<state type=\"offset_loop\" name=\"none\" modifier=\"nothing\"><anim name=\"wave\"/></state>");
    vko::testing::ChannelCapture warnings(vko::WRN); // wave moves the upper body only
    StateInstance &si = enter("o");
    auto *custom = si.custom_as<animation::OffsetStateInstance>();
    ASSERT_NE(custom->modifier_instance, nullptr);
    EXPECT_EQ(blender->modifiers().size(), 1u);
    EXPECT_EQ(custom->modifier_instance->speed(), 2);
    // Moves the modifier away from 0, so that the restart at the wrap can be seen.
    custom->modifier_instance->set_time(0.5f);
    // At speed 2 half the length in seconds is one full pass, and the extra 0.01 s takes the state
    // over the end.
    step("o", si.length / 2 + 0.01f); // past the end: the wrap starts it again
    EXPECT_EQ(custom->modifier_instance->time(), 0);
    instance->mute_segment(0);
    // Muting lets the modifier instance go, and unmuting makes the state hold one again, so a
    // pointer taken before a mute must not be used after it.
    EXPECT_EQ(custom->modifier_instance, nullptr);
    instance->unmute_segment(0);
    ASSERT_NE(custom->modifier_instance, nullptr);
    state("o").leave(si, nullptr);
    EXPECT_EQ(custom->modifier_instance, nullptr);
    // Leaving clears the state's pointer, but the blender may still hold the modifier; running the
    // modifiers for 10 s gives it the time to drop it.
    blender->run_modifiers(10);
    EXPECT_TRUE(blender->modifiers().empty());
    vko::testing::ChannelCapture err(vko::ERR);
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { enter("none"); }), "No such modifier nothing");
}

TEST_F(StateRunTest, SnapshotHoldsThePose)
{
    load("<state type=\"snapshot\" name=\"s\"/>");
    vko::Matrix4 moved = vko::Matrix4::identity();
    moved.m[3][0] = 5;
    // The root starts away from the origin, so the 0 expected below can only come from the entry
    // having set it.
    blender->set_root_transform(moved);
    StateInstance &si = enter("s");
    EXPECT_EQ(si.length, 31536000);
    ASSERT_EQ(blender->layers().size(), 1u);
    ASSERT_EQ(blender->layers()[0]->instances.size(), 1u);
    const auto &held = blender->layers()[0]->instances[0]->animation();
    EXPECT_EQ(held.name(), idstring("<snapshot>"));
    EXPECT_EQ(blender->root_transform().m[3][0], 0); // without a unit: the identity
}

TEST_F(StateRunTest, SnapshotCapturesTheUnit)
{
    load("<state type=\"snapshot\" name=\"s\"/>");
    const animation::AnimatableSet &bones = *loader.tree.manager.animation_set(idstring("human"))->animatable_set();
    // The test character's bones in one chain, each a step up from its parent.
    vko::testing::PosedUnit unit;
    // Position and rotation both differ from the identity, so a capture that left out either of
    // them would miss the expected values.
    unit.position = vko::Vector3(3, 0, 1);
    unit.rotation = vko::testing::axis_angle(vko::Vector3(0, 1, 0), 0.5f);
    vko::Object3D *parent = nullptr;
    for (const char *name : {"root", "hips", "spine", "arm", "hand", "thigh", "knee", "foot"}) {
        vko::Matrix4 local = vko::Matrix4::identity();
        local.set_translation(vko::Vector3(0.5f, 1, 0));
        // Each bone becomes the parent of the next one, and the root starts with no parent.
        parent = &unit.add(name, parent, local);
    }
    // The unit has to be in place before the entry, because the pose is captured there.
    instance->unit = &unit;
    enter("s");
    const vko::Matrix4 stands = vko::testing::transform(unit.rotation, unit.position);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(blender->root_transform().m[r][c], stands.m[r][c], 1e-5f) << r << "," << c;
    const auto &held = dynamic_cast<const animation::SnapshotAnimation &>(
        blender->layers()[0]->instances[0]->animation());
    // The root relative to where the unit stands, the others as they stand.
    const Eigen::Vector3f root = vko::testing::eigen_of(stands).inverse() * Eigen::Vector3f(0.5f, 1, 0);
    const vko::Vector3 held_root = held.positions()[size_t(bones.index_of(idstring("root")))];
    EXPECT_NEAR(held_root.x, root.x(), 1e-5f);
    EXPECT_NEAR(held_root.y, root.y(), 1e-5f);
    EXPECT_NEAR(held_root.z, root.z(), 1e-5f);
    const int32_t knee = bones.index_of(idstring("knee"));
    EXPECT_EQ(held.positions()[size_t(knee)], vko::Vector3(0.5f, 1, 0));
    // The unit moving on does not move the held pose.
    unit.object("knee").set_local_matrix(vko::Matrix4::identity());
    // Evaluates the pose after the bone was changed, to show that it comes from the held copy and
    // not from the unit.
    blender->update(1);
    EXPECT_EQ(blender->pose_position(knee), vko::Vector3(0.5f, 1, 0));
}

TEST_F(StateRunTest, SequenceEntryFindsItsItems)
{
    load("<state type=\"sequence\" name=\"q\"><sequence><a at=\"0\" anim=\"idle\" time=\"1\"/>"
         "<b at=\"0.5\" anim=\"walk\" time=\"2\"/></sequence></state>"
         "<state type=\"sequence\" name=\"bad\"><sequence><a anim=\"nothing\"/></sequence></state>");
    StateInstance &si = enter("q");
    // The length reaches to the end of the item that ends last: a ends at 0 + 1, b at 0.5 + 2 =
    // 2.5.
    EXPECT_EQ(si.length, 2.5f);
    EXPECT_EQ(si.custom_as<animation::SequenceStateInstance>()->animations.size(), 2u);
    float out = 0;
    EXPECT_FALSE(state("q").time_to_beat(si, idstring("left"), out)); // no beat of that name
    EXPECT_EQ(out, FLT_MAX);
    // Item animations are looked up at entry, so loading the machine with an unknown name succeeds
    // and entering the state throws.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { enter("bad"); }),
              "[AnimationStateMachine] Animation nothing not found!");
}

TEST_F(StateRunTest, SequenceItemsStartAtTheirTime)
{
    // At twice the speed: blends are halved and the animations play at 2.
    load("<state type=\"sequence\" name=\"q\" speed=\"2\"><sequence>"
         "<a at=\"0\" anim=\"idle\" from=\"0\" to=\"1\" time=\"0.2\"/>"
         "<b at=\"0.5\" anim=\"walk\" from=\"0\" to=\"0.5\" time=\"0\"/>"
         "<c at=\"1\" anim=\"idle\" from=\"1\" to=\"0.25\" time=\"0.4\"/>"
         "<d at=\"1.1\" anim=\"wave\" from=\"0\" to=\"0\" time=\"0\"/>"
         "<e at=\"1.2\" anim=\"walk\" from=\"0.5\" to=\"0\" time=\"0\"/></sequence></state>");
    vko::testing::ChannelCapture warnings(vko::WRN); // wave moves the upper body only
    StateInstance &si = enter("q");
    // Item c ends last, at 1 + 0.4 = 1.4. Item times count in the state's own time and are not
    // divided by the speed.
    ASSERT_EQ(si.length, 1.4f);
    const auto &custom = *si.custom_as<animation::SequenceStateInstance>();
    const animation::AnimationBase *idle = custom.animations[0].get();
    const animation::AnimationBase *walk = custom.animations[1].get();
    // Two lookups can fail here: the state may have forgotten the animation's key, or the blender
    // may have dropped the instance. Both give null.
    const auto played = [&](const animation::AnimationBase *animation) -> animation::AnimationInstance * {
        const auto found = custom.blender_keys.find(animation);
        return found == custom.blender_keys.end() ? nullptr : blender->find_instance(found->second);
    };
    struct Case {
        float to;           // state seconds after the step
        size_t instances;   // on the first layer
        size_t next_item;
        bool walk_known;
    } cases[] = {
        {0.4f, 1, 1, false},  // only the first item
        {0.6f, 2, 2, true},   // walk joins
        {1.05f, 2, 3, true},  // idle re-weighted, not played again
        {1.15f, 2, 4, true},  // a weight of 0 plays nothing
        {1.25f, 2, 5, false}, // walk forgotten, fading out at once
    };
    float now = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        // The state runs through its time at speed 2, so half the distance in seconds is enough:
        // to reach 0.4 from 0 the step is 0.2 s.
        step("q", (c.to - now) / 2);
        now = c.to;
        ASSERT_EQ(blender->layers().size(), 1u);
        EXPECT_EQ(blender->layers()[0]->instances.size(), c.instances);
        EXPECT_EQ(custom.next_item, c.next_item);
        EXPECT_EQ(played(walk) != nullptr, c.walk_known);
    }
    const animation::AnimationInstance *idle_played = played(idle);
    ASSERT_NE(idle_played, nullptr);
    // Item c changes the fade of the idle instance already playing and leaves its weight at 1. The
    // target is c's end weight of 0.25, and its 0.4 s become 0.2 s at speed 2.
    EXPECT_EQ(idle_played->weight(), 1);
    EXPECT_EQ(idle_played->speed(), 2);
    EXPECT_EQ(idle_played->fade().target, 0.25f);
    EXPECT_EQ(idle_played->fade().duration, 0.2f);
    // Walk was fading out over 0 s but stayed on the layer until the blender advanced, which is
    // why the last row still counts two instances.
    blender->advance_layers(0.01f);
    EXPECT_EQ(blender->layers()[0]->instances.size(), 1u); // walk let go
}

TEST_F(StateRunTest, SequenceKeysAreRelativeToTheState)
{
    load("<state type=\"sequence\" name=\"q\"><sequence><a at=\"0\" anim=\"idle\" from=\"0\" to=\"1\" time=\"1\"/>"
         "<b at=\"0.5\" anim=\"walk\" from=\"0\" to=\"1\" time=\"2\"/></sequence></state>");
    StateInstance &si = enter("q");
    const animation::AnimationBase *walk = si.custom_as<animation::SequenceStateInstance>()->animations[1].get();
    float own = 0;
    ASSERT_TRUE(walk->trigger_accessor()->find(idstring("step_right"), 0, FLT_MAX, own));
    const animation::AnimationTriggerAccessor *accessor = state("q").trigger_accessor(si);
    ASSERT_NE(accessor, nullptr);
    float at = 0;
    ASSERT_TRUE(accessor->find(idstring("step_right"), 0, FLT_MAX, at));
    // The key's place within walk is turned into seconds, moved by the item's start of 0.5 s and
    // divided by the state's length. If walk took 1 s with the key at 0.5, that would be (0.5 +
    // 0.5) / 2.5 = 0.4.
    EXPECT_FLOAT_EQ(at, (own * walk->length() + 0.5f) / si.length);
    EXPECT_FALSE(accessor->find(idstring("step_right"), 0, 0.5f / si.length, at)); // walk has not started
}

// The test character's walk has one beat, "step", half-way through.
TEST_F(StateRunTest, TimeToBeatOfSingleAndMixStates)
{
    load("<state type=\"loop\" name=\"loop\" speed=\"2\"><anim name=\"walk\"/></state>"
         "<state type=\"once\" name=\"once\"><anim name=\"walk\"/></state>"
         "<state type=\"mixloop\" name=\"mix\"><anim name=\"idle\" weight=\"0.25\"/>"
         "<anim name=\"walk\" weight=\"0.75\"/></state>"
         "<state type=\"mix\" name=\"idle_mix\"><anim name=\"idle\" weight=\"1\"/></state>");
    struct Case {
        const char *state;
        const char *beat;
        float relative;
        bool found;
        float out; // in lengths of the state at its speed (a mix's includes its speed factor); negative: the exact value
    } cases[] = {
        {"loop", "step", 0.2f, true, 0.3f},              // ahead, at twice the speed
        {"loop", "step", 0.7f, true, 1 - 0.7f + 0.5f},   // wrapped to the next loop
        {"once", "step", 0.2f, true, 0.3f},
        {"once", "step", 0.7f, false, -0.5f},           // passed: the key's relative time
        {"once", "left", 0.2f, false, -FLT_MAX},         // no such beat
        {"mix", "step", 0.2f, true, 0.3f},               // the strongest animation's beats
        {"idle_mix", "step", 0.2f, false, -FLT_MAX},     // idle has no beat
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + " at " + std::to_string(c.relative));
        StateInstance &si = enter(c.state);
        // One update in a later frame lets the state settle its weights and speed. It also moves
        // the time, so the relative time is set after it.
        step(c.state, 0.01f);
        if (std::string(c.state) == "loop") {
            EXPECT_EQ(si.speed, 2);
        }
        si.relative_time = c.relative;
        // No row expects -1, so a call that left the output untouched would be noticed.
        float out = -1;
        EXPECT_EQ(state(c.state).time_to_beat(si, idstring(c.beat), out), c.found);
        // From 0.2 the beat at 0.5 is 0.3 lengths away, which at speed 2 takes half as many
        // seconds. For a missed beat the output is no duration: it is the key's relative time, or
        // FLT_MAX if there is no such beat.
        EXPECT_FLOAT_EQ(out, c.out < 0 ? -c.out : c.out * si.length / si.speed);
    }
}

// A sequence's keys lie in its own time, item start plus the key's place
// in its animation; the state runs through that time at its speed, so the
// time to a key is the distance over the speed, once. Here the walk of the
// second item, from 0.5 s, has its step half-way through.
TEST_F(StateRunTest, TimeToBeatOfASequenceAtItsSpeed)
{
    // The text ends with the closing state tag, so that each opening tag put before it makes a
    // complete state.
    const std::string items = "<sequence><a at=\"0\" anim=\"idle\" time=\"1\"/>"
                              "<b at=\"0.5\" anim=\"walk\" time=\"2\"/></sequence></state>";
    load("<state type=\"sequence\" name=\"q1\">" + items + "<state type=\"sequence\" name=\"q2\" speed=\"2\">" + items);
    // Times as seconds plus lengths of the walk w.
    struct Case {
        const char *state;
        float now_s, now_w;
        bool found;
        float out_s, out_w; // the time to the step; when not found, where it lies (before the division by the length)
    } cases[] = {
        {"q1", 0, 0, true, 0.5f, 0.5f},        // the idle's half second and half the walk
        {"q2", 0, 0, true, 0.25f, 0.25f},      // twice as fast
        {"q2", 0.5f, 0.25f, true, 0, 0.125f},  // a quarter into the walk
        {"q2", 0.5f, 0.75f, false, 0.5f, 0.5f}, // passed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.state) + " at " + std::to_string(c.now_s) + " s + " + std::to_string(c.now_w) + " w");
        StateInstance &si = enter(c.state);
        const animation::AnimationBase &walk = *si.custom_as<animation::SequenceStateInstance>()->animations[1].get();
        const std::vector<animation::KeyEvent> beats = animation::beats_of(walk);
        // The table relies on walk having its one beat at the middle, so this is checked before
        // any time is worked out from it.
        ASSERT_EQ(beats.size(), 1u);
        ASSERT_FLOAT_EQ(beats[0].time, 0.5f);
        const float w = walk.length();
        // Turns the position of the row into a relative time. In the third row the state stands at
        // 0.5 s + 0.25 w and the step lies at 0.5 s + 0.5 w, so 0.25 w remain, or 0.125 w at speed
        // 2.
        si.relative_time = (c.now_s + c.now_w * w) / si.length;
        float out = -1;
        EXPECT_EQ(state(c.state).time_to_beat(si, idstring("step"), out), c.found);
        const float expected = c.out_s + c.out_w * w;
        EXPECT_FLOAT_EQ(out, c.found ? expected : expected / si.length);
    }
}

TEST_F(StateRunTest, TimeToKey)
{
    // The name l occurs twice. From 0.1 the nearer key at 0.25 counts; from 0.8 without looping
    // both have passed, and the first of them, 0.25, is reported and not the later 0.75.
    const std::vector<animation::KeyEvent> events = {
        {0.25f, idstring("l")}, {0.5f, idstring("r")}, {0.75f, idstring("l")}};
    struct Case {
        const char *name;
        float relative;
        float speed;
        bool looping;
        bool found;
        float out;
    } cases[] = {
        {"l", 0.1f, 1, false, true, 0.3f},  // ahead: (0.25 - 0.1) x 2 s
        {"l", 0.1f, 2, false, true, 0.15f}, // twice as fast
        {"l", 0.8f, 1, true, true, 0.9f},   // wrapped: (1 - 0.8 + 0.25) x 2 s
        {"l", 0.8f, 1, false, false, 0.25f}, // the earlier key's relative time
        {"x", 0.1f, 1, false, false, FLT_MAX},
        {"r", 0.8f, 1, true, true, 1.4f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.relative));
        float out = -1;
        // The 2 is the length in seconds that turns relative distances into time. For r from 0.8
        // in a loop that is (1 - 0.8 + 0.5) x 2 = 1.4 s.
        EXPECT_EQ(animation::time_to_key(events, idstring(c.name), c.relative, c.speed, 2, c.looping, out), c.found);
        EXPECT_FLOAT_EQ(out, c.out);
    }
}

TEST(StateInstance, CopiesKeepOneOwnerOfTheCustomRecord)
{
    StateInstance a;
    a.parameters = {{3, 1.5f}};
    a.relative_time = 0.25f;
    a.set_custom(std::make_unique<animation::SingleStateInstance>());
    // A copy takes the times and parameters but not the custom record, which stays with its one
    // owner.
    const StateInstance copy(a);
    EXPECT_EQ(copy.relative_time, 0.25f);
    EXPECT_EQ(copy.get_parameter(3), 1.5f);
    EXPECT_EQ(copy.custom(), nullptr);
    StateInstance b;
    b.set_custom(std::make_unique<animation::MixStateInstance>());
    // Assignment also drops the custom record that b had, because it would not belong to the
    // values just copied. The source keeps its own.
    b = a;
    EXPECT_EQ(b.custom(), nullptr);
    EXPECT_NE(a.custom(), nullptr);
    b.set_parameter(3, 2);
    // Setting does not add parameters, and reading one that was not declared gives 0.
    b.set_parameter(4, 9); // undeclared: ignored
    EXPECT_EQ(b.get_parameter(3), 2);
    EXPECT_EQ(b.get_parameter(4), 0);
}

} // namespace
