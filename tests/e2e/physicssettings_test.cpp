// The physics settings file the context names, and the slot masks scripts
// make, through the server.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::Launch;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;
using vko_e2e::count;

// Starts the server over a data tree holding a physics settings file, then searches the captured
// output for what the settings made it log, refuse or run. Each test builds a PhysicsTree, whose
// constructor writes the files, and then calls run_server. The start-up limits are a table of
// cases sharing one test body, where each case says if the boot script is to be reached. The slot
// mask test uses empty settings, since its subject is the script class.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// A data tree whose context names "data/settings/physics.xml".
struct PhysicsTree : StartupTree {
    // The script in main is joined straight to the quitting part in one file, so it has to end its
    // own last line. Left empty, the boot program just quits.
    PhysicsTree(const std::string &settings, const std::string &main = "")
        : StartupTree(R"(<context><physics settings="data\settings\physics.xml"/></context>)")
    {
        add_application_data();
        tree.write("data/settings/physics.xml", settings);
        tree.write(vko_e2e::BOOT_PROGRAM, main + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    }
    ServerRun run_server() const { return run(VKO_SERVER_BINARY, {"-q"}); }
};

// Numbers the copies from 0, so that each has its own name: a count of 2 with "<c name='c" and
// "'/>" gives c0 and c1. A count of 0 gives an empty text.
std::string repeated(int count, const std::string &before, const std::string &after)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += before + std::to_string(i) + after;
    return text;
}

TEST(PhysicsSettingsFile, LogsWhatItDoesNotKnowInFileOrderAndStarts)
{
    PhysicsTree server(R"(<physics_settings>
        <gravity/>
        <physics parameter="gravity" value="9.8"/>
        <body_templates>
            <template name="crate"/>
            <template name="crate" collision_group="40"/>
        </body_templates>
    </physics_settings>)",
                       "print('boot script reached')\n");
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const std::string all = run.out + run.err;
    // The second template causes the last two lines: its group 40 is above 31, and its name
    // repeats the first one's. The group is reported before the name.
    const char *const lines[] = {
        "[PhysicsSettings] Unknown tag gravity\n",
        "[PhysicsSettings] No such physics parameter gravity in file data/settings/physics.xml\n",
        "[BodyTemplate] Collision group cannot be greater than 31.\n",
        "[PhysicsSettings] Multiple body templates with the name crate\n",
    };
    // Each search starts where the previous line was found, so a line logged too early is not
    // found and the test fails. Starting at the match itself and not after it is enough, because
    // the four texts differ.
    size_t at = 0;
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        const size_t found = all.find(line, at);
        ASSERT_NE(found, std::string::npos) << both(run);
        at = found;
    }
    // Faults in the settings are logged but do not stop the start: the boot script still runs.
    EXPECT_NE(run.out.find("boot script reached"), std::string::npos) << both(run);
}

// One run each: a start-up that fails takes a few seconds in the crash handling.
struct LimitCase {
    // Also serves as the test's name in the suite, so it has to be unique and made of characters
    // GoogleTest accepts there.
    const char *name;
    std::string settings;
    bool starts;
    // Null where no message is looked for.
    const char *text;
};

class PhysicsSettingsLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PhysicsSettingsLimits, StartOrStopWithTheText)
{
    const LimitCase &c = GetParam();
    PhysicsTree server(c.settings, "print('boot script reached')\n");
    const ServerRun run = server.run_server();
    // Exit code and script marker are checked separately against the same flag. A server that ran
    // the script and then failed would miss one of the two, whichever way the case is set.
    EXPECT_EQ(run.exit_code == 0, c.starts) << both(run);
    EXPECT_EQ(run.out.find("boot script reached") != std::string::npos, c.starts) << both(run);
    if (c.text != nullptr) {
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << both(run);
    }
}

// With one of the 54 groups taken, 53 remain: 40 classes and 13 raycasts fit, 41 and 13 do not.
// The ray type cases meet their limit likewise: ray0 to ray29 start and ray30 is one too many,
// while the phantom repeated beside each name takes no place of its own.
const char *const TOO_MANY_GROUPS =
    "Too many mask groups. Reduce the number of collision classes or raycast_groups in physics settings.";

