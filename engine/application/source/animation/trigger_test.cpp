/*
 * Checks how animation triggers are read from XML keys, which of them a time window or a state
 * event fires, and how events stored in an animation are looked up. Most tests build a
 * TriggerList, either through the XML reader or straight in code, and fire it into a Recorder,
 * which keeps the action names in order for comparison. Parent lists, the strongest flag and the
 * accessors are varied around that path. Log lines and raised errors are compared as whole
 * strings, so a changed wording in the reader shows up here. Nearly all window checks rest on one
 * rule: a window includes its start and excludes its end.
 */
#include "animation/trigger.h"

#include "animation/animationfile.h"
#include "animation/animationholder.h"
#include "tests/support/animationblobs.h"
#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/scriptcall.h"
#include "utility/databound.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlnode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using animation::StateTrigger;
using animation::TriggerAction;
using animation::TriggerList;
using vko::idstring;
using vko::Vector3;
using vko::XMLNode;

using Attributes = std::initializer_list<std::pair<const char *, const char *>>;

// Fired actions by name, in firing order.
struct Recorder : animation::Trigger {
    // Holds strings instead of references to the actions, so the result can be returned after the
    // list and its triggers are gone.
    std::vector<std::string> fired;
    void fire(const TriggerAction &action) override { fired.push_back(action.name.s()); }
};

// Builds a detached node that the caller owns. The attribute list is only walked during the call,
// so passing a braced temporary is fine.
std::unique_ptr<XMLNode> element(const char *name, Attributes attributes)
{
    auto node = std::make_unique<XMLNode>();
    node->make_element(idstring(name));
    for (const auto &[key, value] : attributes)
        node->add_parameter(idstring(key), value);
    return node;
}

// Reads one key the way a machine file would give it, without constants. A time base of 1 leaves
// `at` times as they are written.
StateTrigger read_key(Attributes attributes, float time_base = 1)
{
    StateTrigger trigger;
    // The node is a temporary that dies at the end of this statement, so the returned trigger can
    // only be used because it keeps nothing that points into the XML.
    trigger.read(*element("key", attributes), time_base);
    return trigger;
}

// Skips the reader, so a test depends on the firing code alone. The default mix is ALWAYS here,
// whereas a key read from XML without `mix` fires only for the strongest.
StateTrigger made(const char *name, int32_t kind, int32_t mix = StateTrigger::ALWAYS)
{
    StateTrigger trigger;
    trigger.kind = kind;
    trigger.mix = mix;
    trigger.action.name = idstring(name);
    return trigger;
}

// TIME triggers use the time and INTERVAL triggers the interval; the table rows below pass 0 for
// the one that does not matter.
StateTrigger timed(const char *name, int32_t kind, float time, float interval = 0)
{
    StateTrigger trigger = made(name, kind);
    trigger.time = time;
    trigger.interval = interval;
    return trigger;
}

// Runs one timed evaluation with the strongest flag set, so the mix mode cannot hide a trigger.
// Without an accessor, animation event triggers have nothing to ask and stay silent.
std::vector<std::string> window(const TriggerList &list, float from, float to, float scale = 1,
                                const animation::AnimationTriggerAccessor *accessor = nullptr)
{
    Recorder recorder;
    list.fire_window(from, to, scale, recorder, true, accessor);
    return recorder.fired;
}

