/*
 * Checks how a controller turns held values into button states, edges, names and script calls. The
 * first tests work on a Button, a NameTable, a TriggerTable or a HandController alone, with no
 * scripts. The fixture tests then place controllers in an Input and reach them from Lua. There, an
 * update turns held values into edges and queues the matching triggers in a fired list, and a
 * separate firing step runs their callbacks, so several tests take the two steps apart to look
 * between them.
 */
#include "input/controller.h"

#include "input/input.h"
#include "tests/support/handcontroller.h"
#include "tests/support/inputscripts.h"

#include "veskox/script/luaerror.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vko::InputController;
using vko::testing::HandController;
using vko::testing::ScriptTestEnvironment;

using Button = InputController::Button;

// Turns an index list into text with single spaces between entries, so {3, 40} gives "3 40" and an
// empty list gives "". Expectations can then be plain strings, and a failure prints readable
// lists.
std::string joined(const std::vector<int32_t> &list)
{
    std::string text;
    for (int32_t i : list)
        text += (text.empty() ? "" : " ") + std::to_string(i);
    return text;
}

// The threshold is compared by its bits: 0x3F333333 is the float nearest to 0.7, and a default
// that is off by one bit would fail here.
TEST(InputControllerButton, NewButtonHasTheDefaults)
{
    const Button button;
    uint32_t threshold_bits = 0;
    std::memcpy(&threshold_bits, &button.threshold, sizeof threshold_bits);
    EXPECT_EQ(threshold_bits, 0x3F333333u);
    EXPECT_EQ(button.value, 0.0f);
    EXPECT_EQ(button.previous_value, 0.0f);
    EXPECT_EQ(button.report_edges, 1);
    // The sum is 0 when all four flags are clear, so one check covers them.
    EXPECT_EQ(button.down + button.previous_down + button.pressed + button.released, 0);
}

