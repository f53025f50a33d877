/*
 * Runs script snippets against virtual controllers and compares the answers, mostly as text, with
 * the expected connections, names, values, edges and log lines. Hand controllers, whose values a
 * test sets directly, serve as sources beside the keyboard and mouse. The value tests set the
 * hand, call frame() so that the controllers update, then read the result back through a script.
 * Script globals such as vc live on between run() calls, so the tables that make connections start
 * each row with fresh_pad(). Malformed arguments are expected as log lines, while endpoints that
 * do not exist are expected as script errors.
 */
#include "input/virtualcontroller.h"

#include "input/input.h"
#include "tests/support/handcontroller.h"
#include "tests/support/inputscripts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using vko::VirtualController;
using vko::testing::HandController;
using vko::testing::ScriptTestEnvironment;

// Log lines are counted by how they start, so these texts must match from the first character,
// "ERR|" included.
constexpr char MALFORMED[] = "ERR|[VirtualController] Malformed input to connect.";
constexpr char NOT_TWO[] = "ERR|[Connector] Did not get two parameters for connection.";
constexpr char COUNTS[] = "ERR|[Connector] Connection counts did not match.";

// Writes a button endpoint as "pad b0" and an axis endpoint as "pad a0.2", the last digit being
// the component. The button is tested first because -1 there marks an axis endpoint.
std::string endpoint_text(const VirtualController::Endpoint &e)
{
    const std::string where = e.controller != nullptr ? e.controller->name() : "none";
    if (e.button >= 0)
        return where + " b" + std::to_string(e.button);
    return where + " a" + std::to_string(e.axis) + "." + std::to_string(e.component);
}

// The casts cut off fractions, so a range of 0.5 to 1 would read "[0,1]". The expected texts
// therefore use ranges with whole ends only.
std::string range_text(float min, float max)
{
    return "[" + std::to_string(static_cast<int>(min)) + "," + std::to_string(static_cast<int>(max)) + "]";
}

// "source -> target [source range]->[target range]; ..."
std::string connections_text(const VirtualController &vc)
{
    std::string text;
    // The text follows the order of the stored connections, so comparing it also checks the order
    // in which connect made them.
    for (const VirtualController::Connection &c : vc.connections()) {
        text += (text.empty() ? "" : "; ") + endpoint_text(c.source) + " -> " + endpoint_text(c.target) + " " +
                range_text(c.source_min, c.source_max) + "->" + range_text(c.target_min, c.target_max);
    }
    return text;
}

class VirtualControllerScripts : public vko::testing::InputScriptTest {
protected:
    // A fresh virtual controller "pad" under the global "vc".
    VirtualController &fresh_pad()
    {
        // The guard covers the first call, when the global is still nil. Destroying the former pad
        // ends any reference an earlier call returned, so a caller must not keep one across calls.
        run("if vc then Input:destroy_virtual_controller(vc) end vc = Input:create_virtual_controller('pad')");
        // The new controller is the last one of the Input, and it was just made as a virtual
        // controller, which is what makes the static_cast valid.
        return *static_cast<VirtualController *>(input->controller(input->num_controllers() - 1));
    }
    std::string names_of(bool axes)
    {
        // Builds the script from the plural for the count and the singular for the name getter,
        // then joins the names in index order. An empty string therefore means that no button or
        // axis was made.
        return run(std::string("local t = {} for i = 0, vc:num_") + (axes ? "axes" : "buttons") +
                   "() - 1 do t[#t + 1] = vc:" + (axes ? "axis_name" : "button_name") +
                   "(i) end return table.concat(t, ' ')");
    }
};