// Interval and time triggers over windows; an interval trigger fires once
// per multiple passed, named by its multiple here.
TEST(TriggerWindows, FireTheTimesTheWindowPasses)
{
    // The window is multiplied by the scale before it is compared: 0.2 to 0.8 at scale 2 becomes
    // 0.4 to 1.6, which passes 0.5, 1.0 and 1.5, so three firings. Empty, reversed, infinite and
    // NaN windows must give none; an infinite end in particular must not lead to an endless loop.
    struct Case {
        const char *what;
        StateTrigger trigger;
        float from, to, scale;
        // Nonzero makes the list ignore the scale: 0.2 to 0.8 then stays as it is and passes only
        // 0.5.
        uint8_t unscaled;
        size_t fired;
    } cases[] = {
        {"empty window", timed("i", StateTrigger::INTERVAL, 0, 0.5f), 0.2f, 0.2f, 1, 0, 0},
        {"0.4 to 1.6", timed("i", StateTrigger::INTERVAL, 0, 0.5f), 0.4f, 1.6f, 1, 0, 3},
        {"0.9 to 2.1", timed("i", StateTrigger::INTERVAL, 0, 0.5f), 0.9f, 2.1f, 1, 0, 3},
        {"scaled by 2", timed("i", StateTrigger::INTERVAL, 0, 0.5f), 0.2f, 0.8f, 2, 0, 3},
        {"unscaled list", timed("i", StateTrigger::INTERVAL, 0, 0.5f), 0.2f, 0.8f, 2, 1, 1},
        {"zero interval", timed("i", StateTrigger::INTERVAL, 0, 0), 0.0f, 5.0f, 1, 0, 0},
        {"reversed window", timed("i", StateTrigger::INTERVAL, 0, 0.5f), 1.6f, 0.4f, 1, 0, 0},
        {"endless window", timed("i", StateTrigger::INTERVAL, 0, 0.5f), 0.4f, INFINITY, 1, 0, 0},
        {"not a number", timed("i", StateTrigger::INTERVAL, 0, 0.5f), 0.4f, NAN, 1, 0, 0},
        {"time at the start", timed("t", StateTrigger::TIME, 1.0f), 1.0f, 1.1f, 1, 0, 1},
        {"time at the end", timed("t", StateTrigger::TIME, 1.0f), 0.9f, 1.0f, 1, 0, 0},
        {"time scaled by 2", timed("t", StateTrigger::TIME, 1.0f), 0.45f, 0.55f, 2, 0, 1},
        {"time unscaled", timed("t", StateTrigger::TIME, 1.0f), 0.45f, 0.55f, 2, 1, 0},
        {"enter is no timed trigger", made("e", StateTrigger::ENTER), 0, 10, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh list for each case, so that neither triggers nor the unscaled flag carry over.
        TriggerList list;
        list.unscaled = c.unscaled;
        list.triggers.push_back(c.trigger);
        EXPECT_EQ(window(list, c.from, c.to, c.scale).size(), c.fired);
    }
}

// Consecutive windows fire each multiple once: a multiple at a window's end
// belongs to the next one.
TEST(TriggerWindows, SplitWindowsFireEachMultipleOnce)
{
    TriggerList list;
    list.triggers.push_back(timed("i", StateTrigger::INTERVAL, 0, 0.5f));
    // 0.9 to 1.2 passes 1.0, and 1.2 to 2.1 passes 1.5 and 2.0, which makes the same three as the
    // single window 0.9 to 2.1.
    EXPECT_EQ(window(list, 0.9f, 1.2f).size() + window(list, 1.2f, 2.1f).size(), 3u);
    // 1.0 lies exactly on the border of these two windows: the first excludes it as its end, the
    // second takes it as its start. Were both ends inclusive, play advancing frame by frame would
    // fire it twice.
    EXPECT_EQ(window(list, 0.9f, 1.0f).size(), 0u);
    EXPECT_EQ(window(list, 1.0f, 1.01f).size(), 1u);
}

// Mix modes with the strongest flag set and clear, in the timed evaluation
// and every event collection; the parent fires first everywhere.
TEST(TriggerMix, StrongestTriggersFireOnlyForTheStrongest)
{
    // A key without `mix` must behave like "strongest", so leaving the attribute out is not the
    // same as "always".
    struct Case {
        const char *mix; // null: absent
        bool fires_weak;
    } cases[] = {{nullptr, false}, {"always", true}, {"strongest", false}};
    for (const Case &c : cases) {
        // The absent case leaves the attribute out of the node altogether instead of passing a
        // null value.
        const StateTrigger read = c.mix ? read_key({{"at", "enter"}, {"mix", c.mix}}) : read_key({{"at", "enter"}});
        for (bool strongest : {true, false}) {
            SCOPED_TRACE(std::string(c.mix ? c.mix : "absent") + (strongest ? ", strongest" : ", weak"));
            TriggerList list;
            list.triggers.push_back(read);
            list.triggers.back().action.name = idstring("k");
            Recorder recorder;
            list.fire_enter(recorder, strongest);
            // The condition groups as (strongest or fires_weak) ? 1 : 0, so with the flag set each
            // mode fires, and with it clear only "always" does.
            EXPECT_EQ(recorder.fired.size(), strongest || c.fires_weak ? 1u : 0u);
        }
    }
}

TEST(TriggerMix, TheParentFiresFirstEverywhere)
{
    using Collection = void (TriggerList::*)(animation::Trigger &, bool) const;
    // Pairs each event kind with the one method that collects it, so the loop can call them all
    // through a member pointer.
    const struct {
        int32_t kind;
        Collection collection;
    } kinds[] = {
        {StateTrigger::ENTER, &TriggerList::fire_enter},
        {StateTrigger::EXIT, &TriggerList::fire_exit},
        {StateTrigger::LOOP, &TriggerList::fire_loop},
        {StateTrigger::ENTER_STRONGEST, &TriggerList::fire_enter_strongest},
        {StateTrigger::EXIT_STRONGEST, &TriggerList::fire_exit_strongest},
        {StateTrigger::FULL_BLEND, &TriggerList::fire_full_blend},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.kind);
        TriggerList parent, own;
        own.triggers.push_back(made("own", k.kind));
        // A trigger of another kind in the same list must stay out of the result. ENTER serves as
        // the other kind except when ENTER itself is tested, where EXIT takes its place.
        own.triggers.push_back(made("other kind", k.kind == StateTrigger::ENTER ? StateTrigger::EXIT : StateTrigger::ENTER));
        parent.triggers.push_back(made("parent", k.kind));
        own.set_parent(parent);
        Recorder recorder;
        (own.*k.collection)(recorder, true);
        EXPECT_EQ(recorder.fired, (std::vector<std::string>{"parent", "own"}));
    }
    TriggerList parent, own;
    // Both triggers sit at the same time, so only the parent rule can decide their order in the
    // timed evaluation.
    own.triggers.push_back(timed("own", StateTrigger::TIME, 0.5f));
    parent.triggers.push_back(timed("parent", StateTrigger::TIME, 0.5f));
    own.set_parent(parent);
    EXPECT_EQ(window(own, 0, 1), (std::vector<std::string>{"parent", "own"}));
}

