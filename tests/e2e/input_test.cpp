// The device-less input through the executable: the Input with its keyboard
// and mouse as a game's boot program meets them, their classes and
// methods, triggers that are kept but never fire, a name mapped past the
// buttons as the script's own error, and a second program that finds the
// real controllers without triggers; a virtual controller with the input
// recorder, playing files into it and a unit of a level, and recording them.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Runs the server binary on a tree of files with a Lua boot program and judges the run by its exit
// code and printed text. In the first test BOOT hands over to SECOND in its third frame, and
// SECOND ends the run. In the second, a Python helper writes playback files, RECORDER_BOOT
// records, plays and quits at set frames, and the same helper then reads back the recording left
// in the user folder. Failure messages carry both output streams.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The names go into single-quoted Lua strings, so they must hold no quote or line break. Each
// literal but the last ends in a space, because the compiler joins them without one and two names
// would run together. The mouse and virtual controller checks append their own names after a
// leading space.
const char *const CONTROLLER_METHODS =
    "type name connected enabled set_enabled stop num_buttons num_axes button down pressed released axis "
    "button_name system_button_name button_index name_button has_button axis_name system_axis_name axis_index "
    "name_axis has_axis down_list pressed_list released_list add_trigger add_release_trigger remove_trigger "
    "clear_triggers acquire unacquire xaxis yaxis";

// The raw string is closed and reopened around the method list, which leaves the Lua quotes in the
// raw parts. Reading the button named 'far' raises although has_button answers true for it, so the
// call runs in a coroutine: resume turns the error into false plus the message, and init goes on.
// The third frame then shows that the program outlived the error.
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
    // BOOT never quits by itself, so a normal end depends on this program being in place when the
    // third frame asks for it.
    tree.tree.write(vko_e2e::program_file("second"), SECOND);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // These pieces of stdout are looked up one by one, so their order is not checked. A piece
    // ending in a line break pins the end of the line: 'controllers = 2, 2' would not match a
    // longer answer. The coroutine line stays open after false because the error text has an entry
    // of its own.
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
    // The two counts work as a pair: one warning in total, and that one names nosuch, so 'space'
    // was accepted without a warning.
    EXPECT_EQ(vko_e2e::count(log, "[Controller] Adding trigger for unknown button "), 1u) << both(run);
    EXPECT_EQ(vko_e2e::count(log, "[Controller] Adding trigger for unknown button nosuch\n"), 1u) << both(run);
    // The callbacks print 'space fired' and 'nosuch fired', so this one search covers both.
    EXPECT_EQ(log.find(" fired"), std::string::npos) << both(run);
}

// Runs tests/tools/input_recording.py, which writes playback files and
// reads recordings with Python's struct alone.
ServerRun recording_tool(const std::string &command, const std::string &path)
{
    vko_e2e::Launch launch;
    launch.binary = "/usr/bin/python3";
    launch.args = {std::string(VKO_TEST_DATA_DIR) + "/../tools/input_recording.py", command, path};
    return vko_e2e::run(launch);
}

