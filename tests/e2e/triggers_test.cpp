// Trigger keys and states made by scripts through the executable. A
// "trooper" (the soldier's model and set, a machine of its own with keys and
// an extension "steps") gets its callbacks after the frame's animation,
// never inside a play; its keys set globals, force a modifier, write an
// extension value, unblock a group until their state exits and draw the
// test key; a callback that deletes its unit ends the frame cleanly. The
// soldier plays "wave" as states made by play_raw.

#include "harness.h"
#include "soldiertree.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const char *const TROOPER_MACHINE = R"(<state_machines>
    <state_machine name="trooper" timebase="seconds">
        <segment name="base"/><segment name="upper"/>
        <global name="pace" value="1"/>
        <default state="idle"/>
        <state type="emptyloop" name="idle" length="10"/>
        <state type="emptyloop" name="march" length="2">
            <keys timebase="frames">
                <key at="15" callback="on_step" class_name="steps" param1="2.5" param2="abc"/>
                <key at="enter" name="marching" callback="on_enter" class_name="steps"/>
            </keys>
        </state>
        <state type="emptyloop" name="wave_up" segments="upper" length="1">
            <keys><key at="enter" name="waving" callback="on_wave" class_name="steps"/></keys>
        </state>
        <state type="emptyloop" name="brace" segments="upper" length="1">
            <keys>
                <key at="enter" set_global="pace" value="3"/>
                <key at="enter" set_global_soft="pace" value="5" rate="0.5"/>
                <key at="enter" force_modifier="lean"/>
                <key at="enter" set_extension="steps" extension_key="mood" extension_value="7.5"/>
                <key at="enter" test="true"/>
            </keys>
        </state>
        <state type="emptyloop" name="guard" segments="upper" length="1">
            <block_group name="drill"/>
            <keys><key at="enter" unblock_group="drill"/></keys>
        </state>
        <state type="emptyloop" name="rest" segments="upper" length="1"/>
        <state type="emptyloop" name="drill/step" length="1"/>
        <state type="emptyloop" name="doom" length="1">
            <keys>
                <key at="enter" callback="on_doom" class_name="steps"/>
                <key at="enter" test="true"/>
            </keys>
        </state>
    </state_machine>
</state_machines>)";

// A small sequencer: update runs one entry of phases a frame and moves on unless the entry returns
// false, so an entry without a return takes one frame and a waiting entry repeats. If on_step came
// in frame 20, the second entry would let go in frame 22. The flag playing is true only during a
// call of play, so a callback that prints it as false did not run inside one. last_time is read
// before the frame's animation, which lets on_step show that its key fired in the very frame that
// crossed 0.5 seconds.
const char *const PROGRAM = R"(
local trooper, doomed, soldier, sm, dsm, ssm, set, machine
local frame, phase, playing, step_frame, last_time = 0, 1, false, nil, 0
local elapsed, hold_until = 0, 0
local function play(m, name) playing = true local r = m:play(name) playing = false return r end
local function near(a, b) return (a - b):length() < 0.05 end
-- The wave turns the arm (the hand keeps its place on it).
local function arm() return soldier:get_object('arm'):local_rotation() end
local function wave_at(t) return set:animation_rotation('wave', 'arm', t) end
local function same(a, b) return near(a:y(), b:y()) and near(a:z(), b:z()) end

Steps = {}
function Steps:on_step(unit, a, b)
    show('step', unit == trooper, a, type(a), b, type(b), playing, last_time < 0.5,
         sm:segment_real_time('base') >= 0.5)
    step_frame = frame
    show('play from a callback', play(sm, 'wave_up'))
end
function Steps:on_enter(unit, name) show('enter', unit == trooper, name, playing) end
function Steps:on_wave(unit, name) show('wave entered', frame - step_frame, name) end
function Steps:on_doom(unit) World:delete_unit(unit) show('doom', 'deleted') end