// Every `at` word to its kind; times are multiplied by the time base.
TEST(TriggerReader, AtGivesTheKind)
{
    // With the time base of 2 passed below, "1.5" must read as 3.0 and ".25" as 0.5. The second
    // also shows that a number may start with its point.
    const struct {
        const char *at;
        int32_t kind;
        float time;
    } cases[] = {
        {"enter", StateTrigger::ENTER, 0},
        {"exit", StateTrigger::EXIT, 0},
        {"loop", StateTrigger::LOOP, 0},
        {"enter_strongest", StateTrigger::ENTER_STRONGEST, 0},
        {"exit_strongest", StateTrigger::EXIT_STRONGEST, 0},
        {"full_blend", StateTrigger::FULL_BLEND, 0},
        {"1.5", StateTrigger::TIME, 3.0f},
        {".25", StateTrigger::TIME, 0.5f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        // Captured for each case, so a word that gives the right kind but also logs an error still
        // fails.
        vko::testing::ChannelCapture errors(vko::ERR);
        const StateTrigger trigger = read_key({{"at", c.at}}, 2);
        EXPECT_EQ(trigger.kind, c.kind);
        EXPECT_FLOAT_EQ(trigger.time, c.time);
        EXPECT_EQ(errors.text(), "");
    }
    // The word "trigger" needs the second attribute of the same name, which says which animation
    // event to wait for.
    const StateTrigger event = read_key({{"at", "trigger"}, {"trigger", "fire"}});
    EXPECT_EQ(event.kind, StateTrigger::ANIMATION_EVENT);
    EXPECT_EQ(event.trigger, idstring("fire"));
    // A key with no attributes at all counts as an enter key.
    EXPECT_EQ(read_key({}).kind, StateTrigger::ENTER);
    // The interval wins over `at` and is not scaled.
    const StateTrigger interval = read_key({{"interval", "0.5"}, {"at", "exit"}}, 2);
    EXPECT_EQ(interval.kind, StateTrigger::INTERVAL);
    EXPECT_FLOAT_EQ(interval.interval, 0.5f);
}

TEST(TriggerReader, BadKeysLogOrRaise)
{
    {
        // An unknown word is no fatal error: one line is logged and the key falls back to ENTER.
        // The block ends this capture before the next one is made.
        vko::testing::ChannelCapture errors(vko::ERR);
        EXPECT_EQ(read_key({{"at", "walk"}}).kind, StateTrigger::ENTER);
        EXPECT_EQ(errors.text(), "[Animation] Error in xml at=walk\n");
    }
    // Here there is no sensible fallback, since an event trigger without an event name could never
    // match, so the reader raises. The expected text includes the assertion's file and line, and
    // moving that assertion means changing the number here.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([] { read_key({{"at", "trigger"}}); }),
              vko::assertion_message("animation/trigger", 214, "false",
                                     "If anim_trigger is used as the trigger the 'trigger' parameter must also be "
                                     "present to name the animation trigger."));
    vko::testing::ChannelCapture errors(vko::ERR);
    TriggerList list;
    // A zero interval is logged but the key stays in the list; what matters is that it never
    // fires, not even over a window that crosses zero.
    list.triggers.push_back(read_key({{"interval", "0"}, {"name", "i"}}));
    EXPECT_EQ(errors.text(), "[Animation] Error in xml interval=0\n");
    EXPECT_EQ(window(list, -3, 3).size(), 0u);
}