TEST_F(VirtualControllerScripts, IsMadeByTheInputAsAScriptClassOfItsOwn)
{
    run("vc = Input:create_virtual_controller('pad')");
    // The rows share one controller and depend on their order: the counts must be read before
    // anything is added, and button_name(1) needs the row that added 'fire'. That row answers
    // "010" because 'jump' gets 0, 'fire' gets 1 and the second 'jump' finds 0 again.
    const struct {
        const char *expression;
        const char *answer;
    } cases[] = {
        {"vc:type()", "virtual"},
        {"vc:name()", "pad"},
        {"vc.type_name", "VirtualController"},
        {"tostring(vc.type_id)", "userdata: 0xaea6f065"},
        {"Input:controller_index(vc)", "2"},
        {"tostring(Input:controller(2) == vc)", "true"},
        {"vc:num_buttons() .. ' ' .. vc:num_axes()", "0 0"},
        {"tostring(vc:enabled())", "true"},
        {"vc:add_button('jump') .. vc:add_button('fire') .. vc:add_button('jump')", "010"},
        {"vc:add_axis('move') .. vc:add_axis('move')", "00"},
        {"vc:button_name(1)", "fire"},
        {"tostring(vc:axis('move'))", "Vector3(0, 0, 0)"},
        {"vc:button('jump')", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(run(std::string("return ") + c.expression), c.answer);
    }
    // Index 2 is the one the script's controller_index row answered.
    const vko::InputController *vc = input->controller(2);
    for (uint32_t id : {0xAEA6F065u, 0x9BBF3737u, 0x0024AA91u}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(vc->is_a(id));
    }
    // The id belongs to XboxController, which is another branch below InputController, so a
    // virtual controller must refuse it.
    EXPECT_FALSE(vc->is_a(0xF19538B7u));
}

TEST_F(VirtualControllerScripts, ConnectReadsItsGroupsAndMakesTargetsOnDemand)
{
    add_hand("hand", 2, 1);
    // Leaves a global handle to a destroyed controller for the row that connects from it.
    run("dead = Input:create_virtual_controller('dead') Input:destroy_virtual_controller(dead)");
    // The last three numbers are the new log lines a row must cause. Without a 'range' a button
    // spans 0 to 1 and an axis component -1 to 1, and a whole axis becomes three connections. A
    // range belongs to the group before it, so one that comes first has no effect. A group cut
    // short logs MALFORMED, and if fewer than two groups remain NOT_TWO follows; a cut-off 'range'
    // after two complete groups still leaves the connection with its default range. Sources that
    // are no live controller leave no connection, no name and none of these lines.
    const struct {
        const char *arguments;  // after vc:connect(
        const char *connections;
        const char *buttons;
        const char *axes;
        int malformed, not_two, counts;
    } cases[] = {
        {"Input:keyboard(), 'button', 'space', 'button', 'jump'", "no name keyboard b57 -> pad b0 [0,1]->[0,1]",
         "jump", "", 0, 0, 0},
        {"Input:mouse(), 'axis', 'mouse', 'axis', 'look'",
         "no name mouse a0.0 -> pad a0.0 [-1,1]->[-1,1]; no name mouse a0.1 -> pad a0.1 [-1,1]->[-1,1]; "
         "no name mouse a0.2 -> pad a0.2 [-1,1]->[-1,1]",
         "", "look", 0, 0, 0},
        {"Input:mouse(), 'axis', 0, 1, 'button', 'fire', 'range', 0, 1", "no name mouse a0.1 -> pad b0 [-1,1]->[0,1]",
         "fire", "", 0, 0, 0},
        {"Input:keyboard(), 'button', 'space', 'range', -2, 3, 'axis', 'x', 2, 'range', 4, 5",
         "no name keyboard b57 -> pad a0.2 [-2,3]->[4,5]", "", "x", 0, 0, 0},
        {"hand, 'button', 1, 'button', 'a'", "hand b1 -> pad b0 [0,1]->[0,1]", "a", "", 0, 0, 0},
        {"Input:keyboard(), 'range', 0, 5, 'button', 'space', 'button', 'j'",
         "no name keyboard b57 -> pad b0 [0,1]->[0,1]", "j", "", 0, 0, 0},
        // A button against a whole axis: the axis is made all the same.
        {"Input:keyboard(), 'button', 'space', 'axis', 'move'", "", "", "move", 0, 0, 1},
        // Two arguments: the short form.
        {"Input:keyboard(), 'button', 'space'", "", "space", "", 0, 0, 0},
        {"Input:keyboard(), 'space', 'jump'", "no name keyboard b57 -> pad b0 [0,1]->[0,1]", "jump", "", 0, 0, 0},
        {"Input:mouse(), 'mouse', 'look'",
         "no name mouse a0.0 -> pad a0.0 [-1,1]->[-1,1]; no name mouse a0.1 -> pad a0.1 [-1,1]->[-1,1]; "
         "no name mouse a0.2 -> pad a0.2 [-1,1]->[-1,1]",
         "", "look", 0, 0, 0},
        {"Input:keyboard(), 57, 'jump'", "", "jump", "", 0, 0, 0},  // the text "57" names no key
        {"Input:keyboard(), 'nosuch', 'button', 'space', 'button', 'x'", "", "", "", 1, 0, 0},
        {"Input:keyboard(), 'Button', 'space', 'button', 'x'", "", "", "", 1, 0, 0},
        {"Input:keyboard(), 'button', 'space', 'button'", "", "", "", 1, 1, 0},
        {"Input:keyboard(), 'button', 'space', 'button', 'x', 'range', 1", "no name keyboard b57 -> pad b0 [0,1]->[0,1]", "x",
         "", 1, 0, 0},
        {"Input:mouse(), 'axis', 'mouse', '1', 'button', 'x'", "", "", "", 1, 1, 0},  // a numeric string is no component
        {"Input:keyboard(), 'button', 'space', 'range', 0, 2", "", "", "", 0, 1, 0},
        {"Input:keyboard(), 'button', 'space', 'button', 'a', 'button', 'b'", "", "a", "", 0, 1, 0},
        {"nil, 'button', 'space', 'button', 'x'", "", "", "", 0, 0, 0},
        {"nil, 'space', 'x'", "", "", "", 0, 0, 0},
        {"dead, 'space', 'x'", "", "", "", 0, 0, 0},
        {"Input, 'button', 'space', 'button', 'x'", "", "", "", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        VirtualController &vc = fresh_pad();
        // The log grows from row to row, so the counts before the call are kept and only the
        // differences are compared.
        const size_t malformed = ScriptTestEnvironment::count_lines_starting(MALFORMED);
        const size_t not_two = ScriptTestEnvironment::count_lines_starting(NOT_TWO);
        const size_t counts = ScriptTestEnvironment::count_lines_starting(COUNTS);
        // Even the malformed rows must answer "none": they are reported in the log and the calling
        // script runs on.
        EXPECT_EQ(error_of(std::string("vc:connect(") + c.arguments + ")"), "none");
        EXPECT_EQ(connections_text(vc), c.connections);
        EXPECT_EQ(names_of(false), c.buttons);
        EXPECT_EQ(names_of(true), c.axes);
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(MALFORMED) - malformed, size_t(c.malformed));
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(NOT_TWO) - not_two, size_t(c.not_two));
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(COUNTS) - counts, size_t(c.counts));
    }
}