local file_indices = {}
local wave_length
local phases = {
    function() show('march', play(sm, 'march')) end,
    function() return step_frame ~= nil and frame > step_frame + 1 end,
    function() play(sm, 'brace') end,
    function()
        show('pace', sm:get_global('pace'))
        show('modifiers', table.concat(sm:enabled_modifiers(), ' '))
        local steps = trooper:push_extension('steps')
        show('mood', type(steps.mood), steps.mood)
    end,
    function() show('guard', play(sm, 'guard'), '[' .. play(sm, 'drill/step') .. ']') end,
    function() show('unblocked', play(sm, 'drill/step')) end,
    function() play(sm, 'rest') end,
    function() show('guard again', play(sm, 'guard'), '[' .. play(sm, 'drill/step') .. ']') end,
    function() show('doom', play(dsm, 'doom')) end,
    function() show('doomed', doomed:alive()) end,
    -- states made by scripts, on the soldier
    function()
        for _, s in ipairs(machine:states()) do file_indices[s:name()] = ssm:state_name_to_index(s:name()) end
        wave_length = set:animation_total_duration('wave')
        show('raw', ssm:play_raw('wave'), '[' .. machine:state('wave'):type() .. ']')
        hold_until = elapsed + 1 -- past the blend from what played
    end,
    function() return elapsed >= hold_until end,
    function()
        show('held at the start', same(arm(), wave_at(0)), tostring(arm()), tostring(wave_at(0)))
        ssm:set_parameter('wave', 't', 0.5)
    end,
    function() end,
    function()
        local half = wave_at(wave_length / 2)
        show('at t', same(arm(), half), same(half, wave_at(0)), tostring(arm()), tostring(half))
        show('loop', ssm:play_raw('wave', {type = 'loop'}))
    end,
    function() return ssm:segment_real_time('base') > wave_length * 1.5 end,
    function()
        show('looping', ssm:segment_state('base'), ssm:segment_relative_time('base') < 0.9)
        show('LOOP', ssm:play_raw('wave', {type = 'LOOP'}))
        hold_until = elapsed + 1
    end,
    function() return elapsed >= hold_until end,
    function()
        show('LOOP held', same(arm(), wave_at(0)), tostring(arm()), tostring(wave_at(0)))
        local waves, kept = 0, true
        for _, s in ipairs(machine:states()) do
            if s:name() == 'wave' then waves = waves + 1 end
            if file_indices[s:name()] ~= nil and file_indices[s:name()] ~= ssm:state_name_to_index(s:name()) then
                kept = false
            end
        end
        show('states', waves, kept, ssm:index_to_state_name(ssm:state_name_to_index('wave')))
        ssm:set_enabled(false)
        show('disabled', '[' .. ssm:play_raw('wave') .. ']')
        Application:quit()
    end,
}

function init()
    World:load('data/levels/none.xml')
    trooper = World:spawn_unit('trooper', Vector3(0, 0, 0), Rotation())
    doomed = World:spawn_unit('trooper', Vector3(300, 0, 0), Rotation())
    soldier = World:spawn_unit('soldier', Vector3(0, 300, 0), Rotation())
    sm, dsm, ssm = trooper:anim_state_machine(), doomed:anim_state_machine(), soldier:anim_state_machine()
    set = AnimationManager:animation_set('soldier')
    machine = ssm:state_machine()
end
function update(dt)
    frame = frame + 1
    elapsed = elapsed + dt
    last_time = sm:segment_real_time('base')
    local done = phases[phase]()
    if done ~= false then phase = phase + 1 end
end
)";

// The soldier's tree with a machine of the name in its machines folder, a
// unit type of that name playing it with the extension "steps", and the
// program.
ServerRun run_machine(const std::string &name, const char *machine, const char *program)
{
    // The name has to agree in four places: the machine's file, the name inside its text, the unit
    // type's file and the unit's state_machine attribute. The scripts also spawn the unit by it.
    StartupTree server(vko_e2e::SOLDIER_CONTEXT);
    // Must come before the run because the new unit type borrows the soldier's model, and the
    // trooper program also spawns a soldier.
    vko_e2e::add_soldier(server);
    server.tree.write("data/animation/machines/" + name + ".xml", machine);
    // The extension's name steps is what the keys give as class_name, and its class Steps is the
    // global Lua table that the program has to define with the callback methods.
    server.tree.write("data/units/" + name + ".xml", "<unit model=\"soldier.xml\" state_machine=\"" + name +
                                                         "\"><extension name=\"steps\" class=\"Steps\"/></unit>");
    // The program uses show without defining it, so the helper text goes in front.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + program +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    return server.run(VKO_SERVER_BINARY, {});
}