// An interval below its bound would fire without end at the first play: it
// is refused with one line naming the file, the value and the bound, and
// the bound's interval fires instead, so a second of play fires a thousand
// times at most. Read on a script's call, the refusal fails the call.
TEST(TriggerReader, IntervalsBelowTheirBoundAreRefusedNamingFileValueAndBound)
{
    // Sets the file name that the refusal quotes. It has to stay in scope while the keys are read,
    // because the key itself does not know its file.
    const vko::DataFileScope reading("data/animation/machines/steps.xml");
    struct Case {
        const char *interval;
        // The interval left in the trigger after reading: the written value if it reaches the
        // bound of 0.001, else the bound. 0.001 itself is accepted without a line.
        float kept;
        size_t fired; // over one second
        // The value is printed from the parsed float, not from the attribute: "1e-9" shows as
        // 1e-09, and "1e-45" as 1.4013e-45, the smallest float above zero. As it is not zero, it
        // meets the bound and not the zero check.
        const char *line;
    } cases[] = {
        {"0.001", 0.001f, 1000, ""},
        {"0.5", 0.5f, 2, ""},
        {"1e-9", 0.001f, 1000,
         "[Animation] trigger interval 1e-09 in data/animation/machines/steps.xml is below its bound 0.001; 0.001 "
         "is used\n"},
        {"1e-45", 0.001f, 1000,
         "[Animation] trigger interval 1.4013e-45 in data/animation/machines/steps.xml is below its bound 0.001; "
         "0.001 is used\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interval);
        vko::testing::ChannelCapture errors(vko::ERR);
        TriggerList list;
        list.triggers.push_back(read_key({{"interval", c.interval}, {"name", "i"}}));
        EXPECT_FLOAT_EQ(list.triggers[0].interval, c.kept);
        EXPECT_EQ(errors.text(), c.line);
        // The window starts and ends half a millisecond past a multiple of 0.001, so it covers the
        // multiples 0.001 to 1.000, a thousand in all, without one of them lying on a border. For
        // 0.5 it covers 0.5 and 1.0.
        const size_t fired = window(list, 0.0005f, 1.0005f).size();
        EXPECT_GE(fired + 1, c.fired); // float multiples may land either side of a window's end
        EXPECT_LE(fired, c.fired + 1);
    }
    // While this object lives, the same key raises instead of logging. The message then ends at
    // the bound, without "0.001 is used", because no trigger comes out of the read.
    const vko::testing::InScriptCall call;
    EXPECT_EQ(vko::testing::message_of<vko::DataError>([] { read_key({{"interval", "1e-9"}}); }),
              "[Animation] trigger interval 1e-09 in data/animation/machines/steps.xml is below its bound 0.001");
}

TEST(TriggerReader, KeysTimebaseAndChildren)
{
    // Counted in frames, so `at` 15 has to end up at 0.5 seconds, as the two windows below show.
    auto keys = element("keys", {{"timebase", "frames"}});
    keys->append_child(element("key", {{"at", "15"}, {"name", "step"}}));
    // A child that is not named "key" is skipped even though its attributes would make a valid
    // trigger; hence two triggers and not three.
    keys->append_child(element("note", {{"at", "enter"}}));
    keys->append_child(element("key", {{"at", "enter"}, {"name", "in"}}));
    TriggerList list;
    list.read(*keys);
    ASSERT_EQ(list.triggers.size(), 2u);
    EXPECT_EQ(list.unscaled, 0);
    // The window includes 0.5 and the next one excludes it, which pins the converted time to the
    // border. The enter key "in" stays silent in both.
    EXPECT_EQ(window(list, 0.5f, 0.6f), std::vector<std::string>{"step"});
    EXPECT_EQ(window(list, 0.4f, 0.5f).size(), 0u);

    // Only "relative" makes a list unscaled; only "frames" changes the time base.
    const struct {
        const char *timebase;
        uint8_t unscaled;
        float time_base;
    } timebases[] = {{"seconds", 0, 1}, {"relative", 1, 1}, {"frames", 0, TriggerList::FRAME_TIME}};
    for (const auto &t : timebases) {
        SCOPED_TRACE(t.timebase);
        TriggerList read;
        read.read(*element("keys", {{"timebase", t.timebase}}));
        EXPECT_EQ(read.unscaled, t.unscaled);
        EXPECT_EQ(read.time_base, t.time_base);
    }
}

TEST(TriggerReader, ActionAttributes)
{
    // One key with many attributes at once, to show that they do not disturb each other. `param3`
    // is left out on purpose.
    const StateTrigger trigger = read_key({{"name", "n"},
                                           {"callback", "on_step"},
                                           {"class_name", "ext"},
                                           {"param1", "2.5"},
                                           {"param2", "abc"},
                                           {"param4", "lost"},
                                           {"value", "3.5"},
                                           {"rate", "0.25"},
                                           {"unblock_group", "std/move"},
                                           {"test", "true"},
                                           {"decal", "foot"},
                                           {"extension_value", "v"}});
    const TriggerAction &action = trigger.action;
    EXPECT_EQ(action.name, idstring("n"));
    EXPECT_EQ(action.class_name, idstring("ext"));
    // Parameters are numbered from 1 and reading stops at the first gap, so `param4` is lost
    // behind the missing `param3`. Text that reads as a number becomes a float, and other text
    // stays a string.
    ASSERT_EQ(action.parameters.size(), 2u);
    EXPECT_EQ(action.parameters[0], animation::TriggerParameter(2.5f));
    EXPECT_EQ(action.parameters[1], animation::TriggerParameter(std::string("abc")));
    EXPECT_FLOAT_EQ(action.value, 3.5f);
    EXPECT_FLOAT_EQ(action.rate, 0.25f);
    // The path is split at the slash into one id per level, from the outer group to the inner one.
    EXPECT_EQ(action.unblock_groups, (std::vector<idstring>{idstring("std"), idstring("move")}));
    EXPECT_EQ(action.test, 1);
    EXPECT_EQ(action.decal, idstring("foot"));
    EXPECT_EQ(action.extension_value, "v");
    // No `slot_mask` on a read key means every slot, unlike a record made in code, whose mask is
    // empty.
    EXPECT_EQ(action.slot_mask, vko::SlotMask::all());

    // The same gap rule one step earlier: without `param2`, only the first parameter is kept.
    const TriggerAction only_first = read_key({{"callback", "c"}, {"param1", "1"}, {"param3", "3"}}).action;
    EXPECT_EQ(only_first.parameters, std::vector<animation::TriggerParameter>{1.0f});
    // Without a callback, neither parameters nor a class are read.
    const TriggerAction no_callback = read_key({{"param1", "1"}, {"class_name", "ext"}}).action;
    EXPECT_TRUE(no_callback.parameters.empty());
    EXPECT_EQ(no_callback.class_name, idstring());
    // Slots are listed by number and packed 32 to a word: slot 3 is bit 3 of the first word, slot
    // 40 is bit 40 - 32 = 8 of the second.
    EXPECT_EQ(read_key({{"slot_mask", "3 40"}}).action.slot_mask, vko::SlotMask(1u << 3, 1u << 8));
    // Made in code, a record has no slots.
    EXPECT_EQ(TriggerAction().slot_mask, vko::SlotMask());
}

// `value` and `at` take a decimal number or a constant of the machine.
TEST(TriggerReader, NumbersMayNameConstants)
{
    // The table is passed to the reader by address; text that is no number is looked up in it. An
    // unknown name reads as 0 and logs one line.
    const animation::TriggerConstants constants{{idstring("speed"), 4.0f}};
    const struct {
        const char *value;
        float read;
        const char *logged;
    } cases[] = {
        {"2.5", 2.5f, ""},
        {"-1.5", -1.5f, ""},
        {"+.5", 0.5f, ""},
        {"speed", 4.0f, ""},
        {"fast", 0.0f, "[XMLConstants] No constant defined named fast\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        vko::testing::ChannelCapture errors(vko::ERR);
        StateTrigger trigger;
        trigger.read(*element("key", {{"value", c.value}}), 1, &constants);
        EXPECT_FLOAT_EQ(trigger.action.value, c.read);
        EXPECT_EQ(errors.text(), c.logged);
    }
    // Having constants at hand does not change plain numbers: 3 is still multiplied by the time
    // base of 0.5, giving 1.5.
    StateTrigger timed_key;
    timed_key.read(*element("key", {{"at", "3"}}), 0.5f, &constants);
    EXPECT_FLOAT_EQ(timed_key.time, 1.5f);
}

TEST(TriggerReader, ASecondTemplateIsRefused)
{
    TriggerList first, second, list;
    first.unscaled = 1;
    first.time_base = 0.5f;
    // Besides linking the parent, this copies its unscaled flag and time base, so keys read later
    // are timed like the parent's. Only a pointer to the parent is kept, so the parent has to
    // outlive the list.
    list.set_parent(first);
    EXPECT_EQ(list.parent, &first);
    EXPECT_EQ(list.unscaled, 1);
    EXPECT_EQ(list.time_base, 0.5f);
    // The refusal comes before anything is changed: the first parent is still in place afterwards.
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { list.set_parent(second); }),
              vko::assertion_message("engine/application/source/animation/trigger", 238, "_template == 0",
                                     "Multiple template states"));
    EXPECT_EQ(list.parent, &first);
    // One set shared by the whole program. It has to stay without triggers and without a parent,
    // or the change would reach everything that uses it.
    EXPECT_TRUE(animation::empty_trigger_set.triggers.empty());
    EXPECT_EQ(animation::empty_trigger_set.parent, nullptr);
}