TEST_F(VirtualControllerScripts, EndpointsThatDoNotExistAreErrorsOfTheCall)
{
    const std::string source = "Invalid connection; source button/axis/direction does not exist";
    const std::string target = "Invalid connection; destination button/axis/direction does not exist";
    // Only names are made on demand. A number must be an existing index, so 'button', 5 fails on a
    // fresh pad that has no buttons. Components run from 0 to 2, which is why 3 fails as a source
    // and -1 as a target.
    const struct {
        const char *arguments;
        // A reference to one of the two strings above, which must outlive the table.
        const std::string &error;
        const char *connections;
    } cases[] = {
        {"Input:keyboard(), 'button', 999, 'button', 'j'", source, ""},
        {"Input:keyboard(), 'button', 'nosuch', 'button', 'j'", source, ""},
        {"Input:mouse(), 'axis', 0, 3, 'axis', 'x', 0", source, ""},
        {"Input:mouse(), 'axis', 1, 'axis', 'x'", source, ""},
        {"Input:keyboard(), 'button', 'space', 'button', 5", target, ""},
        {"Input:mouse(), 'axis', 'mouse', 0, 'axis', 'x', -1", target, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        VirtualController &vc = fresh_pad();
        const std::string call = std::string("vc:connect(") + c.arguments + ")";
        // The streamed error_of runs only when the check fails, and then makes the call a second
        // time.
        EXPECT_NE(error_of(call).find(c.error), std::string::npos) << error_of(call);
        EXPECT_EQ(connections_text(vc), c.connections);
        // Makes the call again inside a coroutine, where the error must end the coroutine and
        // reach resume as false. The extra parentheses keep only the first result of resume.
        EXPECT_EQ(run("return tostring((coroutine.resume(coroutine.create(function() " + call + " end))))"), "false");
    }
    // A source with a button and an axis of one name: the button's
    // connection is made before the axis, mapped past the records, fails.
    add_hand("hand", 2, 1);
    // The hand has one axis, so naming axis 5 gives a name that leads to no axis record.
    run("hand:name_button(0, 'both') hand:name_axis(5, 'both')");
    VirtualController &vc = fresh_pad();
    EXPECT_NE(error_of("vc:connect(hand, 'both', 'x')").find(source), std::string::npos);
    EXPECT_EQ(connections_text(vc), "hand b0 -> pad b0 [0,1]->[0,1]");
    // Buttons stand before the bar and axes after it. The axis 'x' is there although its
    // connection failed, so targets are made before the endpoints are checked.
    EXPECT_EQ(names_of(false) + "|" + names_of(true), "x|x");
}

// Values of a hand controller mapped into "pad" through the connections.
TEST_F(VirtualControllerScripts, TargetsTakeTheLargestValueOrTheLargestMagnitudeUnclamped)
{
    HandController &hand = add_hand("hand", 2, 2);
    const float inf = std::numeric_limits<float>::infinity();
    // A value is mapped by its place in the source range: 1 in -2 to 2 is (1 + 2) / 4 = 0.75 of
    // the way, giving 0.750 on a target of 0 to 1. A source of 0 to 0 divides by zero: 1 / 0 is
    // infinity, while 0 / 0 is not a number, and every ordering comparison with that is false. A
    // button at exactly 0.5 does not count as down.
    const struct {
        const char *name;
        const char *connect;
        float buttons[2];
        float axes[2];  // x of each axis
        const char *expression;
        const char *answer;
    } cases[] = {
        {"two into a button", "vc:connect(hand, 'button', 0, 'button', 't') vc:connect(hand, 'button', 1, 'button', 't')",
         {0.3f, 0.9f}, {0, 0}, "button", "0.900 true"},
        {"the same, the other way round",
         "vc:connect(hand, 'button', 0, 'button', 't') vc:connect(hand, 'button', 1, 'button', 't')", {0.9f, 0.3f},
         {0, 0}, "button", "0.900 true"},
        {"below the threshold", "vc:connect(hand, 'button', 0, 'button', 't')", {0.5f, 0}, {0, 0}, "button",
         "0.500 false"},
        {"unclamped", "vc:connect(hand, 'button', 0, 'button', 't')", {2.0f, 0}, {0, 0}, "button", "2.000 true"},
        {"an empty source range gives infinity", "vc:connect(hand, 'button', 0, 'range', 0, 0, 'button', 't')",
         {1.0f, 0}, {0, 0}, "button", "inf true"},
        {"and 0 / 0 never wins",
         "vc:connect(hand, 'button', 0, 'range', 0, 0, 'button', 't') vc:connect(hand, 'button', 1, 'button', 't')",
         {0, 0.4f}, {0, 0}, "button", "0.400 false"},
        {"nor beats the reset", "vc:connect(hand, 'button', 0, 'range', 0, 0, 'button', 't')", {0, 0}, {0, 0},
         "button", "0.000 false"},
        {"infinity beats a finite value",
         "vc:connect(hand, 'button', 1, 'button', 't') vc:connect(hand, 'button', 0, 'range', 0, 0, 'button', 't')",
         {inf, 0.9f}, {0, 0}, "button", "inf true"},
        {"two into an axis", "vc:connect(hand, 'axis', 0, 0, 'axis', 'a', 0) vc:connect(hand, 'axis', 1, 0, 'axis', 'a', 0)",
         {0, 0}, {-0.8f, 0.5f}, "axis", "-0.800 0.000"},
        {"equal magnitudes keep the earlier",
         "vc:connect(hand, 'axis', 0, 0, 'axis', 'a', 0) vc:connect(hand, 'axis', 1, 0, 'axis', 'a', 0)", {0, 0},
         {0.5f, -0.5f}, "axis", "0.500 0.000"},
        {"a button onto an axis range, released", "vc:connect(hand, 'button', 0, 'axis', 'a', 1, 'range', -1, 1)",
         {0, 0}, {0, 0}, "axis", "0.000 -1.000"},
        {"a button onto an axis range, held", "vc:connect(hand, 'button', 0, 'axis', 'a', 1, 'range', -1, 1)",
         {1.0f, 0}, {0, 0}, "axis", "0.000 1.000"},
        {"an axis range onto a button", "vc:connect(hand, 'axis', 0, 0, 'range', -2, 2, 'button', 't')", {0, 0},
         {1.0f, 0}, "button", "0.750 true"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new pad for each row, so that connections of the row before cannot feed the targets.
        fresh_pad();
        run(c.connect);
        // Sets both buttons and both axes in every row, zeros included, because the hand is shared
        // and would otherwise keep the values of the row before.
        for (int i = 0; i < 2; ++i) {
            hand.hold(i, c.buttons[i]);
            hand.axes()[static_cast<size_t>(i)].value.x = c.axes[i];
        }
        frame();
        // The axis form shows x and y, since some rows feed component 1 and leave x at 0.
        const std::string expression = std::string(c.expression) == "button"
                                           ? "string.format('%.3f %s', vc:button('t'), tostring(vc:down('t')))"
                                           : "string.format('%.3f %.3f', vc:axis('a').x, vc:axis('a').y)";
        EXPECT_EQ(run("return " + expression), c.answer);
    }
}

TEST_F(VirtualControllerScripts, DisablingKeepsTheValuesAndEnablingShowsAHeldSourcePressed)
{
    HandController &hand = add_hand("hand", 1);
    // The trigger notes its first three arguments as one string for each call, so #calls tells how
    // often it fired.
    run("vc = Input:create_virtual_controller('pad') vc:connect(hand, 'button', 0, 'button', 'jump')"
        "calls = {} vc:add_trigger('jump', function(...) calls[#calls + 1] = table.concat({...}, ' ', 1, 3) end)");
    // Reads value, down, pressed, released and the number of trigger calls so far, in that order.
    const std::string state = "return string.format('%.1f %s %s %s', vc:button('jump'), tostring(vc:down('jump')),"
                              "tostring(vc:pressed('jump')), tostring(vc:released('jump'))) .. ' ' .. #calls";
    hand.hold(0, 1.0f);
    frame();
    EXPECT_EQ(run(state), "1.0 true true false 1");
    EXPECT_EQ(run("return calls[1]"), "0 jump 3");
    run("vc:set_enabled(false)");
    EXPECT_EQ(run(state), "0.0 false false true 1");  // disabling clears
    frame();
    EXPECT_EQ(run(state), "0.0 false false false 1");  // the source is held, the value stays
    // Releases and presses the source while the pad is disabled. Neither change may reach the
    // value, the edges or the trigger.
    hand.release(0);
    frame();
    hand.hold(0, 1.0f);
    frame();
    EXPECT_EQ(run(state), "0.0 false false false 1");
    run("vc:set_enabled(true)");
    EXPECT_EQ(run(state), "1.0 true true false 1");  // at once, before the next update
    frame();
    EXPECT_EQ(run(state), "1.0 true false false 1");  // enabling finds no trigger
    // With the pad enabled again a release gives the ordinary released edge. The count stays at 1,
    // as this trigger fires on a press and not on a release.
    hand.release(0);
    frame();
    EXPECT_EQ(run(state), "0.0 false false true 1");
}

TEST_F(VirtualControllerScripts, AControllerReadingALaterOneSeesItsPreviousFrame)
{
    HandController &hand = add_hand("hand", 1);
    // Controllers update in the order they were made, whatever the order of their connections. The
    // connect of second must run first, because it makes the button 'x' that the other two name as
    // their source.
    run("first = Input:create_virtual_controller('first') second = Input:create_virtual_controller('second')"
        "second:connect(hand, 'button', 0, 'button', 'x') first:connect(second, 'button', 'x', 'button', 'y')"
        "later = Input:create_virtual_controller('later') later:connect(second, 'button', 'x', 'button', 'y')");
    hand.hold(0, 1.0f);
    const std::string values = "return first:button('y') .. second:button('x') .. later:button('y')";
    frame();
    // first was updated while second still held 0, so it lags one frame; later comes after second
    // and sees the 1 at once.
    EXPECT_EQ(run(values), "011");
    frame();
    EXPECT_EQ(run(values), "111");
}

TEST_F(VirtualControllerScripts, ClearedConnectionsLeaveTheValuesAndDisconnectRemovesBothEnds)
{
    HandController &hand = add_hand("hand", 2);
    // other needs its button 'b' before it can be a source. The pad's buttons become a = 0, b = 1
    // and c = 2 in the order they are connected.
    run("vc = Input:create_virtual_controller('pad') other = Input:create_virtual_controller('other')"
        "vc:connect(hand, 'button', 0, 'button', 'a') other:add_button('b') vc:connect(other, 'b', 'b')"
        "vc:connect(hand, 'button', 1, 'button', 'c')");
    hand.hold(0, 1.0f);
    frame();
    // The keyboard and mouse hold 0 and 1 and the hand 2, so the pad is 3 and other is 4.
    auto &vc = *static_cast<VirtualController *>(input->controller(3));
    vc.disconnect(input->controller(4));
    // Only the connection from other is gone. The button 'b' remains, so 'c' keeps index 2.
    EXPECT_EQ(connections_text(vc), "hand b0 -> pad b0 [0,1]->[0,1]; hand b1 -> pad b2 [0,1]->[0,1]");
    run("vc:clear_connections()");
    EXPECT_TRUE(vc.connections().empty());
    hand.release(0);
    frame();
    // A button that no connection feeds is not reset by the update, so 'a' stays at 1 and down
    // with no released edge, although the hand let go.
    EXPECT_EQ(run("return vc:button('a') .. tostring(vc:down('a')) .. tostring(vc:released('a'))"), "1truefalse");
    // Gives the next disconnect a connection to remove, as the list was just emptied.
    run("vc:connect(hand, 'button', 0, 'button', 'a')");
    vc.disconnect(&vc);  // every connection ends on the controller itself
    EXPECT_TRUE(vc.connections().empty());
}

} // namespace
