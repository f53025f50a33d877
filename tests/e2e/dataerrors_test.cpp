// Data files that fail their checks, read on a script's behalf, through the
// executable: inside a coroutine each is a script error that resume answers
// with false and a message naming the file, nothing half-made stays behind,
// and the run goes on and ends with 0. Uncaught, it is a script error like
// any other, which the recovery wait follows.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using vko_e2e::Launch;
using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

struct DataCase {
    const char *name;
    // Files planted in the sample tree: path below the tree, bytes.
    std::vector<std::pair<std::string, std::string>> files;
    const char *call;   // run in a coroutine of its own
    const char *file;   // the file the message names
    const char *error;  // a part of the message
    // An expression shown after the call, and what it must show: what the
    // failed call left (or did not leave) behind.
    const char *after = nullptr;
    const char *left = nullptr;
};

const std::vector<DataCase> &cases()
{
    static const std::vector<DataCase> all = {
        // Levels, scenes and what the World loads.
        {"truncated level",
         {{"data/levels/truncated.xml", "<world>\n    <load_scene world_min=\"-10000 -10000 -2000\" world_m"}},
         "World:load('data/levels/truncated.xml')",
         "data/levels/truncated.xml",
         "Unexpected end of file"},
    };
    return all;
}

// The sample level and a crate first, then every case in a coroutine of its
// own; a frame later the program quits.
std::string program()
{
    std::string text = std::string(vko_e2e::SHOW_ANSWERS) +
                       "function init()\n"
                       "    World:load('data/levels/sample.xml')\n"
                       "    crate = World:spawn_unit('crate', Vector3(0, 0, 100), Rotation())\n";
    for (const DataCase &c : cases()) {
        text += std::string("    show('") + c.name + "', coroutine.resume(coroutine.create(function() " + c.call +
                " end)))\n";
        if (c.after)
            text += std::string("    show('") + c.name + " after', " + c.after + ")\n";
    }
    text += "    show('still running', true)\n"
            "end\n"
            "function update() Application:quit() end\n";
    return text + vko_e2e::QUIT_AFTER_FIRST_FRAME;
}

// The line that show() printed for the name.
std::string shown(const std::string &out, const std::string &name)
{
    const size_t at = out.find(name + " = ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

// The sample tree with every case's files.
void plant_cases(const StartupTree &tree)
{
    tree.add_sample();
    for (const DataCase &c : cases())
        for (const auto &[path, bytes] : c.files)
            tree.tree.write(path, bytes);
}

TEST(DataErrors, EveryDamagedFileFailsItsCallAndTheRunGoesOn)
{
    StartupTree tree(nullptr);
    plant_cases(tree);
    tree.tree.write(vko_e2e::BOOT_PROGRAM, program());
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    for (const DataCase &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string line = shown(run.out, c.name);
        EXPECT_EQ(line.rfind(std::string(c.name) + " = false, ", 0), 0u) << both(run);
        EXPECT_NE(line.find(c.file), std::string::npos) << line;
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
        if (c.after) {
            EXPECT_EQ(shown(run.out, std::string(c.name) + " after"), std::string(c.name) + " after = " + c.left);
        }
    }
    EXPECT_NE(run.out.find("still running = true\n"), std::string::npos) << both(run);
}

TEST(DataErrors, AnUncaughtDataErrorIsFollowedByTheRecoveryWait)
{
    const uint16_t port = vko_e2e::free_port();
    StartupTree tree(nullptr);
    plant_cases(tree);
    tree.tree.write("context-standalone.xml",
                    "<context><script fix_and_continue=\"true\"/></context>");
    tree.tree.write("veskox.cfg", tree.tree.read("veskox.cfg") + "\nconsole_server_port = " + std::to_string(port) +
                                      "\n");
    const DataCase &first = cases().front();
    tree.tree.write(vko_e2e::BOOT_PROGRAM, std::string("local n, failed = 0, false\n"
                                                       "function update()\n"
                                                       "    n = n + 1\n"
                                                       "    if n == 2 and not failed then\n"
                                                       "        failed = true\n        ") +
                                               first.call +
                                               "\n    end\n"
                                               "    if n == 4 then print('resumed') Application:quit() end\n"
                                               "end\n"
                                               "function init() World:load('data/levels/sample.xml') end\n"
                                               "function render() end\n");
    RunningServer server(tree.launch(VKO_SERVER_BINARY, {}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server.wait_for_output("resumed", 0.2)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.out() << server.err();
        if (server.err().find("Fix the bug") != std::string::npos)
            vko_e2e::send_console_command(port, "continue");
    }
    const ServerRun run = server.finish();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.err.find(first.file), std::string::npos) << both(run);
    EXPECT_NE(run.err.find("Fix the bug, reload the scripts and 'continue'.\n"), std::string::npos) << both(run);
}

// What the server says of data it reads in its own way (skipping a part,
// refusing a file, falling back to a default): every such line names the
// file, with '/' between its folders, and the value it finds wrong.
struct MessageCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files; // planted in the sample tree
    const char *call;   // run by the boot program, or null: the start-up reads the file
    const char *file;   // as the line shows it
    const char *value;  // as the line shows it
    const char *line;   // the line's beginning, up to the file
};

// A model for the vehicle, and the unit and object files that use it.
std::string rig_model()
{
    vko::testing::ModelFile file("m");
    const uint32_t root = file.node("root");
    file.mesh(vko::testing::box_mesh("hull", {-100, -200, -25}, {100, 200, 25}, root));
    return file.bytes();
}

const char *const RIG = R"(<dynamic_object>
    <vesko file="data\models\rig.vesko" orientation_object="root"/>
    <object name="root"/>
    <body name="hull" template="crate"><object name="hull" collision_type="box"/></body>
    <vehicle><chassis body="hull" mass="50"/><engine torque="nan"/><wheels><wheel/></wheels></vehicle>
</dynamic_object>)";