TEST(TriggerUnblocks, DefaultStateAndClearTest)
{
    TriggerList parent, own;
    own.set_parent(parent);
    // The result tells whether some trigger was given the state. Two empty lists have none to give
    // it to.
    EXPECT_FALSE(own.set_default_unblock_state(idstring("walk")));

    StateTrigger unblocking = made("u", StateTrigger::ENTER);
    unblocking.action.unblock_groups = {idstring("std")};
    // A copy that already names its state; the default must leave such a trigger alone.
    StateTrigger bound = unblocking;
    bound.action.for_state = idstring("run");
    parent.triggers = {unblocking};
    own.triggers = {bound, made("plain", StateTrigger::ENTER)};
    // The call on the child also writes into the parent's triggers: the parent's unbound one
    // becomes "walk", while the child's own keeps "run".
    EXPECT_TRUE(own.set_default_unblock_state(idstring("walk")));
    EXPECT_EQ(parent.triggers[0].action.for_state, idstring("walk"));
    EXPECT_EQ(own.triggers[0].action.for_state, idstring("run"));

    // The lists hold copies, so `unblocking` itself still has no state and goes in unbound. Only
    // this new trigger takes "jump"; the parent's keeps "walk".
    own.triggers.push_back(unblocking);
    EXPECT_TRUE(own.set_default_unblock_state(idstring("jump")));
    EXPECT_EQ(own.triggers[2].action.for_state, idstring("jump"));
    // By now each unblocking trigger names a state, so nothing is left to fill in and the result
    // is false.
    EXPECT_FALSE(own.set_default_unblock_state(idstring("swim")));

    EXPECT_FALSE(own.clears_unblocks_for(idstring("walk")));
    // Set on the parent, but asked through the child: the search has to include the parent's
    // triggers.
    parent.triggers[0].action.clear_unblocks_for = idstring("walk");
    EXPECT_TRUE(own.clears_unblocks_for(idstring("walk")));
    EXPECT_FALSE(parent.clears_unblocks_for(idstring("jump")));
}

