/*
 * Checks the keyboard and mouse that an Input holds when no real device feeds them. The key table
 * is compared with two independent lists, one written out by scan code and one taken from the
 * Linux key code header. The other tests look at the button and axis records directly, then ask
 * the same devices through Lua, and last add triggers and run frames to see that nothing fires.
 */
#include "input/emptykeyboard.h"

#include "input/emptymouse.h"
#include "tests/support/inputscripts.h"

#include <linux/input-event-codes.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

using vko::EmptyKeyboard;
using vko::EmptyMouse;
using vko::idstring;
using vko::testing::ScriptTestEnvironment;

// Every named key by scan code, written out apart from the keyboard's own
// table.
const std::map<int, std::string> KEYS_BY_SCAN_CODE = {
    {1, "esc"}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"}, {6, "5"}, {7, "6"}, {8, "7"}, {9, "8"}, {10, "9"},
    {11, "0"}, {12, "-"}, {13, "="}, {14, "backspace"}, {15, "tab"}, {16, "q"}, {17, "w"}, {18, "e"}, {19, "r"},
    {20, "t"}, {21, "y"}, {22, "u"}, {23, "i"}, {24, "o"}, {25, "p"}, {26, "["}, {27, "]"}, {28, "enter"},
    {29, "left ctrl"}, {30, "a"}, {31, "s"}, {32, "d"}, {33, "f"}, {34, "g"}, {35, "h"}, {36, "j"}, {37, "k"},
    {38, "l"}, {39, ";"}, {40, "'"}, {41, "`"}, {42, "left shift"}, {43, "\\"}, {44, "z"}, {45, "x"}, {46, "c"},
    {47, "v"}, {48, "b"}, {49, "n"}, {50, "m"}, {51, ","}, {52, "."}, {53, "/"}, {54, "right shift"},
    {55, "num *"}, {56, "left alt"}, {57, "space"}, {58, "caps lock"}, {59, "f1"}, {60, "f2"}, {61, "f3"},
    {62, "f4"}, {63, "f5"}, {64, "f6"}, {65, "f7"}, {66, "f8"}, {67, "f9"}, {68, "f10"}, {69, "num lock"},
    {70, "scroll lock"}, {71, "num 7"}, {72, "num 8"}, {73, "num 9"}, {74, "num -"}, {75, "num 4"}, {76, "num 5"},
    {77, "num 6"}, {78, "num +"}, {79, "num 1"}, {80, "num 2"}, {81, "num 3"}, {82, "num 0"}, {83, "num ."},
    {86, "oem 102"}, {87, "f11"}, {88, "f12"}, {100, "f13"}, {101, "f14"}, {102, "f15"}, {112, "kana"},
    {115, "num abnt c1"}, {121, "convert"}, {123, "no convert"}, {125, "yen"}, {126, "num abnt c2"},
    {141, "num ="}, {144, "prev track"}, {145, "@"}, {146, ":"}, {147, "_"}, {148, "kanji"}, {149, "stop"},
    {150, "ax"}, {151, "unlabeled"}, {153, "next track"}, {156, "num enter"}, {157, "right ctrl"}, {160, "mute"},
    {161, "calculator"}, {162, "play pause"}, {164, "media stop"}, {174, "volume down"}, {176, "volume up"},
    {178, "web home"}, {179, "num ,"}, {181, "num /"}, {183, "sys rq"}, {184, "right alt"}, {197, "pause"},
    {199, "home"}, {200, "up"}, {201, "page up"}, {203, "left"}, {205, "right"}, {207, "end"}, {208, "down"},
    {209, "page down"}, {210, "insert"}, {211, "delete"}, {219, "left windows"}, {220, "right windows"},
    {221, "applications"}, {222, "power"}, {223, "sleep"}, {227, "wake"}, {229, "web search"},
    {230, "web favorites"}, {231, "web refresh"}, {232, "web stop"}, {233, "web forward"}, {234, "web back"},
    {235, "my computer"}, {236, "mail"}, {237, "media select"},
};

