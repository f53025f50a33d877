// The device-less input through the executable: the Input with its keyboard
// and mouse as a game's boot program meets them, their classes and
// methods, triggers that are kept but never fire, a name mapped past the
// buttons as the script's own error, and a second program that finds the
// real controllers without triggers.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

const char *const CONTROLLER_METHODS =
    "type name connected enabled set_enabled stop num_buttons num_axes button down pressed released axis "
    "button_name system_button_name button_index name_button has_button axis_name system_axis_name axis_index "
    "name_axis has_axis down_list pressed_list released_list add_trigger add_release_trigger remove_trigger "
    "clear_triggers acquire unacquire xaxis yaxis";

const std::string BOOT = std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + R"(
function init()
    show('Input', Input.type_name, Input.type_id)
    show('controllers', Input:num_controllers(), Input:num_real_controllers())
    local keyboard, mouse = Input:keyboard(), Input:mouse()
    show('keyboard', Input:controller(0) == keyboard, keyboard.type_name, keyboard.type_id, keyboard:type(),
         keyboard:name())
    show('keys', keyboard:button_index('a'), keyboard:button_name(30), keyboard:has_button(255),
         keyboard:has_button(256), keyboard:num_axes())
    show('mouse', Input:controller(1) == mouse, mouse.type_name, mouse.type_id, mouse:button_index('mouse wheel down'),
         mouse:axis('mouse'), mouse:system_axis_name(0, 1))
    show('idle', Input:any_input(), Input:controller(5), '[' .. Input:text() .. ']')
    show('space trigger', keyboard:add_trigger('space', function() print('space fired') end))
    show('unknown trigger', keyboard:add_trigger('nosuch', function() print('nosuch fired') end))
    keyboard:name_button(999, 'far')
    show('far', keyboard:has_button('far'))
    show('far in a coroutine', coroutine.resume(coroutine.create(function() return keyboard:button('far') end)))
    show('classes', InputController.type_name, InputController.type_id, EmptyKeyboard.type_id,
         rawget(_G, 'XboxController'))
    missing(InputController, ')" + CONTROLLER_METHODS + R"(')
    missing(EmptyKeyboard, ')" + CONTROLLER_METHODS + R"(')
    missing(EmptyMouse, ')" + CONTROLLER_METHODS + R"( scale set_scale set_smoothing set_deviceless')
    missing(getmetatable(Input), 'num_controllers num_real_controllers controller controller_index keyboard mouse '
            .. 'create_virtual_controller destroy_virtual_controller destroy_all_virtual_controllers any_input '
            .. 'stop_all text edit_key')
end
local frames = 0
function update()
    frames = frames + 1
    if frames == 3 then
        show('still running', frames)
        Application:exec('second')
    end
end
function render() end
)";

// Trigger ids start again at 0 once a program start has cleared them.
const char *const SECOND = R"(
function init()
    print('second: ' .. Input:num_controllers() .. ' ' .. Input:num_real_controllers() .. ' '
          .. Input:keyboard():add_trigger('space', print) .. ' ' .. Input:mouse():add_trigger(0, print))
end
function update() Application:quit() end
function render() end
)";

TEST(Input, TheBootProgramFindsTheDevicelessKeyboardAndMouse)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, BOOT);
    tree.tree.write(vko_e2e::program_file("second"), SECOND);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const char *const expected[] = {
        "Input = Input, userdata: 0x324118a6\n",
        "controllers = 2, 2\n",
        "keyboard = true, EmptyKeyboard, userdata: 0xf19538b7, win32_keyboard, no name keyboard\n",
        "keys = 30, a, true, false, 0\n",
        "mouse = true, EmptyMouse, userdata: 0xf19538b7, 9, Vector3(0, 0, 0), mouse y\n",
        "idle = false, nil, []\n",
        "space trigger = 0\n",
        "unknown trigger = 1\n",
        "far = true\n",
        "far in a coroutine = false, ",
        "engine/application/source/input/controller:302 has_button(i) Unknown button accessed.\n",
        "classes = InputController, userdata: 0x9bbf3737, userdata: 0xf19538b7, nil\n",
        "InputController lacks = 0, \n",
        "EmptyKeyboard lacks = 0, \n",
        "EmptyMouse lacks = 0, \n",
        "Input lacks = 0, \n",
        "still running = 3\n",
        "second: 2 2 0 0\n",
    };
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        EXPECT_NE(run.out.find(line), std::string::npos) << both(run);
    }
    const std::string log = run.out + run.err;
    EXPECT_EQ(vko_e2e::count(log, "INPUT - NO RENDERING SETUP"), 1u) << both(run);
    EXPECT_EQ(vko_e2e::count(log, "[Controller] Adding trigger for unknown button "), 1u) << both(run);
    EXPECT_EQ(vko_e2e::count(log, "[Controller] Adding trigger for unknown button nosuch\n"), 1u) << both(run);
    EXPECT_EQ(log.find(" fired"), std::string::npos) << both(run);
}

} // namespace