// The pilot's extension reports a vector while recording and is handed the
// played ones during playback. Every frame is an eighth of a second, so
// the frames of data/jump.rec (0, 0.1, 0.2, 0.3) each fall into their own
// update: the press at 0.1 is played once, and the entry at 0.2 clears it.
const std::string RECORDER_BOOT = std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + R"(
Pilot = {}
function Pilot:pose(v)
    if v == nil then return Vector3(7, 8, 9) end
    played[#played + 1] = tostring(v)
end
played = {}
local vc, pilot
function init()
    Application:set_forced_timestep(0.125)
    World:load('data/levels/sample.xml')
    pilot = World:spawn_unit('pilot', Vector3(1, 2, 3), Rotation())
    show('InputRecorder', InputRecorder.type_name, InputRecorder.type_id)
    vc = Input:create_virtual_controller('pad')
    show('pad', vc.type_name, vc:type(), vc:name(), vc.type_id, Input:controller_index(vc))
    vc:connect(Input:keyboard(), 'button', 'space', 'button', 'jump')
    show('jump', vc:num_buttons(), vc:button_index('jump'))
    vc:add_trigger('jump', function(button, name, index, controller, id)
        show('jump fired', button, name, index, controller == vc, id) end)
    missing(VirtualController, ')" + CONTROLLER_METHODS + R"( add_button add_axis clear_connections connect')
    missing(InputRecorder, 'start_recording stop_recording start_playback stop_playback')
    show('no file', coroutine.resume(coroutine.create(function()
        InputRecorder:start_playback('nosuch.rec', nil, '', '', {vc}) end)))
    InputRecorder:start_recording('../x.rec', nil, '', '', {vc})
end
local frames = 0
function update()
    frames = frames + 1
    if frames == 1 then
        InputRecorder:start_recording('rec.bin', pilot, 'pilot', 'pose', {vc})
    elseif frames == 2 then
        InputRecorder:stop_recording()
        InputRecorder:start_playback('data/jump.rec', pilot, 'pilot', 'pose', {vc})
    elseif frames == 20 then
        show('played', table.concat(played, ' '))
        show('warped', pilot:position(), pilot:rotation())
        show('after playback', vc:button('jump'), vc:down('jump'))
        InputRecorder:start_playback('data/bad.rec', nil, '', '', {vc})
    elseif frames == 22 then
        InputRecorder:start_playback('data/far.rec', pilot, 'pilot', 'pose', {vc})
    elseif frames == 24 then
        show('still running', InputRecorder.type_name, #played)
        other = Input:create_virtual_controller('other')
        Input:destroy_virtual_controller(vc)
        show('destroyed', Input:controller_index(vc), Input:controller_index(other))
        Application:quit()
    end
end
function render() end
)";

// The Lua program goes by frame number: record in frame 1, stop and play in frame 2, show the
// results in frame 20, then try the two damaged files. The 18 frames between playing and showing
// are 2.25 s, well past the good file's last entry at 0.3 s.
TEST(Input, AVirtualControllerPlaysARecordingThroughItsTriggersIntoAUnit)
{
    StartupTree tree;
    tree.add_application_data();
    // The class is the global Lua table the boot program defines, and the recorder is given the
    // extension name 'pilot' to reach its pose method, so both names must match the script.
    tree.tree.write("data/units/pilot.xml", R"(<unit><extension name="pilot" class="Pilot"/></unit>)");
    tree.tree.write(vko_e2e::BOOT_PROGRAM, RECORDER_BOOT);
    const struct {
        const char *command, *file;
    } files[] = {{"jump", "data/jump.rec"}, {"truncated", "data/bad.rec"}, {"far-button", "data/far.rec"}};
    for (const auto &f : files) {
        const ServerRun written = recording_tool(f.command, tree.tree.path() + f.file);
        ASSERT_EQ(written.exit_code, 0) << both(written);
    }
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // The pad has index 2 because keyboard and mouse hold 0 and 1, and its trigger is handed that
    // index after the button and its name. The pilot was spawned at 1, 2, 3, so its later position
    // shows that playback moves the unit. Once destroyed, the pad answers -1, and the controller
    // created while it still existed answers 2.
    const char *const expected[] = {
        "InputRecorder = InputRecorder, userdata: 0xba5379a7\n",
        "pad = VirtualController, virtual, pad, userdata: 0xaea6f065, 2\n",
        "jump = 1, 0\n",
        "VirtualController lacks = 0, \n",
        "InputRecorder lacks = 0, \n",
        "no file = false, ",
        "could not open file nosuch.rec\n",
        "jump fired = 0, jump, 2, true, 0\n",
        // The frames of 0.1, 0.2 and 0.3 s, the last with a quarter turn.
        "played = Vector3(2, 0, 0) Vector3(3, 0, 0) Vector3(4, 5, 6)\n",
        "warped = Vector3(13, 21, 31), Rotation(-0, -0, 90)\n",
        "after playback = 0, false\n",  // the connection from the keyboard feeds it again
        "still running = InputRecorder, 3\n",
        "destroyed = -1, 2\n",
    };
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        EXPECT_NE(run.out.find(line), std::string::npos) << both(run);
    }
    const std::string log = run.out + run.err;
    EXPECT_EQ(vko_e2e::count(log, "jump fired = "), 1u) << both(run);
    // Init asks for this path outside any coroutine, so the failure has to be logged and not
    // raised, or the later frames would not be reached.
    EXPECT_EQ(vko_e2e::count(log, "[InputRecorder] Could not create ../x.rec"), 1u) << both(run);
    EXPECT_EQ(vko_e2e::count(log, "[InputRecorder] Damaged input file data/bad.rec: it ends before its end marker"),
              1u)
        << both(run);
    EXPECT_EQ(vko_e2e::count(log, "[InputRecorder] Damaged input file data/far.rec: button index 999 is beyond "
                                  "the controller's buttons"),
              1u)
        << both(run);
    // The script calls start_playback four times, for a missing, a good and two damaged files, yet
    // just one stop may be logged.
    EXPECT_EQ(vko_e2e::count(log, "[InputRecorder] Stopping playback"), 1u) << both(run);

    // The recording of two frames: the header, one full frame, one of
    // terminators only, the end marker; the pilot's pose and vector in both.
    std::string recorded;
    // Finds the recording by its file name, so the test does not depend on the folder below the
    // user data it is put in.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(tree.user_data.path())) {
        if (entry.path().filename() == "rec.bin")
            recorded = entry.path();
    }
    ASSERT_FALSE(recorded.empty()) << both(run);
    const ServerRun read = recording_tool("read", recorded);
    EXPECT_EQ(read.exit_code, 0) << both(read);
    // The frames are one forced timestep apart, 0 and 0.125, because recording starts in update 1
    // and stops in update 2. The vector is what the pose method returns when called with nil, and
    // the pose begins with the spawn position.
    EXPECT_EQ(read.out, "controllers 1\n"
                        "type virtual\n"
                        "frame 0\n"
                        "block 0 0 1\n"
                        "button 0 0 0 0 1 0.7 0 0 0 0\n"
                        "pose 1 2 3 0 0 0 -1\n"  // the identity as the transform's conversion gives it
                        "vector 7 8 9\n"
                        "frame 0.125\n"
                        "block 0 0 0\n"
                        "pose 1 2 3 0 0 0 -1\n"
                        "vector 7 8 9\n"
                        "end\n")
        << both(read);
}

} // namespace