// The keys of the original PC keyboard, whose scan codes the kernel's key
// codes keep.
const std::map<std::string, int> KERNEL_CODES = {
    {"esc", KEY_ESC}, {"1", KEY_1}, {"2", KEY_2}, {"3", KEY_3}, {"4", KEY_4}, {"5", KEY_5}, {"6", KEY_6},
    {"7", KEY_7}, {"8", KEY_8}, {"9", KEY_9}, {"0", KEY_0}, {"-", KEY_MINUS}, {"=", KEY_EQUAL},
    {"backspace", KEY_BACKSPACE}, {"tab", KEY_TAB}, {"q", KEY_Q}, {"w", KEY_W}, {"e", KEY_E}, {"r", KEY_R},
    {"t", KEY_T}, {"y", KEY_Y}, {"u", KEY_U}, {"i", KEY_I}, {"o", KEY_O}, {"p", KEY_P}, {"[", KEY_LEFTBRACE},
    {"]", KEY_RIGHTBRACE}, {"enter", KEY_ENTER}, {"left ctrl", KEY_LEFTCTRL}, {"a", KEY_A}, {"s", KEY_S},
    {"d", KEY_D}, {"f", KEY_F}, {"g", KEY_G}, {"h", KEY_H}, {"j", KEY_J}, {"k", KEY_K}, {"l", KEY_L},
    {";", KEY_SEMICOLON}, {"'", KEY_APOSTROPHE}, {"`", KEY_GRAVE}, {"left shift", KEY_LEFTSHIFT},
    {"\\", KEY_BACKSLASH}, {"z", KEY_Z}, {"x", KEY_X}, {"c", KEY_C}, {"v", KEY_V}, {"b", KEY_B}, {"n", KEY_N},
    {"m", KEY_M}, {",", KEY_COMMA}, {".", KEY_DOT}, {"/", KEY_SLASH}, {"right shift", KEY_RIGHTSHIFT},
    {"num *", KEY_KPASTERISK}, {"left alt", KEY_LEFTALT}, {"space", KEY_SPACE}, {"caps lock", KEY_CAPSLOCK},
    {"f1", KEY_F1}, {"f2", KEY_F2}, {"f3", KEY_F3}, {"f4", KEY_F4}, {"f5", KEY_F5}, {"f6", KEY_F6},
    {"f7", KEY_F7}, {"f8", KEY_F8}, {"f9", KEY_F9}, {"f10", KEY_F10}, {"num lock", KEY_NUMLOCK},
    {"scroll lock", KEY_SCROLLLOCK}, {"num 7", KEY_KP7}, {"num 8", KEY_KP8}, {"num 9", KEY_KP9},
    {"num -", KEY_KPMINUS}, {"num 4", KEY_KP4}, {"num 5", KEY_KP5}, {"num 6", KEY_KP6}, {"num +", KEY_KPPLUS},
    {"num 1", KEY_KP1}, {"num 2", KEY_KP2}, {"num 3", KEY_KP3}, {"num 0", KEY_KP0}, {"num .", KEY_KPDOT},
    {"oem 102", KEY_102ND}, {"f11", KEY_F11}, {"f12", KEY_F12},
};

// Adds nothing to the script fixture but a suite name; the keyboard and mouse under test are the
// ones its input already owns.
class EmptyDevices : public vko::testing::InputScriptTest {};

// Each key is looked up by name and by code, so a pair that works in one direction only would
// fail.
TEST_F(EmptyDevices, TheKeyboardNamesItsKeysByScanCode)
{
    const EmptyKeyboard &keyboard = *input->keyboard();
    // A std::map silently drops an entry whose key is already there, so a scan code written twice
    // above would show up as a size below 144.
    ASSERT_EQ(KEYS_BY_SCAN_CODE.size(), 144u);
    ASSERT_EQ(EmptyKeyboard::keys().size(), 144u);
    for (const auto &[code, name] : KEYS_BY_SCAN_CODE) {
        SCOPED_TRACE(name);
        EXPECT_EQ(keyboard.button_names().index_of(idstring(name)), code);
        EXPECT_EQ(keyboard.button_names().name_of(code).s(), name);
    }
    // These numbers come from the system header, not from a list typed by hand: KEY_ESC is 1 and
    // has to be the index of "esc". A slip made in both hand-written tables would show here.
    for (const auto &[name, code] : KERNEL_CODES) {
        SCOPED_TRACE(name);
        EXPECT_EQ(keyboard.button_names().index_of(idstring(name)), code);
    }
    // As above, a name entered twice would make the map smaller than the number of keys written.
    EXPECT_EQ(KERNEL_CODES.size(), 86u);
    // Counts the indices that report the empty name. 256 buttons less 144 names leaves 112, so no
    // stray index has picked up a name.
    int unnamed = 0;
    for (int32_t i = 0; i < EmptyKeyboard::BUTTON_COUNT; ++i)
        unnamed += keyboard.button_names().name_of(i) == idstring() ? 1 : 0;
    EXPECT_EQ(unnamed, 256 - 144);
}