// The normal group is the first of the 54 groups from 10 to 63.
INSTANTIATE_TEST_SUITE_P(
    PhysicsSettingsFile, PhysicsSettingsLimits,
    ::testing::Values(
        LimitCase{"groups53",
                  "<s>" + repeated(40, "<collision_class name=\"c", "\"/>") +
                      repeated(13, "<accelerate_raycast ray_types=\"body t", "\"/>") + "</s>",
                  true, nullptr},
        LimitCase{"groups54",
                  "<s>" + repeated(41, "<collision_class name=\"c", "\"/>") +
                      repeated(13, "<accelerate_raycast slots=\"1\" ray_types=\"t", "\"/>") + "</s>",
                  false, TOO_MANY_GROUPS},
        LimitCase{"raytypes30",
                  "<s><body_templates>" + repeated(30, "<template name=\"t\" add_ray_type=\"phantom ray", "\"/>") +
                      "</body_templates></s>",
                  true, nullptr},
        LimitCase{"raytypes31",
                  "<s><body_templates>" + repeated(31, "<template name=\"t\" add_ray_type=\"ray", "\"/>") +
                      "</body_templates></s>",
                  false, "Too may ray types."},
        // A file that does not parse leaves the defaults.
        LimitCase{"broken", "<s><material name=\"oak\"", true, "ERR\t[XMLDocument]"}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

// Steps of a millionth of a second, a million of them a frame: the tweak is
// refused at start-up with one line naming the file, the value and the
// bound, and no frame runs more than the hundred steps of the bound.
TEST(PhysicsSettingsFile, AStepCountTweakBeyondItsBoundIsRefusedAndFramesKeepTheBound)
{
    // At the bound of 100 steps a frame simulates at most 100 * 0.000001 = 0.0001 seconds, so the
    // script's division gives 100. The largest value over 30 frames is kept, and printing it
    // without decimals hides the rounding of the division.
    PhysicsTree server(R"(<physics_settings>
        <tweak parameter="step_length" value="0.000001"/>
        <tweak parameter="max_substeps" value="1000000"/>
    </physics_settings>)",
                       R"(
local frame, most = 0, 0
function init() World:load('data/levels/sample.xml') end
function update()
    frame = frame + 1
    local steps = TimerManager:physics():delta_time() / 0.000001 -- the last frame's
    if steps > most then most = steps end
    if frame == 30 then
        print(string.format('most steps in a frame = %.0f', most))
        Application:quit()
    end
end
function render() end
)");
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Exactly one match is wanted: the refusal belongs to reading the file and must not return
    // with each frame.
    EXPECT_EQ(count(run.err, "[PhysicsSettings] tweak max_substeps 1000000 in data/settings/physics.xml is above "
                             "its bound 100; 100 is used\n"),
              1u)
        << both(run);
    EXPECT_NE(run.out.find("most steps in a frame = 100\n"), std::string::npos) << both(run);
}

// Each line prints "name = answer".
const char *const SLOT_MASKS = R"(
local function show(name, value) print(name .. ' = ' .. tostring(value)) end
-- a script error, which a coroutine catches (an engine error would not stop there)
local function fails(call) local ok, e = coroutine.resume(coroutine.create(call)); return not ok and e end
show('one five', SlotMask(1, 5))
show('none', SlotMask())
show('added', SlotMask(3) + {1, {2}, SlotMask(40)})
show('removed', SlotMask(3) - 3)
show('zero thirty-three', SlotMask(0, 33))
show('sixty-four fails', fails(function() return SlotMask(64) end))
show('minus one fails', fails(function() return SlotMask(-1) end))
show('nan fails', fails(function() return SlotMask(0/0) end))
show('type', SlotMask.type_name .. ' ' .. tostring(SlotMask.type_id) .. ' ' .. tostring(SlotMask.script_value))
)";

TEST(SlotMaskScripts, BootProgramMakesAndPrintsMasks)
{
    // The mask script does its work as it is loaded, outside init, so it needs neither a level nor
    // a frame.
    PhysicsTree server("<physics_settings/>", SLOT_MASKS);
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // Slots print in ascending order whatever order they were given in: 3 plus a list of 1, a
    // nested 2 and a mask of 40 gives 1 2 3 40. Slot 33 would be lost in a mask of 32 bits. The
    // failing values are 64, one past the last slot, then -1 and not-a-number, which stop at the
    // same check.
    const char *const lines[] = {
        "one five = [SlotMask 1 5]\n",   "none = [SlotMask ]\n",          "added = [SlotMask 1 2 3 40]\n",
        "removed = [SlotMask ]\n",       "zero thirty-three = [SlotMask 0 33]\n",
        "sixty-four fails = slotmask:29 bit < NUM_SLOTS \n",
        "minus one fails = slotmask:29 bit < NUM_SLOTS \n",
        "nan fails = slotmask:29 bit < NUM_SLOTS \n",
        "type = SlotMask userdata: 0x362752e8 true\n",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(run.out.find(line), std::string::npos) << both(run);
    }
}

} // namespace