// The blob of the reference tool: trigger events "fire" at 0.25 and "land"
// at 0.75.
struct TriggerAccessors : ::testing::Test {
    // Owns the blob that the accessors of these tests point into, so it lives as long as the
    // fixture.
    std::unique_ptr<animation::AnimationHolder> walk;
    void SetUp() override
    {
        vko::Archive in = vko::testing::file_archive(vko::testing::walk_fixture("walk.blb"), "walk.blb");
        walk = animation::load_animation_holder(in, true);
        ASSERT_TRUE(walk);
    }
    // Points into the holder and does not own; valid only once SetUp has loaded it.
    const vko::InplaceBlob *track() const { return &walk->blob(); }
};

TEST_F(TriggerAccessors, SingleFindsFromButNotTo)
{
    const animation::SingleTriggerAccessor single(track());
    // The event must lie at or after `from` and before `to`: "fire" at 0.25 is found from 0.25 but
    // not up to 0.25. Names have to match whole, so "fir" finds nothing.
    const struct {
        const char *name;
        float from, to;
        bool found;
    } cases[] = {
        {"fire", 0.25f, 0.3f, true}, {"fire", 0.2f, 0.25f, false}, {"land", 0, 1, true},
        {"land", 0.8f, 1, false},    {"step", 0, 1, false},       {"fir", 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.from));
        float time = -1;
        EXPECT_EQ(single.find(idstring(c.name), c.from, c.to, time), c.found);
        if (c.found) {
            EXPECT_FLOAT_EQ(time, std::string(c.name) == "fire" ? 0.25f : 0.75f);
        }
    }
    float time = 0;
    // An accessor without an animation is allowed and finds nothing.
    EXPECT_FALSE(animation::SingleTriggerAccessor().find(idstring("fire"), 0, 1, time));
}

