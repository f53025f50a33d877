// State machines through the executable: the unit "soldier" of
// tests/data/soldier (its machine, set and modifiers beside the test
// character's files) spawns with its running machine, which a boot program
// plays, blocks, disables, reads and bends, and whose definition it reads
// through the classes "StateMachine" and "State".

#include "harness.h"
#include "soldiertree.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Instant answers are checked in init; those that need time run in update as phases: "walk" starts
// the state and notes the position, "walking" returns each frame until the base segment leaves it,
// "bend" forces and sets the modifiers, and the last branch reads the bones one frame later and
// quits. "start" holds a position first, then the spine's rotation. Measured checks print the
// verdict before the numbers, so the test can match "true" without fixing values that depend on
// frame length. Both argument orders of set_global_soft must agree: from 1 towards 3 by 0.25 is 1
// + 2 * 0.25 = 1.5.
const char *const PROGRAM = R"(
local soldier, crate, sm, machine, set, start
local phase, hand_seen = 'walk', false
local function v(x) return string.format('%.2f %.2f %.2f', x.x, x.y, x.z) end
local function near(a, b) return (a - b):length() < 0.5 end
local function names(states)
    local out = {}
    for i, s in ipairs(states) do out[i] = s:name() end
    return table.concat(out, ' ')
end
function init()
    World:load('data/levels/none.xml')
    soldier = World:spawn_unit('soldier', Vector3(0, 0, 0), Rotation())
    crate = World:spawn_unit('crate', Vector3(300, 0, 0), Rotation())
    set = AnimationManager:animation_set('soldier')
    sm = soldier:anim_state_machine()
    machine = sm:state_machine()
    show('instance', class_of(sm))
    show('machine class', class_of(machine))
    show('state class', class_of(machine:state('idle')))
    show('crate', crate:anim_state_machine())
    show('machine', machine:name(), sm:config() == machine)
    show('base', sm:segment_state('base'), '[' .. sm:segment_state('upper') .. ']')
    show('segments', table.concat(machine:segments(), ' '))
    show('segment ids', machine:segment_id('upper'), machine:segment_id('x'))
    show('fire targets', table.concat(machine:state('weapon/rifle/fire'):transition_names(), ' '))
    show('inherited targets', #machine:state('combat/move/run'):transition_names())
    local plain = machine:state('idle'):transition_redirects('walk')
    show('plain redirect', #plain, '[' .. tostring(plain[1]) .. ']')
    show('redirects', table.concat(machine:state('idle'):transition_redirects('move'), ' '))
    show('templates', names(machine:template_states()))
    show('animations', table.concat(machine:state('walk'):animations(), ' '),
         table.concat(machine:state('combat/hold'):animations(), ' '), #machine:template_states()[1]:animations())
    show('types', machine:state('idle'):type(), machine:state('combat/hold'):type(),
         machine:template_states()[1]:type())
    show('redirected', sm:play('move'), sm:play('idle'))
    show('blocked', '[' .. sm:play('salute') .. ']')
    sm:disable_blocking(true)
    show('unblocked', sm:play('salute'))
    sm:disable_blocking(false)
    sm:play('idle')
    sm:set_enabled(false)
    show('disabled', '[' .. sm:play('walk') .. ']', sm:enabled(), sm:segment_state('base'))
    sm:set_enabled(true)
    show('nope', sm:get_global('nope'), sm:get_global('nope'))
    sm:set_global_soft(0.25, 'pace', 3)
    local first = sm:get_global('pace')
    sm:set_global('pace', 1)
    sm:set_global_soft('pace', 3, 0.25)
    local last = sm:get_global('pace')
    sm:set_global('pace', 1)
    show('soft', first, last)
    for _, c in ipairs({{'combat/move/run', 'combat/move'}, {'combat/move/run', 'combat/moves'},
                        {'combat/move/run', 'combat/move/run/fast'}, {'combat/hold', 'combat'},
                        {'idle', 'combat'}}) do
        show('in group ' .. c[1] .. ' ' .. c[2], sm:state_in_group(c[1], c[2]))
    end
    local same = 0
    for _, s in ipairs(machine:states()) do
        if sm:index_to_state_name(sm:state_name_to_index(s:name())) == s:name() then same = same + 1 end
    end
    show('round trip', same == #machine:states(), #machine:states())
end
function update(dt)
    if phase == 'walk' then
        start = soldier:position()
        show('walk', sm:play('walk'))
        phase = 'walking'
    elseif phase == 'walking' then
        if sm:segment_state('base') == 'walk' then
            local t = sm:segment_real_time('base')
            if not hand_seen and t > 0 then -- the first frame into the walk, however long frames take
                hand_seen = true
                local hand = soldier:get_object('hand'):local_position()
                local at = set:animation_position('walk', 'hand', t)
                show('hand', near(hand, at), t > 0, t, v(hand), v(at))
                local so_far = set:animation_position('walk', 'hips', t) - set:animation_position('walk', 'hips', 0)
                show('walking', near(soldier:position() - start, so_far), v(soldier:position() - start), v(so_far))
            end
            return
        end
        local moved = soldier:position() - start
        local walked = set:animation_total_displacement('walk', 'hips')
        show('walked', sm:segment_state('base'), near(moved, walked), v(moved), v(walked))
        phase = 'bend'
    elseif phase == 'bend' then
        sm:force_modifier('lean')
        sm:force_modifier('grab')
        show('lean', table.concat(sm:enabled_modifiers(), ' '), sm:get_modifier('lean').type_name)
        start = soldier:get_object('spine'):local_rotation()
        sm:get_modifier('lean'):set_rotation(90)
        sm:get_modifier('grab'):link(soldier:get_object('hand'), crate:get_object('marker'))
        phase = 'bent'
    else
        show('spine turned', tostring(start) ~= tostring(soldier:get_object('spine'):local_rotation()),
             tostring(start), tostring(soldier:get_object('spine'):local_rotation()))
        local hand, handle = soldier:get_object('hand'):position(), crate:get_object('marker'):position()
        show('grabbed', near(hand, handle), v(hand), v(handle))
        show('machine name', sm:state_machine():name())
        Application:quit()
    end
end
)";

// One run carries the whole check: the boot program prints an answer per line through show(), and
// the test compares these with the expected list, then counts the log lines the program provokes
// on purpose. A new call in PROGRAM that logs under the machine's tag also changes the counts at
// the end.
TEST(StateMachines, ASoldierPlaysItsMachineAndScriptsReadItsDefinition)
{
    StartupTree server(vko_e2e::SOLDIER_CONTEXT);
    vko_e2e::add_soldier(server);
    // This unit names no state machine, which is what makes the program's "crate = nil" line come
    // out. It stands at x = 300, apart from the soldier, and serves as the thing to be grabbed.
    server.tree.write("data/units/crate.xml", R"(<unit model="crate.xml"/>)");
    // The "marker" object is the one the "grab" modifier links the soldier's hand to, and whose
    // position the last phase compares with the hand's. The file attribute is spelled with a
    // backslash, though the model is written below under a forward slash.
    server.tree.write("data/objects/crate.xml", R"(<dynamic_object><vesko file="models\crate.vesko"
        orientation_object="root"/><object name="root"/><object name="marker"/></dynamic_object>)");
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    // The order matters: show and class_of are Lua locals, visible only to the text after them, so
    // both helpers must come before PROGRAM. The last piece defines a function only where none
    // exists yet, so here it adds just render and leaves PROGRAM's init and update alone.
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    // The program quits only from its last phase, so a soldier that never leaves the walk never
    // gets to that quit. An assertion rather than an expectation, since the comparisons below mean
    // little after a failed run.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Entries ending in "true, " stop before the measured numbers. "redirected = walk, idle" shows
    // that play() answers the state really entered: "move" leads to "walk", as the "redirects"
    // line also says. A refused play() answers an empty string, seen as [] both for the blocked
    // "salute" and while the machine is disabled. Segment ids count from 0, so "upper" is 1, and
    // an unknown name gives -1. A group must be a leading part of the state's path: "combat/move"
    // holds "combat/move/run", "combat/moves" does not.
    vko_e2e::expect_in_order(run.out, {
        "instance = StateMachineInstance, userdata: 0xd7f5ee61, true, allow_modifier config disable_blocking "
        "disable_exit_keys enabled enabled_modifiers forbid_modifier force_modifier get_global get_modifier "
        "get_parameter get_speed index_to_state_name instant_blending is_playing play play_raw play_redirect reset "
        "root_blending segment_muted segment_real_time segment_relative_time segment_state segment_state_object "
        "set_animation_time_all_segments set_callback_object set_enabled set_global set_global_soft "
        "set_instant_blending set_modifier_blend set_parameter set_parameter_soft set_root_blending set_speed "
        "set_speed_soft state_in_group state_machine state_name_to_index stop_segment\n",
        "machine class = StateMachine, userdata: 0x18a9aa12, true, global_names name segment_id segments state "
        "states template_states\n",
        "state class = State, userdata: 0xb54552f1, true, animations modifiers name transition_names "
        "transition_redirects type\n",
        "crate = nil\n",
        "machine = soldier, true\n",
        "base = idle, []\n",
        "segments = base upper\n",
        "segment ids = 1, -1\n",
        "fire targets = weapon/rifle/reload\n",
        "inherited targets = 0\n",
        "plain redirect = 1, []\n",
        "redirects = walk\n",
        "templates = combat weapon/$w/fire weapon/$w/fire/burst weapon/$w/reload\n",
        "animations = walk, idle walk, 0\n",
        "types = loop, mixloop, template_state\n",
        "redirected = walk, idle\n",
        "blocked = []\n",
        "unblocked = salute\n",
        "disabled = [], false, idle\n",
        "nope = 0, 0\n",
        "soft = 1.5, 1.5\n",
        "in group combat/move/run combat/move = true\n",
        "in group combat/move/run combat/moves = false\n",
        "in group combat/move/run combat/move/run/fast = false\n",
        "in group combat/hold combat = true\n",
        "in group idle combat = false\n",
        "round trip = true, 11\n",
        "walk = walk\n",
        "hand = true, true, ",
        "walking = true, ",
        "walked = idle, true, ",
        "lean = lean grab, ShoulderModifierInstance\n",
        "spine turned = true, ",
        "grabbed = true, ",
        "machine name = soldier\n",
    });
    // Joined so that the counts below hold whichever stream a log line went to.
    const std::string both = run.out + run.err;
    // The program reads "nope" twice in one show() call: each read answers 0 and logs its own
    // line, so the warning is not limited to the first time.
    EXPECT_EQ(vko_e2e::count(both, "[StateMachine] No global named nope"), 2u) << both;
    EXPECT_EQ(vko_e2e::count(both, "[StateMachine] State machine soldier has no segment named x.\n"), 1u) << both;
    // Two lines for "nope" and one for segment "x" make 3. Any further message under this tag,
    // such as a complaint about the soldier's definition, raises the count and fails here.
    EXPECT_EQ(vko_e2e::count(both, "[StateMachine]"), 3u) << "nothing else logged: " << both;
    // A separate search is needed: the opening bracket keeps "[StateMachine]" from matching inside
    // this longer tag.
    EXPECT_EQ(both.find("[AnimationStateMachine]"), std::string::npos) << both;
}

// Twenty thousand exits of weight 1024 took half a gigabyte as a list of a
// name per unit of weight; as weighed records they are twenty thousand. A
// weight past the bound is refused at start-up with one line naming the
// file, the value and the bound, and the state leaves by its exits as ever.
TEST(StateMachines, HeavyExitsCostARecordEachAndAWeightBeyondItsBoundIsRefused)
{
    // Every exit leads to "rest", so the outcome is the same whichever one is picked. Each weight
    // sits exactly at the bound, not above it, and together they come to 20000 * 1024 =
    // 20,480,000.
    std::string exits;
    for (int i = 0; i < 20000; ++i)
        exits += "<exit name=\"rest\" weight=\"1024\"/>";
    StartupTree server(vko_e2e::SOLDIER_CONTEXT);
    vko_e2e::add_soldier(server);
    // "start" is an empty state of 0.05 seconds, so its exits come up soon after the spawn. The
    // one exit over the bound goes last, after the 20,000 accepted ones. "rest" loops and has no
    // exits, so the machine is still there whenever the program looks.
    server.tree.write("data/animation/machines/crowd.xml",
                      "<state_machines><state_machine name=\"crowd\" timebase=\"seconds\"><segment name=\"base\"/>"
                      "<default state=\"start\"/><state type=\"empty\" name=\"start\" length=\"0.05\">" +
                          exits +
                          "<exit name=\"rest\" weight=\"2000000000\"/></state>"
                          "<state type=\"emptyloop\" name=\"rest\" length=\"1\"/></state_machine></state_machines>");
    // The unit borrows the soldier's model, which is why the soldier's files are needed here too;
    // only the machine is its own.
    server.tree.write("data/units/crowd.xml", R"(<unit model="soldier.xml" state_machine="crowd"/>)");
    // The limit of 300 frames lets a machine stuck in "start" end the run by itself: the line then
    // reads "left by its exits = start" and the check below fails with that answer in its output.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + R"(
local sm, frame = nil, 0
function init()
    World:load('data/levels/none.xml')
    sm = World:spawn_unit('crowd', Vector3(0, 0, 0), Rotation()):anim_state_machine()
end
function update()
    frame = frame + 1
    if sm:segment_state('base') == 'rest' or frame == 300 then
        show('left by its exits', sm:segment_state('base'))
        Application:quit()
    end
end
)" + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("left by its exits = rest\n"), std::string::npos) << run.out << run.err;
    // The whole line is matched, with the path in backslashes although the file was written with
    // forward slashes. A count of one also catches a message repeated for the same exit.
    EXPECT_EQ(vko_e2e::count(run.err, "[State] weight of exit rest in state start 2000000000 in "
                                      "data\\animation\\machines\\crowd.xml is above its bound 1024; 1024 is used\n"),
              1u)
        << run.err;
}

// A march whose beat redirects name the requested state itself: waiting
// for the walk's step, the switch comes at the step; synchronised with the
// target, it comes at once.
const char *const MARCHER = R"(<state_machines>
    <state_machine name="marcher" timebase="seconds">
        <segment name="base"/>
        <default state="march"/>
        <state type="loop" name="march" segments="base">
            <anim name="walk"/>
            <to name="stride" beat="wait"><beat_redirect on="step" redirect="stride"/></to>
            <to name="trot" beat="sync"><beat_redirect on="step" redirect="trot"/></to>
        </state>
        <state type="loop" name="stride" segments="base"><anim name="walk"/><to name="march"/></state>
        <state type="loop" name="trot" segments="base"><anim name="walk"/><to name="march"/></state>
    </state_machine>
</state_machines>)";

// The forced step of 1/30 second lets time be counted in frames. Lua's % gives a result from 0 up
// to 1 even for a negative left side: at r = 0.2 the wait is 0.3 of the walk, at r = 0.7 it is
// (-0.2) % 1 = 0.8 of it, the step of the next round. The switch may be off by two frames, about
// 0.067 seconds. As the wait is always shorter than one walk, two walk lengths without a switch
// count as never, and the program quits with a line that says so.
const char *const REDIRECTS = R"(
local sm, frame, length, asked, wait, last = nil, 0, 0, nil, 0, 0
local DT = 1 / 30
function init()
    World:load('data/levels/none.xml')
    Application:set_forced_timestep(DT)
    sm = World:spawn_unit('marcher', Vector3(), Rotation()):anim_state_machine()
    length = AnimationManager:animation_set('soldier'):animation_total_duration('walk')
    show('start', sm:segment_state('base'))
end
function update()
    frame = frame + 1
    if frame == 3 then
        show('sync', sm:play('trot'), sm:segment_state('base'))
    elseif frame == 4 then
        show('back', sm:play('march'), sm:segment_state('base'))
    elseif frame == 6 then
        local r = sm:segment_relative_time('base')
        wait = ((0.5 - r) % 1) * length -- to the step, half-way through the walk
        show('wait', sm:play('stride'), sm:segment_state('base'))
        asked = frame
    elseif asked ~= nil then
        if sm:segment_state('base') == 'stride' then
            local waited = (frame - asked) * DT
            show('switched', math.abs(waited - wait) <= 2 * DT, string.format('%.3f %.3f', waited, wait))
            Application:quit()
        elseif frame > asked + math.ceil(2 * length / DT) then
            show('never switched', sm:segment_state('base'))
            Application:quit()
        end
    end
end
function render() end
)";

