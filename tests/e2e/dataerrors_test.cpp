// Data files that fail their checks, read on a script's behalf, through the
// executable: inside a coroutine each is a script error that resume answers
// with false and a message naming the file, nothing half-made stays behind,
// and the run goes on and ends with 0. Uncaught, it is a script error like
// any other, which the recovery wait follows.

#include "harness.h"
#include "startuptree.h"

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
        // Numbers in data beyond their bounds.
        {"ik iterations",
         // Both rows' definition files are found through these entries.
         {{"data/settings/animations.xml", "<anim_def><character name=\"reaching\" file=\"data/animation/reaching.xml\"/>"
                                           "<character name=\"ticking\" file=\"data/animation/ticking.xml\"/></anim_def>"},
          {"data/animation/reaching.xml",
           "<anim_def><animatable_set name=\"reaching\"><bone name=\"root\"/></animatable_set>"
           "<modifier animatable_set=\"reaching\" type=\"ik\" name=\"reach\" iterations=\"2000000000\">"
           "<target name=\"root\"/></modifier><animation_set name=\"reaching\" animatable_set=\"reaching\"/></anim_def>"}},
         "AnimationManager:animation_set('reaching')",
         "data/animation/reaching.xml",
         "iterations of reach 2000000000 in data/animation/reaching.xml is above its bound 256"},
        {"trigger interval",
         {{"data/animation/ticking.xml",
           "<anim_def><animatable_set name=\"ticking\"><bone name=\"root\"/></animatable_set>"
           "<animation_set name=\"ticking\" animatable_set=\"ticking\"><anim name=\"tick\" file=\"tick.blb\">"
           "<keys><key interval=\"0.000000001\"/></keys></anim></animation_set></anim_def>"}},
         "AnimationManager:animation_set('ticking')",
         "data/animation/ticking.xml",
         "trigger interval 1e-09 in data/animation/ticking.xml is below its bound 0.001"},
        {"exit weight",
         {{"data/settings/state_machines.xml",
           "<state_machines><character name=\"crowding\" file=\"data/animation/crowding.xml\"/></state_machines>"},
          {"data/animation/crowding.xml",
           "<state_machines><state_machine name=\"crowding\"><segment name=\"base\"/><default state=\"start\"/>"
           "<state type=\"empty\" name=\"start\"><exit name=\"rest\" weight=\"2000000000\"/></state>"
           "<state type=\"emptyloop\" name=\"rest\"/></state_machine></state_machines>"},
          // No object file: the spawn meets the machine whatever the World holds.
          {"data/units/crowding.xml", "<unit state_machine=\"crowding\"/>"}},
         "World:spawn_unit('crowding', Vector3(0, 0, 0), Rotation())",
         "data/animation/crowding.xml",
         "weight of exit rest in state start 2000000000 in data/animation/crowding.xml is above its bound 1024"},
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

} // namespace