TEST_F(TriggerAccessors, SequencePlacesEventsAndSkipsLaterAnimations)
{
    // Two plays of the animation: the second starts at 1 with scale 2, at speed 2.
    const animation::SequenceTriggerAccessor sequence({{track(), 0, 1}, {track(), 1, 2}}, 2);
    float time = 0;
    // An event at t is placed at (t x scale + start) / speed. "land" in the first play falls at
    // 0.375, before the window, so the one found is in the second play: (0.75 x 2 + 1) / 2 = 1.25.
    ASSERT_TRUE(sequence.find(idstring("land"), 0.4f, 2, time));
    EXPECT_FLOAT_EQ(time, (0.75f * 2 + 1) / 2);
    ASSERT_TRUE(sequence.find(idstring("fire"), 0.1f, 0.2f, time));
    EXPECT_FLOAT_EQ(time, 0.125f);
    // The second play starts at 0.5: a window ending there sees nothing of it.
    EXPECT_FALSE(sequence.find(idstring("fire"), 0.2f, 0.5f, time));
    // This window misses the first "fire" at 0.125 and reaches the second at (0.25 x 2 + 1) / 2 =
    // 0.75.
    EXPECT_TRUE(sequence.find(idstring("fire"), 0.2f, 0.8f, time));
    EXPECT_FLOAT_EQ(time, 0.75f);
}

