// The device-less input through the executable: the Input with its keyboard
// and mouse as a game's boot program meets them, their classes and
// methods, triggers that are kept but never fire, a name mapped past the
// buttons as the script's own error, and a second program that finds the
// real controllers without triggers.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A recording that presses "jump" at t = 0.1 and holds it: field by field
// as the recorder writes them (little-endian, no padding).
std::string jump_recording()
{
    std::string bytes;
    const auto raw = [&](const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); };
    const auto i32 = [&](int32_t v) { raw(&v, 4); };
    const auto f32 = [&](float v) { raw(&v, 4); };
    const auto u8 = [&](uint8_t v) { raw(&v, 1); };
    i32(1);
    raw("virtual", 8);
    const struct {
        float time, value;
        uint8_t down, pressed;
    } frames[] = {{0.0f, 0.0f, 0, 0}, {0.1f, 1.0f, 1, 1}, {0.2f, 1.0f, 1, 0}};
    for (const auto &f : frames) {
        f32(f.time);
        i32(-1);
        i32(0);
        f32(f.value), f32(0.0f), u8(1), f32(0.7f), u8(f.down), u8(0), u8(f.pressed), u8(0);
        i32(-1);
        for (float v : {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f})
            f32(v);
    }
    f32(-1.0f);
    return bytes;
}

const std::string RECORDER_BOOT = std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::MISSING_METHODS + R"(
local vc
function init()
    show('InputRecorder', InputRecorder.type_name, InputRecorder.type_id)
    vc = Input:create_virtual_controller('pad')
    show('pad', vc.type_name, vc:type(), vc:name(), vc.type_id, Input:controller_index(vc))
    vc:connect(Input:keyboard(), 'button', 'space', 'button', 'jump')
    show('jump', vc:num_buttons(), vc:button_index('jump'))
    vc:add_trigger('jump', function(...) show('jump fired', ...) end)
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
        InputRecorder:start_recording('rec.bin', nil, '', '', {vc})
    elseif frames == 2 then
        InputRecorder:stop_recording()
        InputRecorder:start_playback('data/jump.rec', nil, '', '', {vc})
    elseif frames == 40 then
        show('after playback', vc:button('jump'), vc:down('jump'))
        InputRecorder:start_playback('data/bad.rec', nil, '', '', {vc})
    elseif frames == 42 then
        other = Input:create_virtual_controller('other')
        Input:destroy_virtual_controller(vc)
        show('destroyed', Input:controller_index(vc), Input:controller_index(other))
        Application:quit()
    end
end
function render() end
)";

TEST(Input, AVirtualControllerPlaysARecordingThroughItsTriggers)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, RECORDER_BOOT);
    tree.tree.write("data/jump.rec", jump_recording());
    std::string bad = jump_recording();
    bad.resize(30);
    tree.tree.write("data/bad.rec", bad);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const char *const expected[] = {
        "InputRecorder = InputRecorder, userdata: 0xba5379a7\n",
        "pad = VirtualController, virtual, pad, userdata: 0xaea6f065, 2\n",
        "jump = 1, 0\n",
        "VirtualController lacks = 0, \n",
        "InputRecorder lacks = 0, \n",
        "no file = false, ",
        "could not open file nosuch.rec\n",
        "jump fired = 0, jump, 2, ",
        "after playback = 0, false\n",  // the connection from the keyboard feeds it again
        "destroyed = -1, 2\n",
    };
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        EXPECT_NE(run.out.find(line), std::string::npos) << both(run);
    }
    const std::string log = run.out + run.err;
    // The entry's pressed flag holds until the next entry: once or more, by the frame rate.
    EXPECT_GE(vko_e2e::count(log, "jump fired = "), 1u) << both(run);
    EXPECT_EQ(vko_e2e::count(log, "[InputRecorder] Could not create ../x.rec"), 1u) << both(run);
    EXPECT_EQ(vko_e2e::count(log, "[InputRecorder] Damaged input file data/bad.rec: it ends before its end marker"),
              1u)
        << both(run);
    EXPECT_EQ(vko_e2e::count(log, "[InputRecorder] Stopping playback"), 1u) << both(run);

    // The recording: the header, one full frame, one of terminators only, the end marker.
    std::string recorded;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(tree.user_data.path())) {
        if (entry.path().filename() == "rec.bin") {
            std::ifstream in(entry.path(), std::ios::binary);
            recorded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    const size_t header = 4 + 8, pose = 40, full = 4 + 4 + (4 + 17) + 4 + pose, empty = 4 + 4 + 4 + pose;
    ASSERT_EQ(recorded.size(), header + full + empty + 4) << both(run);
    const auto i32_at = [&](size_t at) {
        int32_t v = 0;
        std::memcpy(&v, recorded.data() + at, 4);
        return v;
    };
    const auto f32_at = [&](size_t at) {
        float v = 0;
        std::memcpy(&v, recorded.data() + at, 4);
        return v;
    };
    EXPECT_EQ(i32_at(0), 1);
    EXPECT_EQ(recorded.substr(4, 8), std::string("virtual", 8));
    EXPECT_EQ(f32_at(header), 0.0f);
    EXPECT_EQ(i32_at(header + 4), -1);  // no axes
    EXPECT_EQ(i32_at(header + 8), 0);   // button 0 ...
    EXPECT_EQ(f32_at(header + 12 + 9), 0.7f);  // ... with its threshold
    EXPECT_EQ(i32_at(header + 12 + 17), -1);
    EXPECT_EQ(f32_at(header + full - pose + 24), 1.0f);  // rotation w without a unit
    EXPECT_GE(f32_at(header + full), 0.0f);  // the second frame's time
    EXPECT_EQ(i32_at(header + full + 4), -1);
    EXPECT_EQ(i32_at(header + full + 8), -1);
    EXPECT_EQ(f32_at(header + full + empty), -1.0f);
}

} // namespace