// Down means strictly above the threshold. With edges reported, pressed is "down now, not down
// before" and released is the reverse, both worked out anew on each call; without them the two
// flags keep what they held.
TEST(InputControllerButton, ValueRuleSetsDownAndTheEdgesOnlyWhenReported)
{
    struct Case {
        const char *name;
        uint8_t report_edges;
        float threshold;
        uint8_t previous_down;
        // What an earlier value of the same frame may have left in the flags, used to tell
        // "written as 0" from "not touched".
        uint8_t pressed_before, released_before;
        float value;
        uint8_t down, pressed, released;
    };
    // In the replacing row, pressed starts at 1, but 0.1 is under 0.7 and the button was not down
    // before, so pressed goes back to 0. In the row "without edges, up leaves the flags" the same
    // starting 1 survives, because nothing writes it.
    const Case cases[] = {
        {"goes down", 1, 0.7f, 0, 0, 0, 0.8f, 1, 1, 0},
        {"the threshold itself is not down", 1, 0.7f, 0, 0, 0, 0.7f, 0, 0, 0},
        {"stays down", 1, 0.7f, 1, 0, 0, 1.0f, 1, 0, 0},
        {"comes up", 1, 0.7f, 1, 0, 0, 0.0f, 0, 0, 1},
        {"a later value of the frame replaces the edge", 1, 0.7f, 0, 1, 0, 0.1f, 0, 0, 0},
        {"without edges, down leaves the flags", 0, 0.7f, 0, 0, 0, 0.8f, 1, 0, 0},
        {"without edges, up leaves the flags", 0, 0.7f, 1, 1, 0, 0.0f, 0, 1, 0},
        {"a negative threshold is down at 0", 1, -1.0f, 0, 0, 0, 0.0f, 1, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Button button;
        button.report_edges = c.report_edges;
        button.threshold = c.threshold;
        button.previous_down = c.previous_down;
        button.pressed = c.pressed_before;
        button.released = c.released_before;
        // The rule works on the one record passed in, so no controller or update is needed to test
        // it.
        InputController::set_button_value(button, c.value);
        EXPECT_EQ(button.value, c.value);
        EXPECT_EQ(button.down, c.down);
        EXPECT_EQ(button.pressed, c.pressed);
        EXPECT_EQ(button.released, c.released);
    }
}

// Button 3 held for two frames, button 40 (beyond the first bit word) with
// it for one; the lists and any-down describe each frame only.
TEST(InputControllerFrames, PressedAndReleasedLastOneFrame)
{
    // The values held during one frame, and the lists expected after its update.
    struct Frame {
        float three, forty;
        const char *down, *pressed, *released;
        bool any_down;
    };
    // In the third frame button 3 is still down and so missing from pressed, while 40 is new
    // there. In the fourth both drop to 0, which lists "3 40" as released, and the fifth is empty
    // again.
    const Frame frames[] = {
        {0.0f, 0.0f, "", "", "", false},  {1.0f, 0.0f, "3", "3", "", true},
        {1.0f, 1.0f, "3 40", "40", "", true}, {0.0f, 0.0f, "", "", "3 40", false},
        {0.0f, 0.0f, "", "", "", false},
    };
    // 48 buttons, so that index 40 exists.
    HandController hand(48);
    int n = 0;
    for (const Frame &f : frames) {
        // The increment here means that n is one more than the index of the current frame for the
        // rest of the loop body.
        SCOPED_TRACE("frame " + std::to_string(n++));
        hand.hold(3, f.three);
        hand.hold(40, f.forty);
        hand.update();
        EXPECT_EQ(joined(hand.down_list()), f.down);
        EXPECT_EQ(joined(hand.pressed_list()), f.pressed);
        EXPECT_EQ(joined(hand.released_list()), f.released);
        EXPECT_EQ(hand.any_down(), f.any_down);
        // Since n is already one ahead, frames[n - 2] is the frame before this one: in the third
        // frame n is 3 and the value expected is frames[1].three, 1.0. The first frame has no
        // predecessor and expects 0.
        EXPECT_EQ(hand.buttons()[3].previous_value, n >= 2 ? frames[n - 2].three : 0.0f);
    }
}

// Disabling acts at once, without another update: values drop to zero, a held button becomes a
// release, and the axis value moves to previous_value.
TEST(InputControllerFrames, DisablingWhileHeldListsTheButtonReleased)
{
    HandController hand(8, 1);
    hand.hold(2, 1.0f);
    hand.update();
    // Written after the update and straight into the record, so that disabling finds a value other
    // than zero to move.
    hand.axes()[0].value = {0.5f, -1.0f, 2.0f};
    // Button 2 has to be down at this point, or the release checked below would prove nothing.
    ASSERT_TRUE(hand.down_list() == std::vector<int32_t>{2});
    hand.set_enabled(false);
    EXPECT_FALSE(hand.enabled());
    EXPECT_EQ(hand.buttons()[2].value, 0.0f);
    EXPECT_EQ(joined(hand.released_list()), "2");
    EXPECT_EQ(joined(hand.down_list()), "");
    EXPECT_FALSE(hand.any_down());
    EXPECT_EQ(hand.axes()[0].value.y, 0.0f);
    EXPECT_EQ(hand.axes()[0].previous_value.y, -1.0f);
    // A second disable clears nothing more: the release stays listed.
    hand.set_enabled(false);
    EXPECT_EQ(joined(hand.released_list()), "2");
}

// A name resolves to one index, but several indices may report the same name. Each case applies
// its steps in order and then asks the table in both directions.
TEST(InputControllerNames, TheNameTableKeepsBothWaysInStep)
{
    struct Step {
        int32_t index;
        const char *name;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        // Expected index for each name, with -1 for a name the table doesn't know.
        std::vector<std::pair<const char *, int32_t>> index_of;
        std::vector<std::pair<int32_t, const char *>> name_of;
    };
    // In the fourth case "a" goes to 1, then to 2. Renaming index 1 to "b" drops its old name "a"
    // from the lookup although that by now led to 2, so index_of("a") is -1 while index 2 still
    // reports "a".
    const Case cases[] = {
        {"one name", {{3, "fire"}}, {{"fire", 3}, {"jump", -1}}, {{3, "fire"}, {4, ""}}},
        {"a name moved to a second index resolves there; the first still reports it",
         {{1, "a"}, {2, "a"}},
         {{"a", 2}},
         {{1, "a"}, {2, "a"}}},
        {"renaming an index frees its old name", {{1, "a"}, {1, "b"}}, {{"a", -1}, {"b", 1}}, {{1, "b"}}},
        {"renaming the first index frees the moved name too",
         {{1, "a"}, {2, "a"}, {1, "b"}},
         {{"a", -1}, {"b", 1}},
         {{1, "b"}, {2, "a"}}},
        {"indices are not checked", {{999, "far"}, {-5, "near"}}, {{"far", 999}, {"near", -5}}, {{999, "far"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputController::NameTable names;
        for (const Step &step : c.steps)
            names.set(step.index, vko::idstring(step.name));
        for (const auto &[name, index] : c.index_of) {
            EXPECT_EQ(names.index_of(vko::idstring(name)), index) << name;
            // Having a name must agree with finding it. Just -1 counts as absent here: "near" at
            // -5 is present.
            EXPECT_EQ(names.has(vko::idstring(name)), index != -1) << name;
        }
        // An index that was never named, such as 4 in the first case, answers with the empty name.
        for (const auto &[index, name] : c.name_of)
            EXPECT_EQ(names.name_of(index).s(), name) << index;
    }
}

// Ids stay with their triggers while the places in the list shift, so an id must not be used as an
// index into triggers().
TEST(InputControllerTriggers, IdsAreReusedLastFreedFirstAndStartAgainAfterClear)
{
    InputController::TriggerTable table;
    // Adds a trigger that differs from the others by its button alone, which later tells which
    // trigger sits behind an id.
    auto add = [&](int32_t button) {
        InputController::Trigger trigger;
        trigger.button = button;
        return table.add(trigger);
    };
    EXPECT_EQ(add(10), 0);
    EXPECT_EQ(add(11), 1);
    EXPECT_EQ(add(12), 2);
    // Removing from the middle moves the last trigger into the gap: the one for button 12 goes
    // from place 2 to place 1 but keeps id 2.
    table.remove(1);
    EXPECT_FALSE(table.live(1));
    EXPECT_EQ(table.find(1), nullptr);
    ASSERT_NE(table.find(2), nullptr);
    EXPECT_EQ(table.find(2)->button, 12);  // moved into the freed place
    EXPECT_EQ(table.triggers()[1].id, 2);
    // The freed id 1 is handed out again before a new one, 3, is made.
    EXPECT_EQ(add(13), 1);
    EXPECT_EQ(table.find(1)->button, 13);
    // Ids 0 and 2 are freed in this order, so they come back as 2, then 0; with none left over,
    // the next id is the new 3.
    table.remove(0);
    table.remove(2);
    EXPECT_EQ(add(14), 2);  // the last freed first
    EXPECT_EQ(add(15), 0);
    EXPECT_EQ(add(16), 3);
    table.remove(7);   // never given
    table.remove(-1);
    table.remove(3);
    table.remove(3);   // twice: freed once
    // Had the second removal freed id 3 again, the next two triggers would share it. Instead the
    // first gets 3 and the other a new 4.
    EXPECT_EQ(add(17), 3);
    EXPECT_EQ(add(18), 4);
    // Clearing forgets the freed ids and the count as well, so numbering begins at 0.
    table.clear();
    EXPECT_FALSE(table.live(0));
    EXPECT_EQ(add(19), 0);
    EXPECT_EQ(table.triggers().size(), 1u);
}

// Controllers in an Input, their triggers added and fired from scripts.
class ControllerScripts : public vko::testing::InputScriptTest {
protected:
    // The base set-up has to come first, as run() needs its script environment. The script
    // function record() joins its arguments with spaces and appends the text to calls;
    // table.concat takes strings and numbers but no booleans, so callbacks must pass those through
    // tostring.
    void SetUp() override
    {
        InputScriptTest::SetUp();
        run("calls = {} function record(...) calls[#calls + 1] = table.concat({...}, ' ') end");
    }
    // Returns the recorded calls and empties the list, so each check sees what was recorded since
    // the last one.
    std::string calls() { return run("local t = table.concat(calls, ', ') calls = {} return t"); }
};

// The press trigger is added by name and the release trigger by index; both end up on button 3.
TEST_F(ControllerScripts, AHeldButtonFiresItsPressOnceAndItsReleaseOnce)
{
    HandController &hand = add_hand("hand", 8);
    run("hand:name_button(3, 'fire')"
        "hand:add_trigger('fire', function() record('press') end)"
        "hand:add_release_trigger(3, function() record('release') end)");
    // 0.9 is still above the default threshold of about 0.7, so that frame brings no release; the
    // drop to 0 does.
    const struct {
        float value;
        const char *calls;
    } frames[] = {{0.0f, ""}, {1.0f, "press"}, {1.0f, ""}, {0.9f, ""}, {0.0f, "release"}, {0.0f, ""}};
    int n = 0;
    for (const auto &f : frames) {
        SCOPED_TRACE("frame " + std::to_string(n++));
        hand.hold(3, f.value);
        frame();
        EXPECT_EQ(calls(), f.calls);
    }
}

// With report_edges off the down list still follows the value, but no edge is seen, and triggers
// hang on edges.
TEST_F(ControllerScripts, AButtonWithoutEdgesNeverFiresNorListsEdges)
{
    HandController &hand = add_hand("hand", 8);
    hand.buttons()[5].report_edges = 0;
    run("hand:add_trigger(5, function() record('press') end)"
        "hand:add_release_trigger(5, function() record('release') end)");
    for (float value : {1.0f, 1.0f, 0.0f, 1.0f}) {
        hand.hold(5, value);
        frame();
        // The bar keeps the two lists apart, so "|" means that both are empty.
        EXPECT_EQ(joined(hand.pressed_list()) + "|" + joined(hand.released_list()), "|");
        EXPECT_EQ(joined(hand.down_list()), value > 0.0f ? "5" : "");
    }
    EXPECT_EQ(calls(), "");
}

// Callbacks receive the button, its name, the controller's index, the controller and the trigger
// id, in this order.
TEST_F(ControllerScripts, CallbacksGetButtonNameControllerIndexControllerAndId)
{
    HandController &first = add_hand("first", 8);
    HandController &second = add_hand("second", 8);
    // The brackets make an empty name visible: button 2 has none and shows as []. The do-nothing
    // trigger takes id 0, so the two that record have ids 1 and 2.
    run("second:name_button(6, 'use')"
        "function show(button, name, index, controller, id)"
        "  record(button, '[' .. name .. ']', index, tostring(controller == second), id) end "
        "second:add_trigger(2, function() end)"
        "second:add_trigger('use', show)"
        "second:add_trigger(2, show)");
    first.hold(6, 1.0f);  // no trigger there
    second.hold(6, 1.0f);
    second.hold(2, 1.0f);
    frame();
    // Callbacks ran in the order the triggers were added, not by button index: button 6 comes
    // before button 2.
    EXPECT_EQ(calls(), "6 [use] 3 true 1, 2 [] 3 true 2");
}

// When a callback removes triggers, those of its own controller that are already queued still run
// in this frame, while a later controller leaves its removed ones out.
TEST_F(ControllerScripts, ARemovedTriggerOfTheSameControllerStillRunsOneOfALaterControllerDoesNot)
{
    HandController &first = add_hand("first", 8);
    HandController &second = add_hand("second", 8);
    // The ids live in a global table because the first callback needs ids.b and ids.c, which are
    // given after it is added; it looks them up when it runs.
    run("ids = {}"
        "ids.a = first:add_trigger(1, function()"
        "    record('a') first:remove_trigger(ids.b) second:remove_trigger(ids.c) end)"
        "ids.b = first:add_trigger(1, function() record('b') end)"
        "ids.c = second:add_trigger(1, function() record('c') end)"
        "ids.d = second:add_trigger(1, function() record('d') end)");
    first.hold(1, 1.0f);
    second.hold(1, 1.0f);
    frame();
    // b was removed while its controller was already firing and still ran; c was removed before
    // its controller's turn and did not.
    EXPECT_EQ(calls(), "a, b, d");
    // Only a is left in the first controller: b did run, but its removal holds.
    EXPECT_EQ(first.triggers().triggers().size(), 1u);
}

// The name is resolved to an index once, when the trigger is added. After both renamings 'fire'
// means button 5, yet the trigger stays on button 3.
TEST_F(ControllerScripts, ATriggerAddedByNameKeepsItsButtonWhenNamesChange)
{
    HandController &hand = add_hand("hand", 8);
    run("hand:name_button(3, 'fire')"
        "hand:add_trigger('fire', function(button) record(button) end)"
        "hand:name_button(5, 'fire')"
        "hand:name_button(3, 'other')");
    hand.hold(5, 1.0f);
    frame();
    EXPECT_EQ(calls(), "");
    hand.hold(3, 1.0f);
    frame();
    EXPECT_EQ(calls(), "3");
}

TEST_F(ControllerScripts, ATriggerForAnUnknownButtonIsLoggedKeptAndNeverFires)
{
    HandController &hand = add_hand("hand", 8);
    run("hand:name_button(3, 'fire')");
    // With 8 buttons, 8 is the first index past the end. The nil row also logs a line, but its
    // wording is not checked, hence the empty entry.
    const struct {
        const char *button;
        const char *logged;  // "" for no line
    } cases[] = {
        {"'fire'", ""}, {"3", ""}, {"'nosuch'", "nosuch"}, {"8", "8"}, {"-1", "-1"}, {"999", "999"}, {"nil", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        // Log lines add up over the rows, so the count from before is subtracted to get the lines
        // of this row.
        const size_t before = ScriptTestEnvironment::count_lines_starting("ERR|[Controller] Adding trigger");
        // An id comes back for unknown buttons too, because the trigger is stored all the same.
        const std::string id = run(std::string("return hand:add_trigger(") + c.button + ", function() record('x') end)");
        EXPECT_FALSE(id.empty());
        const size_t logged = ScriptTestEnvironment::count_lines_starting(
            std::string("ERR|[Controller] Adding trigger for unknown button ") + c.logged);
        // An empty entry would match the lines of earlier rows as well, so the check by text is
        // skipped for it.
        if (*c.logged != '\0') {
            EXPECT_EQ(logged, 1u);
        }
        const bool known = std::strcmp(c.button, "'fire'") == 0 || std::strcmp(c.button, "3") == 0;
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|[Controller] Adding trigger") - before,
                  known ? 0u : 1u);
    }
    // Holding every button there is shows that no trigger for an unknown button has landed on a
    // real one. Both known triggers sit on button 3, one added by name and one by index, which
    // gives two calls.
    for (int32_t i = 0; i < 8; ++i)
        hand.hold(i, 1.0f);
    frame();
    EXPECT_EQ(calls(), "x, x");  // the two known ones
    // A trigger for an unknown button is live under its id until removed, like the others.
    const std::string unknown = run("return hand:add_trigger('nosuch', record)");
    run("hand:remove_trigger(" + unknown + ")");
    EXPECT_FALSE(hand.triggers().live(std::stoi(unknown)));
}

TEST_F(ControllerScripts, ATriggerThatIsNoFunctionFailsAsAScriptErrorOfTheFrame)
{
    HandController &hand = add_hand("hand", 8);
    // The 42 is accepted when the trigger is added; the error comes when it is called.
    run("hand:add_trigger(1, 42)"
        "hand:add_trigger(2, function() record('after') end)"
        "hand:add_trigger(3, function() record('next') end)");
    hand.hold(1, 1.0f);
    hand.hold(2, 1.0f);
    // Updating and firing are called apart here so that the throw can be pinned to the firing
    // step.
    input->update();
    EXPECT_THROW(input->fire_triggers(), vko::LuaError);
    // The fired list is empty although "after" has not run: the queue was moved out of it before
    // the first call.
    EXPECT_TRUE(hand.fired().empty());
    EXPECT_EQ(calls(), "");
    // What the error left queued runs first when triggers fire again.
    hand.hold(3, 1.0f);
    // Buttons 1 and 2 are still held and give no new press, so "after" can only come from what was
    // left queued. It runs ahead of "next", which this frame's press of button 3 adds.
    frame();
    EXPECT_EQ(calls(), "after, next");
}

TEST_F(ControllerScripts, ClearTriggersEmptiesTheFiredListToo)
{
    HandController &hand = add_hand("hand", 8);
    run("hand:add_trigger(1, function() record('x') end)");
    hand.hold(1, 1.0f);
    // Updating without firing leaves the trigger waiting in the fired list.
    input->update();
    ASSERT_EQ(hand.fired().size(), 1u);
    run("hand:clear_triggers()");
    EXPECT_TRUE(hand.fired().empty());
    input->fire_triggers();
    EXPECT_EQ(calls(), "");
    // The id is 0 again, as after clearing a TriggerTable directly.
    EXPECT_EQ(run("return hand:add_trigger(1, record)"), "0");
}

// Reading something absent is no error for scripts: numbers answer 0, flags false, names are
// empty, an index is -1 and an axis is the zero vector.
TEST_F(ControllerScripts, AccessorsAnswerZeroFalseOrNothingForWhatIsAbsent)
{
    HandController &hand = add_hand("hand", 4, 2);
    run("hand:name_button(1, 'fire') hand:name_axis(1, 'stick')");
    hand.hold(1, 1.0f);
    hand.update();
    hand.axes()[1].value = {0.25f, -0.5f, 2.0f};
    // Buttons and axes have separate name tables, so 'stick' is no button and 'fire' no axis. A
    // system axis name is the axis name plus a letter for components 0 to 2, hence " x" for the
    // unnamed axis 0 and an empty text for components 3 and -1.
    const struct {
        const char *expression;
        const char *answer;
    } cases[] = {
        {"hand:button('fire')", "1"},
        {"hand:button(1)", "1"},
        {"hand:button(4)", "0"},
        {"hand:button(-1)", "0"},
        {"hand:button('nosuch')", "0"},
        {"hand:button()", "0"},
        {"hand:down('fire')", "true"},
        {"hand:pressed(1)", "true"},
        {"hand:released(1)", "false"},
        {"hand:down(99)", "false"},
        {"hand:pressed('nosuch')", "false"},
        {"tostring(hand:axis('stick'))", "Vector3(0.25, -0.5, 2)"},
        {"tostring(hand:axis(2))", "Vector3(0, 0, 0)"},
        {"tostring(hand:axis('nosuch'))", "Vector3(0, 0, 0)"},
        {"hand:xaxis(1)", "0.25"},
        {"hand:yaxis(1)", "-0.5"},
        {"hand:xaxis(-1)", "0"},
        {"hand:yaxis(2)", "0"},
        {"hand:button_name(1)", "fire"},
        {"hand:button_name(2)", ""},
        {"hand:system_button_name(1)", "fire"},
        {"hand:button_index('fire')", "1"},
        {"hand:button_index('nosuch')", "-1"},
        {"hand:axis_name(1)", "stick"},
        {"hand:axis_index('stick')", "1"},
        {"hand:axis_index('fire')", "-1"},
        {"hand:has_button('fire')", "true"},
        {"hand:has_button(3)", "true"},
        {"hand:has_button(4)", "false"},
        {"hand:has_button('stick')", "false"},
        {"hand:has_axis('stick')", "true"},
        {"hand:has_axis(2)", "false"},
        {"hand:system_axis_name(1, 0)", "stick x"},
        {"hand:system_axis_name(1, 1)", "stick y"},
        {"hand:system_axis_name(1, 2)", "stick z"},
        {"hand:system_axis_name(1, 3)", ""},
        {"hand:system_axis_name(1, -1)", ""},
        {"hand:system_axis_name(0, 0)", " x"},
        {"table.concat(hand:down_list(), ' ')", "1"},
        {"table.concat(hand:pressed_list(), ' ')", "1"},
        {"#hand:released_list()", "0"},
        {"hand:num_buttons() .. ' ' .. hand:num_axes()", "4 2"},
        {"tostring(hand:connected()) .. ' ' .. tostring(hand:enabled())", "true true"},
        {"hand:type() .. '/' .. hand:name()", "hand/hand"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(run(std::string("return ") + c.expression), c.answer);
    }
}

// Only a present name can reach past the records; that check fails as the
// calling script's error, which it can catch.
TEST_F(ControllerScripts, APresentNameMappedPastTheRecordsIsAScriptError)
{
    add_hand("hand", 4, 1);
    // The name table doesn't check indices, so both names are present although there are just 4
    // buttons and 1 axis.
    run("hand:name_button(999, 'far') hand:name_axis(5, 'wide')");
    // The place, the condition and the message are all matched, so a change to any of them in the
    // controller has to be repeated here.
    const std::string button_error = "engine/application/source/input/controller:302 has_button(i) Unknown button accessed.";
    const std::string axis_error = "engine/application/source/input/controller:306 has_axis(i) Unknown axis accessed.";
    const struct {
        const char *call;
        const std::string &error;
    } cases[] = {
        {"hand:button('far')", button_error},  {"hand:down('far')", button_error},
        {"hand:pressed('far')", button_error}, {"hand:released('far')", button_error},
        {"hand:axis('wide')", axis_error},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_NE(error_of(c.call).find(c.error), std::string::npos) << error_of(c.call);
        // Caught where the script catches: the coroutine ends with the error, the caller runs on.
        EXPECT_EQ(run(std::string("return tostring((coroutine.resume(coroutine.create(function() return ") + c.call +
                      " end))))"),
                  "false");
    }
    // By name, has_button asks the name table alone and says true. A plain number is checked
    // against the records, so 999 reads as 0.
    EXPECT_EQ(run("return tostring(hand:has_button('far')) .. ' ' .. hand:button(999)"), "true 0");
}

TEST_F(ControllerScripts, SetEnabledFromScriptsClearsAndStopsDetection)
{
    HandController &hand = add_hand("hand", 4);
    run("hand:add_trigger(2, function() record('press') end)"
        "hand:add_release_trigger(2, function() record('release') end)");
    hand.hold(2, 1.0f);
    frame();
    EXPECT_EQ(calls(), "press");
    run("hand:set_enabled(false)");
    // The button reads as released right after the call, yet the release trigger stays silent, as
    // the empty call list after the next frame shows.
    EXPECT_EQ(run("return tostring(hand:released(2)) .. ' ' .. tostring(hand:enabled())"), "true false");
    frame();
    EXPECT_EQ(calls(), "");  // disabled: no detection
    run("hand:set_enabled(true)");
    frame();
    EXPECT_EQ(calls(), "press");  // held all along: down again after the clear
}

} // namespace