TEST_F(TriggerAccessors, SelectUsesItsIndex)
{
    // The first entry has no animation, so a find that succeeds proves index 1 was used and not
    // simply the front of the list.
    std::vector<animation::SingleTriggerAccessor> list{animation::SingleTriggerAccessor(),
                                                       animation::SingleTriggerAccessor(track())};
    float time = 0;
    EXPECT_TRUE(animation::SelectTriggerAccessor(list, 1).find(idstring("fire"), 0, 1, time));
    // 0 chooses the empty accessor; 2 and -1 lie outside the list and must find nothing instead of
    // reading past it.
    for (int32_t index : {0, 2, -1}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(animation::SelectTriggerAccessor(list, index).find(idstring("fire"), 0, 1, time));
    }
}

// Kind 8 takes the window as given, whatever the scale.
TEST_F(TriggerAccessors, EventTriggersAskTheAccessor)
{
    const animation::SingleTriggerAccessor single(track());
    TriggerList list;
    list.triggers.push_back(read_key({{"at", "trigger"}, {"trigger", "land"}, {"name", "landed"}}));
    // "land" sits at 0.75. Were the scale of 10 applied, the window would become 7 to 8 and miss
    // it. The result carries the action's name, not the event's.
    EXPECT_EQ(window(list, 0.7f, 0.8f, 10, &single), std::vector<std::string>{"landed"});
    EXPECT_EQ(window(list, 0.0f, 0.5f, 10, &single).size(), 0u);
    EXPECT_EQ(window(list, 0.7f, 0.8f, 10, nullptr).size(), 0u);
}

TEST(TriggerExpressions, SharedContextEvaluatesNormalAndVelocity)
{
    // Without expressions the normal falls back to the z axis and the velocity to zero.
    const TriggerAction made_in_code;
    EXPECT_EQ(made_in_code.evaluate_normal(), Vector3(0, 0, 1));
    EXPECT_EQ(made_in_code.evaluate_velocity(), Vector3(0, 0, 0));
    // In these expressions x and z are the unit axes, so "x * 2" gives (2, 0, 0); p adds nothing
    // here, which leaves z for the normal.
    const TriggerAction read = read_key({{"normal", "p + z"}, {"velocity", "x * 2"}}).action;
    EXPECT_EQ(read.evaluate_normal(), Vector3(0, 0, 1));
    EXPECT_EQ(read.evaluate_velocity(), Vector3(2, 0, 0));
    EXPECT_TRUE(TriggerAction::expression_context_exists());
}

} // namespace