const std::vector<MessageCase> &message_cases()
{
    static const std::vector<MessageCase> all = {
        {"an unknown timebase of a state machine",
         {{"data/settings/state_machines.xml",
           R"(<state_machines><state_machine name="odd" timebase="minutes"><default state="s"/>
                <state type="twirl" name="t"/>
                <state type="once" name="s"><keys timebase="ticks"/></state>
              </state_machine></state_machines>)"}},
         nullptr, "data/settings/state_machines.xml", "\"minutes\"",
         "WRN\t[StateMachine] Unknown timebase \"minutes\" of state machine odd in "},
        {"an unknown state type", {}, nullptr, "data/settings/state_machines.xml", "\"twirl\"",
         "WRN\t[StateMachine] Unknown state type \"twirl\" of state t in "},
        {"an unknown timebase of keys", {}, nullptr, "data/settings/state_machines.xml", "\"ticks\"",
         "WRN\t[State] Unknown timebase \"ticks\" of the keys of state s in "},
        {"a unit slot that is no number", {{"data/units/odd.xml", R"(<unit slot="nan"/>)"}}, nullptr,
         "data/units/odd.xml", "\"nan\"", "ERR\t[UnitDatabase] Skipped "},
        {"a force field radius that is no finite number",
         {{"data/effects/p_odd.xml",
           R"(<effects><effect name="odd"><force_field start_radius="inf"/></effect></effects>)"}},
         nullptr, "data/effects/p_odd.xml", "\"inf\"", "ERR\t[PhysicEffectManager] Skipped effect in "},
        {"a vehicle torque that is no finite number",
         {{"data/models/rig.vesko", rig_model()},
          {"data/units/rig.xml", R"(<unit model="units\test\rig.xml"/>)"},
          {"data/objects/units/test/rig.xml", RIG}},
         "World:spawn_unit('rig', Vector3(0, 0, 200), Rotation())", "units/test/rig.xml", "nan",
         "ERR\t[SceneModelLoader] No vehicle for "},
        {"a material file of another root",
         {{"data/levels/odd.xml", R"(<world><load_scene materials="data/materials/odd.xml"/></world>)"},
          {"data/materials/odd.xml", R"(<material name="m"/>)"}},
         "World:load('data/levels/odd.xml')", "data/materials/odd.xml", "<material>",
         "ERR\t[MaterialManager] Unknown material file: "},
        {"a font with two faces",
         {{"data/fonts/vesko.fnt", R"(<font><info face="a"/><info face="b"/></font>)"}}, nullptr,
         "data/fonts/vesko.fnt", "\"b\"", "ERR\tcollections/inplace:190 _s == 0 [AngelCodeFont] Font file "},
    };
    return all;
}

TEST(DataErrors, MessagesAboutDataNameTheirFileAndValue)
{
    StartupTree tree(nullptr);
    tree.add_sample();
    std::string program = std::string(vko_e2e::SHOW_ANSWERS) + "function init()\n"
                                                               "    World:load('data/levels/sample.xml')\n";
    for (const MessageCase &c : message_cases()) {
        for (const auto &[path, bytes] : c.files)
            tree.tree.write(path, bytes);
        if (c.call)
            program += std::string("    ") + c.call + "\n";
    }
    tree.tree.write(vko_e2e::BOOT_PROGRAM, program + "end\n"
                                                     "function update() Application:quit() end\n" +
                                               vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const std::string all = run.out + run.err;
    for (const MessageCase &c : message_cases()) {
        SCOPED_TRACE(c.name);
        const size_t at = all.find(c.line);
        ASSERT_NE(at, std::string::npos) << both(run);
        size_t end = all.find('\n', at);
        // The line of this case: the first one of its beginning that names the file.
        std::string line = all.substr(at, end - at);
        for (size_t next = at; line.find(c.file) == std::string::npos && next != std::string::npos;) {
            next = all.find(c.line, next + 1);
            if (next != std::string::npos)
                line = all.substr(next, all.find('\n', next) - next);
        }
        EXPECT_NE(line.find(c.file), std::string::npos) << line;
        EXPECT_NE(line.find(c.value), std::string::npos) << line;
        EXPECT_EQ(line.find('\\'), std::string::npos) << line;
    }
}

} // namespace