// Both kinds of beat are tried from "march" in one run: first the synchronised way to "trot", then
// back, then the waiting way to "stride".
TEST(StateMachines, ABeatRedirectNamingTheRequestedStateSwitchesAtTheBeat)
{
    StartupTree server(vko_e2e::SOLDIER_CONTEXT);
    vko_e2e::add_soldier(server);
    server.tree.write("data/animation/machines/marcher.xml", MARCHER);
    server.tree.write("data/units/marcher.xml", R"(<unit model="soldier.xml" state_machine="marcher"/>)");
    // Nothing is appended after REDIRECTS, as it defines init, update and render itself.
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + REDIRECTS);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // In the "wait" line play() already answers "stride" while the segment is still in "march":
    // the request is accepted, the switch is pending. In the "sync" line both are "trot" within
    // the same frame. The "switched" entry leaves out the two measured times.
    vko_e2e::expect_in_order(run.out, {
                                          "start = march\n",
                                          "sync = trot, trot\n",
                                          "back = march, march\n",
                                          "wait = stride, march\n",
                                          "switched = true, ",
                                      });
    // A redirect that names the requested state could be followed to itself over and over; this
    // message must not appear while the switches above still come out right.
    EXPECT_EQ(run.err.find("Play chain too deep"), std::string::npos) << run.err;
}

} // namespace
