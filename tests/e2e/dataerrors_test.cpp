// Data files that fail their checks, read on a script's behalf, through the
// executable: inside a coroutine each is a script error that resume answers
// with false and a message naming the file, nothing half-made stays behind,
// and the run goes on and ends with 0. Uncaught, it is a script error like
// any other, which the recovery wait follows.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/animationblobs.h"
#include "tests/support/effectindex.h"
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

std::string repeated(const std::string &text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

std::string half_of(const std::string &bytes) { return bytes.substr(0, bytes.size() / 2); }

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

// The files and the tree's effect index with a definition of each effect:
// a spawner's effect is loaded as its object file is read.
std::vector<std::pair<std::string, std::string>> with_effects(std::vector<std::pair<std::string, std::string>> files,
                                                              const std::vector<std::string> &effects)
{
    files.emplace_back("db/info.xml", vko::testing::TEXTURE_INDEX_INFO);
    files.emplace_back("compiled/win32/index.bdb", vko::testing::effect_index(effects));
    for (const std::string &effect : effects)
        files.emplace_back(vko::testing::effect_path(effect), "<effect/>");
    return files;
}

// A unit type, of slot 7 unless told, whose object file has the cube's
// model and then the elements.
std::vector<std::pair<std::string, std::string>> damaged_type(const std::string &type, const std::string &elements,
                                                              const std::string &unit_attributes = "",
                                                              const char *slot = "7")
{
    return {{"data/units/" + type + ".xml", "<unit model=\"units\\bad\\" + type + ".xml\" slot=\"" + slot + "\" " +
                                               unit_attributes + "/>"},
            {"data/objects/units/bad/" + type + ".xml",
             "<dynamic_object><vesko file=\"data\\models\\cube.vesko\" orientation_object=\"root\"/>" + elements +
                 "</dynamic_object>"}};
}

// A body of the crate's template over the cube, its box with the attributes.
std::string box_body(const std::string &body_attributes, const std::string &box_attributes)
{
    return "<body name=\"b\" template=\"crate\" " + body_attributes +
           "><object name=\"root\" collision_type=\"none\"/><object name=\"box\" " + box_attributes + "/></body>";
}

// The animations of units of the cube: definitions and machines in the
// files the sample's context names, and the blobs they play. Each machine's
// first state plays the animation of its name; "good" can play "damaged".
// The files also name the definitions that the rows of numbers beyond
// their bounds read on demand.
std::vector<std::pair<std::string, std::string>> animated_types()
{
    std::string damaged = vko::testing::blob_of_size(400);
    vko::testing::put_word(damaged, 0, 0x12345678); // the kind word of something else
    std::vector<std::pair<std::string, std::string>> files = {
        {"data/settings/animations.xml", R"(<anim_def>
            <animatable_set name="cube"><bone name="root" root="true" alignment="true"/></animatable_set>
            <animation_set name="cube" animatable_set="cube">
                <anim name="good" file="data/anims/good.blb"/><anim name="damaged" file="data/anims/damaged.blb"/>
                <anim name="missing" file="data/anims/missing.blb"/>
                <anim name="uncompiled" file="data/anims/uncompiled.vesko"/>
            </animation_set>
            <character name="reaching" file="data/animation/reaching.xml"/>
            <character name="ticking" file="data/animation/ticking.xml"/></anim_def>)"},
        {"data/settings/state_machines.xml", R"(<state_machines>
            <state_machine name="good"><segment name="base"/><default state="s"/>
                <state type="loop" name="s"><anim name="good"/></state>
                <state type="loop" name="bad"><anim name="damaged"/></state></state_machine>
            <state_machine name="damaged"><segment name="base"/><default state="s"/>
                <state type="loop" name="s"><anim name="damaged"/></state></state_machine>
            <state_machine name="missing"><segment name="base"/><default state="s"/>
                <state type="loop" name="s"><anim name="missing"/></state></state_machine>
            <state_machine name="uncompiled"><segment name="base"/><default state="s"/>
                <state type="loop" name="s"><anim name="uncompiled"/></state></state_machine>
            <character name="crowding" file="data/animation/crowding.xml"/>
            </state_machines>)"},
        {"data/anims/good.blb", vko::testing::stored_form(vko::testing::blob_of_size(400))},
        {"data/anims/damaged.blb", vko::testing::stored_form(damaged)},
    };
    for (const char *machine : {"good", "damaged", "missing", "uncompiled"}) {
        const std::string type = std::string("animated_") + machine;
        for (auto &file : damaged_type(type, R"(<object name="root"/><animation_set name="cube"/>)",
                                       std::string("state_machine=\"") + machine + "\"",
                                       type == "animated_good" ? "8" : "7"))
            files.push_back(std::move(file));
    }
    return files;
}

// What stayed of the failed spawns: the units of slot 7.
const char *const UNITS_LEFT = "#World:find_units_quick('all', 7)";

// What a failed World:load leaves: the crate spawned before it, still in
// the old level's physics, where a ray from above finds it.
const char *const LEVEL_STAYS =
    "crate:alive(), (World:raycast('ray', Vector3(0, 0, 1000), Vector3(0, 0, -1000)) or {}).unit == crate";

// A level description whose one load_scene element names the scene file.
std::string level_of(const std::string &scene_file)
{
    return "<world>\n    <load_scene file=\"" + scene_file +
           "\" world_min=\"-10000 -10000 -2000\" world_max=\"10000 10000 10000\"/>\n</world>\n";
}

const std::vector<DataCase> &cases()
{
    static const std::vector<DataCase> all = {
        // Levels, scenes and what the World loads.
        {"truncated level",
         {{"data/levels/truncated.xml", "<world>\n    <load_scene world_min=\"-10000 -10000 -2000\" world_m"}},
         "World:load('data/levels/truncated.xml')",
         "data/levels/truncated.xml",
         "Unexpected end of file",
         LEVEL_STAYS,
         "true, true"},
        {"binary level",
         {{"data/levels/binary.xml", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0", 20)}},
         "World:load('data/levels/binary.xml')",
         "data/levels/binary.xml",
         "Expected <",
         LEVEL_STAYS,
         "true, true"},
        {"level nested too deeply",
         {{"data/levels/deep.xml", "<world>" + repeated("<a>", 300) + repeated("</a>", 300) + "</world>"}},
         "World:load('data/levels/deep.xml')",
         "data/levels/deep.xml",
         "Elements nested too deeply",
         LEVEL_STAYS,
         "true, true"},
        {"damaged compiled level",
         {{"data/levels/compiled.xml", "<world><load_scene world_min=\"-10 -10 -10\" world_max=\"10 10 10\"/></world>"},
          // A string index beyond the compiled form's table of three.
          {"compiled/win32/data/levels/compiled.xmb",
           std::string("XML\x01\x03\0\0\0r\0a\0m\0\x01\0\0\0\x03\0\0\0", 22)}},
         "World:load('data/levels/compiled.xml')",
         "data/levels/compiled.xml",
         "String index 3 beyond the table of 3 strings",
         LEVEL_STAYS,
         "true, true"},
        {"level with a cut scene file",
         {{"data/levels/cut_scene.xml", level_of("data\\models\\cut.vesko")},
          {"data/models/cut.vesko", half_of(vko::testing::crate_file().bytes())}},
         "World:load('data/levels/cut_scene.xml')",
         "data/models/cut.vesko",
         "beyond limits",
         LEVEL_STAYS,
         "true, true"},
        {"level whose scene file is no model file",
         {{"data/levels/notes_scene.xml", level_of("data/models/notes.vesko")},
          {"data/models/notes.vesko", "These are notes, not a model.\n"}},
         "World:load('data/levels/notes_scene.xml')",
         "data/models/notes.vesko",
         "do not fit",
         LEVEL_STAYS,
         "true, true"},
        {"cut mass-unit file",
         {{"data/units/tree.xml", "<unit model=\"units\\sample\\crate.xml\"><mass/></unit>"},
          // A block of one record, then a name whose record count is cut off.
          {"data/levels/cut.mu", std::string("\0\xEF\xCD\xAB\x03\0\0\0tree\0\x01\0\0\0\x01\0\0\0", 21) +
                                     std::string(28, '\0') + std::string("tree\0\x01\0", 7)}},
         "MassUnitManager:load('data/levels/cut.mu')",
         "data/levels/cut.mu",
         "past end of archive",
         "#MassUnitManager:unit_positions('tree')",
         "0"},
        {"level description as mass units",
         {},
         "MassUnitManager:load('data/levels/sample.xml')",
         "data/levels/sample.xml",
         "past end of archive",
         "#MassUnitManager:unit_positions('tree')",
         "0"},
        {"save of a name outside save0.sav to save9.sav",
         {},
         "Save:save('bad.sav')",
         "bad.sav",
         "Saves must be named saveX.sav, with X between 0 and 9 inclusive. Wrong filename: bad.sav"},

        // Units, models, animations and bodies.
        {"damaged animation at spawn",
         animated_types(),
         "World:spawn_unit('animated_damaged', Vector3(0, 0, 100), Rotation())",
         "data/anims/damaged.blb",
         "Damaged animation blob data/anims/damaged.blb: not an animation blob",
         UNITS_LEFT, "0"},
        {"damaged animation played",
         {},
         "played = World:spawn_unit('animated_good', Vector3(300, 0, 100), Rotation()) "
         "played:anim_state_machine():play('bad')",
         "data/anims/damaged.blb",
         "Damaged animation blob data/anims/damaged.blb: not an animation blob",
         "'[' .. played:anim_state_machine():segment_state('base') .. ']'", "[]"},
        {"animation without a compiled form",
         {},
         "World:spawn_unit('animated_uncompiled', Vector3(0, 0, 100), Rotation())",
         "data/anims/uncompiled.vesko",
         "could not be read",
         UNITS_LEFT, "0"},
        {"missing animation file",
         {},
         "World:spawn_unit('animated_missing', Vector3(0, 0, 100), Rotation())",
         "data/anims/missing.blb",
         "could not be read",
         UNITS_LEFT, "0"},
        {"second vesko element",
         damaged_type("two_vesko", R"(<vesko file="data\models\cube.vesko" orientation_object="root"/>)"),
         "World:spawn_unit('two_vesko', Vector3(0, 0, 100), Rotation())",
         "data/objects/units/bad/two_vesko.xml",
         "Encountered vesko tag more than once",
         UNITS_LEFT, "0"},
        {"effect spawner without its object",
         with_effects(damaged_type("lost_spawner", R"(<object name="root"/><effect_spawner name="s")"
                                                   R"( object="nowhere" effect="dust"/>)"),
                      {"dust"}),
         "World:spawn_unit('lost_spawner', Vector3(0, 0, 100), Rotation())",
         "data/objects/units/bad/lost_spawner.xml",
         "Invalid object for effect spawner nowhere",
         UNITS_LEFT, "0"},
        {"unknown collision type",
         damaged_type("cube_shape", box_body("", R"(collision_type="cube")")),
         "World:spawn_unit('cube_shape', Vector3(0, 0, 100), Rotation())",
         "data/objects/units/bad/cube_shape.xml",
         R"(Unknown collision_type "cube" of object box)",
         UNITS_LEFT, "0"},
        {"damaged box shape",
         damaged_type("padded_box", box_body("", R"(collision_type="box" padding="nan")")),
         "World:spawn_unit('padded_box', Vector3(0, 0, 100), Rotation())",
         "data/objects/units/bad/padded_box.xml",
         "Could not create a valid shape from box in data/models/cube.vesko",
         UNITS_LEFT, "0"},
        {"infinite friction",
         damaged_type("slippery", box_body(R"(friction="inf")", R"(collision_type="box")")),
         "World:spawn_unit('slippery', Vector3(0, 0, 100), Rotation())",
         "data/objects/units/bad/slippery.xml",
         R"(friction="inf" of body b is not a finite number)",
         UNITS_LEFT, "0"},
        {"model name longer than a name",
         {{"data/units/long_model.xml", "<unit model=\"" + std::string(70000, 'm') + "\" slot=\"7\"/>"}},
         "World:spawn_unit('long_model', Vector3(0, 0, 100), Rotation())",
         "data/units/long_model.xml",
         "model attribute of 70000 bytes is longer than a name can be (65535)",
         UNITS_LEFT, "0"},

        // Numbers in data beyond their bounds.
        {"ik iterations",
         // Found through the entries animated_types() puts in the sample's definitions.
         {{"data/animation/reaching.xml",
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
         {{"data/animation/crowding.xml",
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