// Follows one trooper through its keys, a second one through its own deletion and the soldier
// through states made by play_raw. The units stand 300 apart and have separate machines, so what
// one plays does not disturb another.
TEST(Triggers, KeysActForTheUnitAfterItsFrameAndScriptsMakeStates)
{
    const ServerRun run = run_machine("trooper", TROOPER_MACHINE, PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The wave entered line shows 1 because a state played from a callback fires its enter key a
    // frame later. Guard's unblock key likewise acts after the frame, so drill/step is refused in
    // the frame guard starts and accepted in the next; leaving guard through rest restores the
    // block. The false in the at t line proves that the pose at half the wave differs from its
    // start. The type is case-sensitive: loop repeats, while LOOP holds the first pose. Three
    // play_raw calls for wave leave one state and keep the indices of the machine's own states.
    vko_e2e::expect_in_order(run.out, {
        "march = march\n",
        "enter = true, marching, false\n",
        "step = true, 2.5, number, abc, string, false, true, true\n",
        "play from a callback = wave_up\n",
        "wave entered = 1, waving\n",
        "pace = 4\n",
        "modifiers = lean\n",
        "mood = number, 7.5\n",
        "guard = guard, []\n",
        "unblocked = drill/step\n",
        "guard again = guard, []\n",
        "doom = doom\n",
        "doom = deleted\n",
        "doomed = false\n",
        "raw = wave, []\n",
        "held at the start = true, ",
        "at t = true, false, ",
        "loop = wave\n",
        "looping = wave, true\n",
        "LOOP = wave\n",
        "LOOP held = true, ",
        "states = 1, true, wave\n",
        "disabled = []\n",
    });
    // Logs may come through either stream, so the counts below search both.
    const std::string both = run.out + run.err;
    // The list above would still match if the key fired twice, so the number of firings is checked
    // separately.
    EXPECT_EQ(vko_e2e::count(both, "step = "), 1u) << both;
    EXPECT_EQ(vko_e2e::count(both, "[Trigger] Test key.\n"), 1u) << "the doomed unit's key is dropped: " << both;
    // Refused plays are part of the program, blocked by guard or made on a disabled machine. They
    // answer with an empty name and must not log a line under either of these tags.
    EXPECT_EQ(both.find("[StateMachine]"), std::string::npos) << both;
    EXPECT_EQ(both.find("[AnimationStateMachine]"), std::string::npos) << both;
}

// A key every nanosecond would fire thirty million times in the first
// frame: the start-up refuses the interval with one line naming the file,
// the value and the bound, and a frame fires the bound's thousand a second.
const char *const TICKER_MACHINE = R"(<state_machines>
    <state_machine name="ticker" timebase="seconds">
        <segment name="base"/>
        <default state="tick"/>
        <state type="emptyloop" name="tick" length="10">
            <keys><key interval="0.000000001" callback="on_tick" class_name="steps"/></keys>
        </state>
    </state_machine>
</state_machines>)";

// Callbacks come after the update of their frame, so the ticks seen here belong to the previous
// frame and are measured against last_dt. At a thousand a second, a frame of 0.033 seconds may
// give 33 ticks, and the margin of 2 allows up to 35. The first two frames are left out of the
// limit. The check that most is above 0 keeps the test from passing when no tick came.
const char *const TICKING = R"(
local frame, ticks, most, within, last_dt = 0, 0, 0, true, 0
Steps = {}
function Steps:on_tick() ticks = ticks + 1 end
function init()
    World:load('data/levels/none.xml')
    World:spawn_unit('ticker', Vector3(0, 0, 0), Rotation())
end
function update(t, dt)
    frame = frame + 1
    if ticks > most then most = ticks end
    if frame > 2 and ticks > 1000 * last_dt + 2 then within = false end -- the ticks of the last frame's play
    ticks, last_dt = 0, dt
    if frame == 20 then
        show('ticks', most > 0, within, most)
        Application:quit()
    end
end
)";

// Shows that a too small interval is no start-up failure: the server runs on with the bound in its
// place and exits normally.
TEST(Triggers, AnIntervalBelowItsBoundIsRefusedAtStartUpAndFramesFireTheBound)
{
    const ServerRun run = run_machine("ticker", TICKER_MACHINE, TICKING);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The largest count of a frame follows in the same line and is left open, since it depends on
    // how long the frames took.
    EXPECT_NE(run.out.find("ticks = true, true, "), std::string::npos) << run.out << run.err;
    // The message is expected once, although the key fires over twenty frames and the unit is
    // spawned after start-up. The path appears with backslashes even though the tree is written
    // with forward slashes, and 0.000000001 is printed in its short form 1e-09.
    EXPECT_EQ(vko_e2e::count(run.err, "[Animation] trigger interval 1e-09 in data\\animation\\machines\\ticker.xml "
                                      "is below its bound 0.001; 0.001 is used\n"),
              1u)
        << run.err;
}

} // namespace