TEST_F(EmptyDevices, TheirLayoutsAreIdleButtonsAndAxes)
{
    const EmptyKeyboard &keyboard = *input->keyboard();
    const EmptyMouse &mouse = *input->mouse();
    ASSERT_EQ(keyboard.num_buttons(), 256);
    EXPECT_EQ(keyboard.num_axes(), 0);
    ASSERT_EQ(mouse.num_buttons(), 10);
    ASSERT_EQ(mouse.num_axes(), 1);
    // The casts give both pointers the same type, which the braced list needs for the loop to
    // deduce its element type.
    for (const vko::InputController *controller : {static_cast<const vko::InputController *>(&keyboard),
                                                   static_cast<const vko::InputController *>(&mouse)}) {
        for (size_t i = 0; i < controller->buttons().size(); ++i) {
            SCOPED_TRACE(controller->type() + " " + std::to_string(i));
            const vko::InputController::Button &button = controller->buttons()[i];
            EXPECT_EQ(button.value, 0.0f);
            EXPECT_EQ(button.threshold, vko::InputController::DEFAULT_THRESHOLD);
            // The condition groups as (i < 8 || keyboard) ? 1 : 0. Every keyboard button reports
            // edges, but on the mouse only 0 to 7 do; 8 and 9, the two wheel directions, do not.
            EXPECT_EQ(button.report_edges, i < 8 || controller == &keyboard ? 1 : 0);
        }
    }
    // The first eight mouse buttons are named by their own index as text, so '0' as a name and 0
    // as a number mean the same button.
    const char *const mouse_names[] = {"0", "1", "2", "3", "4", "5", "6", "7", "mouse wheel up", "mouse wheel down"};
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(mouse.button_names().name_of(i).s(), mouse_names[i]);
    EXPECT_EQ(mouse.axis_names().name_of(0).s(), "mouse");
    EXPECT_EQ(mouse.scale().x + mouse.scale().y + mouse.scale().z, 0.0f);
}

TEST_F(EmptyDevices, ScriptsSeeAnIdleKeyboardAndMouse)
{
    // Some answers are several results run together: "4341115" is 43, 41 and 115, and "0false" is
    // a value of 0 followed by a down state. The four backslashes become two in the Lua source,
    // which Lua reads as one. The row with rawget looks in the keyboard's own metatable, past any
    // inheritance, to show that the mouse's scale method is not there.
    const struct {
        const char *expression;
        const char *answer;
    } cases[] = {
        {"keyboard:type() .. '|' .. keyboard:name()", "win32_keyboard|no name keyboard"},
        {"mouse:type() .. '|' .. mouse:name()", "win32_mouse|no name mouse"},
        {"keyboard:button('a') .. tostring(keyboard:down('a'))", "0false"},
        {"keyboard:button_index('a') .. ' ' .. keyboard:button_name(30)", "30 a"},
        {"tostring(keyboard:has_button(255)) .. tostring(keyboard:has_button(256))", "truefalse"},
        {"keyboard:num_axes()", "0"},
        {"keyboard:button_index('\\\\') .. keyboard:button_index('`') .. keyboard:button_index('num abnt c1')",
         "4341115"},
        {"keyboard:button_index('left windows')", "219"},
        {"mouse:button_index('mouse wheel down') .. ' ' .. mouse:num_buttons()", "9 10"},
        {"tostring(mouse:axis('mouse'))", "Vector3(0, 0, 0)"},
        {"mouse:system_axis_name(0, 1)", "mouse y"},
        {"mouse:set_scale(Vector3(1, 2, 3)) mouse:set_smoothing(true) mouse:set_deviceless(1, 2)"
         " return tostring(mouse:scale())",
         "Vector3(1, 2, 3)"},
        {"keyboard.type_id == mouse.type_id", "true"},
        {"tostring(rawget(getmetatable(keyboard), 'scale'))", "nil"},
        {"tostring(keyboard:connected()) .. tostring(keyboard:enabled())", "truetrue"},
    };
    // Both devices must be set as globals before the loop, since the script texts refer to them by
    // these names.
    set_global("keyboard", input->keyboard());
    set_global("mouse", input->mouse());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        const std::string code = std::string(c.expression);
        // An expression gets "return " put in front; the set_scale row already has its own return
        // after several statements and runs as it is. The search looks at the whole text, so a new
        // expression with "return" anywhere in it, even inside a string, would be run without the
        // prefix.
        EXPECT_EQ(run(code.find("return") != std::string::npos ? code : "return " + code), c.answer);
    }
}

// Adding a trigger works as on any other controller, but the values never change, so no edge
// arises to fire it.
TEST_F(EmptyDevices, TheirTriggersAreKeptAndNeverFire)
{
    set_global("keyboard", input->keyboard());
    set_global("mouse", input->mouse());
    run("fired = 0 keyboard:add_trigger('space', function() fired = fired + 1 end)"
        "mouse:add_release_trigger('mouse wheel up', function() fired = fired + 1 end)");
    // No error line means that both names were found; an unknown button would have logged one.
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|"), 0u);
    // Three rounds of a normal frame plus the separate update of real controllers, so that a
    // callback run by either would be counted.
    for (int i = 0; i < 3; ++i) {
        frame();
        input->update_real_controllers();
    }
    EXPECT_EQ(run("return fired"), "0");
    // The trigger is still stored after the frames; it has just had nothing to react to.
    EXPECT_EQ(input->keyboard()->triggers().triggers().size(), 1u);
    // Disabling turns a held button into a release, but here none is down, so the released list
    // stays empty while the enabled flag does change.
    run("keyboard:set_enabled(false)");
    EXPECT_EQ(run("return #keyboard:released_list() .. tostring(keyboard:enabled())"), "0false");
}

} // namespace
