// The Application's start-up on data trees: the version line, the resource
// databases with downloadable content, the render settings, the empty sound
// world and the version-control front as the boot script sees them.

#include "harness.h"
#include "startuptree.h"

#include "openal/oggfileinfo.h"
#include "tests/support/databasetesting.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/tempdir.h"
#include "veskox/collections/inplaceblob.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/script/scriptloader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using vko::DatabaseEntry;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// The same text serves as the tree's db/info.xml and as the declarations behind every index built
// by compiled_index, so the index and the server agree on the properties and their order.
const char *const INFO = "<database name=\"main\"><declare_property name=\"platform\" values=\"win32\"/>"
                         "<declare_property name=\"localization\" values=\"english\"/>"
                         "<resolution_order property0=\"platform\" property1=\"localization\"/></database>";

// A single world with a layer setup is enough for a start-up to succeed; the scene cases further
// down replace this text.
const char *const SCENES = "<scenes><world layer_setup=\"world\"/></scenes>";

// Used as the failure message throughout, so that a failing check shows both streams of the
// server.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// Each line somewhere in the run's standard output.
void expect_lines(const ServerRun &run, std::initializer_list<const char *> lines)
{
    // Order is not checked here, and a text may match in the middle of a line. Where order
    // matters, the caller puts several lines into one text or searches step by step.
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_NE(run.out.find(line), std::string::npos) << both(run);
    }
}

// A compiled index holding unit entries of those names, each with the
// extension that tells where it came from.
std::string compiled_index(const std::vector<std::string> &names, const char *origin)
{
    // Declared first, so it is destroyed last: the directory outlives the file system and the
    // database that refer to it.
    vko::testing::TempDir scratch;
    vko::DiskFileSystem files(scratch.path());
    vko::Database database(false, &files, "db");
    // The properties are declared before any entry is added, from the same text the server will
    // read.
    vko::testing::read_info_text(database, INFO);
    // The origin goes into the entry's extension, which a boot script can read back with
    // Database:lookup to learn which index an entry came from.
    for (const std::string &name : names)
        database.add_entry(vko::testing::letter_entry("unit", name.c_str(), {}, origin), false, true);
    vko::Archive out = vko::testing::writable_archive();
    database.save_binary(out);
    return vko::testing::archive_bytes(out);
}

// A data tree the Application starts on, with a boot script.
struct ServerTree : StartupTree {
    // Writes a full set of files that starts cleanly; tests then remove or overwrite single files
    // before run_server(), so a failure can be traced to that one change.
    explicit ServerTree(const std::string &boot_script)
    {
        tree.write("db/info.xml", INFO);
        tree.write("compiled/win32/index.bdb", compiled_index({"base"}, "main"));
        tree.write("data/settings/scenes.xml", SCENES);
        // The sound table of no waves: the header alone.
        vko::InplaceBuffer no_waves(openal::OggFileInfo::TYPE_TAG, 0, 16);
        // The length is passed explicitly because the header is binary and may hold zero bytes, at
        // which a plain C string would stop.
        tree.write("compiled/win32/db/ogg_info.blb", std::string(no_waves.begin(), 16));
        // The quitting code follows the test's script, so prints at the top level of the script
        // come out before the first frame ends the run.
        tree.write(vko_e2e::BOOT_PROGRAM, boot_script + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    }

    // The limit can be raised per call; the 60 seconds are only the default.
    ServerRun run_server(int timeout_seconds = 60) const { return run(VKO_SERVER_BINARY, {}, {}, timeout_seconds); }
};

TEST(ApplicationStartup, PrintsTheVersionLineLoadsAndReachesTheBootScript)
{
    // Prints at load time, in init and in destroy mark three separate moments, which the ordered
    // search below places around the start message of exec_program.
    ServerTree server("print('boot script reached')\n"
                      "function init() print('init ran') end\n"
                      "function destroy() print('destroy ran') end\n");
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // The version line is split in two so that the version number between the parts is not fixed
    // by the test.
    const char *expected[] = {
        "[Application] Application version ",
        " (data version 0)(appid 0 (userid )\n",
        "Loading...\n",
        "...done.\n\n",
        "Starting script: main\n",
        "boot script reached\n",
        "init ran\n",
        "[Application:exec_program] Program main started and running\n",
        "destroy ran\n",
    };
    // Each search starts where the previous text was found, not behind it, so texts may overlap
    // but may not come in the wrong order.
    size_t at = 0;
    for (const char *text : expected) {
        SCOPED_TRACE(text);
        const size_t found = run.out.find(text, at);
        // This has to stop the test: going on would store npos as the next starting point and make
        // every later search fail as well.
        ASSERT_NE(found, std::string::npos) << both(run);
        at = found;
    }
}

// The boot program runs from its compiled file, which holds a compiled chunk
// or, as the loader takes both, source text; its source beside it is not
// looked at.
TEST(ApplicationStartup, TheBootProgramRunsFromItsCompiledFile)
{
    const std::string program =
        "function init() print('compiled file ran') end\n" + std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME);
    vko::Archive source = vko::testing::file_archive(program, "main.lua");
    vko::Archive chunk = vko::testing::writable_archive();
    // The same program goes through the compiler into a second archive, so both cases below must
    // behave alike and differ only in form.
    vko::compile_script("@data/main.lua", source, chunk, false, false);
    const struct {
        const char *form;
        std::string bytes;
    } cases[] = {
        {"source text", program},
        {"compiled chunk", vko::testing::archive_bytes(chunk)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        // The empty script is a placeholder; the next write replaces the boot program with the
        // bytes of the case.
        ServerTree server("");
        server.tree.write(vko_e2e::BOOT_PROGRAM, c.bytes);
        // A source that prints something else stands beside the compiled file, so the output
        // reveals which of the two was run.
        server.tree.write("data/main.lua", "function init() print('source ran') end\n" +
                                               std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
        const ServerRun run = server.run_server();
        ASSERT_EQ(run.exit_code, 0) << both(run);
        expect_lines(run, {"compiled file ran\n", "Program main started and running\n"});
        EXPECT_EQ(run.out.find("source ran"), std::string::npos) << both(run);
    }
}

TEST(ApplicationStartup, MissingDatabaseFilesEndTheStartUp)
{
    struct Case {
        const char *removed;
        std::string text;
    } cases[] = {
        {"db/info.xml", "Unable to open info.xml for project db"},
        {"compiled/win32/index.bdb", "Cannot open compiled/win32/index.bdb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.removed);
        ServerTree server("print('boot script reached')\n");
        // The names are appended without a separator, so this relies on path() ending in one.
        std::remove((server.tree.path() + c.removed).c_str());
        const ServerRun run = server.run_server();
        EXPECT_NE(run.exit_code, 0) << both(run);
        // Either stream may carry the message; what matters is that it names the missing file and,
        // by the next check, that the script never started.
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << both(run);
        EXPECT_EQ(run.out.find("boot script reached"), std::string::npos) << both(run);
    }
}

// What is wrong with a database file ends the start-up with the file's name,
// written with '/'.
TEST(ApplicationStartup, DamagedDatabaseFilesAreNamedInTheirErrors)
{
    const std::string index = compiled_index({"base"}, "main");
    // The XML is broken once in its syntax and once in its meaning. The index is cut to 6 bytes,
    // shortened by 3, given the first four bytes ff ff ff 7f, and overwritten in its last 8 bytes.
    // That last case keeps the length unchanged, so the size alone cannot give it away, and its
    // expected text ends at the colon, leaving the reason open.
    struct Case {
        const char *file;
        std::string bytes;
        const char *text;
    } cases[] = {
        {"db/info.xml", "<database name=\"main\"><declare_property", " in db/info.xml"},
        {"db/info.xml", "<database><resolution_order property0=\"none\"/></database>",
         "Undeclared property none referenced in resolution order in db/info.xml"},
        {"compiled/win32/index.bdb", index.substr(0, 6),
         "Corrupt database index compiled/win32/index.bdb: the file ends early"},
        {"compiled/win32/index.bdb", index.substr(0, index.size() - 3),
         "Corrupt database index compiled/win32/index.bdb: 1 records in 18 bytes"},
        {"compiled/win32/index.bdb", std::string("\xff\xff\xff\x7f", 4) + index.substr(4),
         "Corrupt database index compiled/win32/index.bdb: the file ends early"},
        {"compiled/win32/index.bdb", index.substr(0, index.size() - 8) + std::string(8, '\xee'),
         "Corrupt database index compiled/win32/index.bdb: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        ServerTree server("print('boot script reached')\n");
        // Replaces the good file the constructor wrote; the other files stay intact, so the error
        // can only concern this one.
        server.tree.write(c.file, c.bytes);
        const ServerRun run = server.run_server();
        EXPECT_NE(run.exit_code, 0) << both(run);
        EXPECT_NE(run.err.find(c.text), std::string::npos) << both(run);
        // The message must be the one naming the database file, not an error worded by the Archive
        // class.
        EXPECT_EQ(run.err.find("Archive::"), std::string::npos) << both(run);
        EXPECT_EQ(run.out.find("boot script reached"), std::string::npos) << both(run);
    }
}

TEST(ApplicationStartup, DownloadableContentMergesAfterTheMainDatabase)
{
    // The first index to supply a name keeps it. base is in all three and stays with main, shared
    // is in a and b and comes from a, and b_only exists in b alone.
    ServerTree server("local function origin(name) return Database:lookup('unit', name):extension() end\n"
                      "print('base from ' .. origin('base'))\n"
                      "print('shared from ' .. origin('shared'))\n"
                      "print('b_only from ' .. origin('b_only'))\n");
    // Listed in the other order on purpose: the sorted names decide.
    server.tree.write("compiled/win32/dlc/index_b.bdb", compiled_index({"base", "shared", "b_only"}, "b"));
    server.tree.write("compiled/win32/dlc/index_a.bdb", compiled_index({"base", "shared"}, "a"));
    // A file that is not an index lies in the same directory and must be passed over without being
    // mentioned in the output.
    server.tree.write("compiled/win32/dlc/notes.txt", "not an index");
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // The two merge messages form one text, including the INF prefix of the second, so this checks
    // that a is merged directly before b and not just that both are merged.
    expect_lines(run, {"[Application] Merging compiled dlc database index compiled/win32/dlc/index_a.bdb\n"
                             "INF\t[Application] Merging compiled dlc database index compiled/win32/dlc/index_b.bdb\n",
                             "base from main\n", "shared from a\n", "b_only from b\n"});
    EXPECT_EQ(run.out.find("notes.txt"), std::string::npos);
}

TEST(ApplicationStartup, ScriptsSeeTheServerRenderSettings)
{
    // The settings are read by name in a loop through tostring, so a missing one would print nil
    // instead of stopping the script. That is the expected answer for texture_quality.
    ServerTree server("local function v(x) return x.x .. ' ' .. x.y .. ' ' .. x.z end\n"
                      "local s = RenderSettings\n"
                      "print('resolution = ' .. v(s.resolution))\n"
                      "print('modes = ' .. #s.modes .. ': ' .. v(s.modes[1]))\n"
                      "for _, name in ipairs({'shadow_quality', 'effect_quality', 'post_effect_quality',\n"
                      "    'max_anisotropy', 'anti_aliasing', 'ssao', 'brightness', 'fullscreen'}) do\n"
                      "  print(name .. ' = ' .. tostring(s[name]))\n"
                      "end\n"
                      "print('texture_quality = ' .. tostring(s.texture_quality))\n");
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // The newline closing each text matters: without it, max_anisotropy = 1 would also match a
    // value such as 16.
    expect_lines(run, {"resolution = 1280 720 60\n", "modes = 1: 1280 720 60\n", "shadow_quality = disabled\n",
                             "effect_quality = low\n", "post_effect_quality = low\n", "max_anisotropy = 1\n",
                             "anti_aliasing = disabled\n", "ssao = true\n", "brightness = 1\n",
                             "fullscreen = false\n", "texture_quality = nil\n"});
}

TEST(ApplicationStartup, TheEmptySoundWorldAnswersEveryCall)
{
    // The helper prints how many values a call returned and then the first one, which separates
    // returning nil from returning nothing: make gives 1 nil, listener gives 0 nil. Wrapping a
    // list in next() turns an empty table into a single nil. The last call lacks its number on
    // purpose and has to be the final step, because it ends the script.
    ServerTree server(
        "local function show(name, ...) print(name .. ' -> ' .. select('#', ...) .. ' ' .. tostring((...))) end\n"
        "show('make', Sound:make('explosion'))\n"
        "show('make_bank', Sound:make_bank('bank', 'cue'))\n"
        "show('add_listener', Sound:add_listener(nil))\n"
        "show('add_listener again', Sound:add_listener(nil, 1, 2))\n"
        "show('listener', Sound:listener(0))\n"
        "Sound:set_volume('music', 1)\n"
        "show('get_volume', Sound:get_volume('music'))\n"
        "show('listener_parameter', Sound:listener_parameter(0, 'x'))\n"
        "show('environment_name', Sound:environment_name(3))\n"
        "show('num_environments', Sound:num_environments())\n"
        "show('is_overriding_music', Sound:is_overriding_music())\n"
        "show('listeners', next(Sound:listeners()))\n"
        "show('playing_in_sphere', next(Sound:playing_in_sphere(1, 2, 3)))\n"
        "show('type_name', SoundWorld.type_name)\n"
        "show('type_id', SoundWorld.type_id)\n"
        "show('class', getmetatable(Sound) == SoundWorld)\n"
        "LightIntensityDB:set_platform_intensity_scale(2)\n"
        "show('platform_intensity_scale', LightIntensityDB:platform_intensity_scale())\n"
        "show('lookup', LightIntensityDB:lookup('sun'))\n"
        "show('reverse_lookup', LightIntensityDB:reverse_lookup(1))\n"
        "show('list', next(LightIntensityDB:list()))\n"
        "print('set_volume without a number')\n"
        "Sound:set_volume('music')\n"
        "print('not reached')\n");
    const ServerRun run = server.run_server();
    // The number is checked before the call reaches the world: a script
    // error, which ends a run without error recovery.
    EXPECT_NE(run.exit_code, 0) << both(run);
    EXPECT_NE(run.err.find("number expected, got no value"), std::string::npos) << both(run);
    // The relaunched run's report quotes the crash text, script source included.
    const std::string before_report = run.out.substr(0, run.out.find("Error in application"));
    // If the report marker is absent, find gives npos and substr keeps the whole output, so the
    // check still covers everything printed.
    EXPECT_EQ(before_report.find("not reached"), std::string::npos) << both(run);
    // Setting the platform scale to 2 has no effect: it still reads 1, and the call only logs the
    // deprecation checked below. Adding a second listener with extra arguments answers 0 again,
    // and the two texts ending in a blank stand for empty strings.
    expect_lines(run, {"make -> 1 nil\n", "make_bank -> 1 nil\n", "add_listener -> 1 0\n",
                             "add_listener again -> 1 0\n", "listener -> 0 nil\n", "get_volume -> 1 0\n",
                             "listener_parameter -> 1 \n", "environment_name -> 1 \n", "num_environments -> 1 0\n",
                             "is_overriding_music -> 1 false\n", "listeners -> 1 nil\n",
                             "playing_in_sphere -> 1 nil\n", "type_name -> 1 SoundWorld\n",
                             "type_id -> 1 userdata: 0x2b327341\n", "class -> 1 true\n",
                             "set_volume without a number\n", "platform_intensity_scale -> 1 1\n",
                             "lookup -> 1 0\n", "reverse_lookup -> 1 undefined\n", "list -> 1 nil\n"});
    EXPECT_NE(run.err.find("[LightIntensityDB] set_platform_scale() deprecated!\n"), std::string::npos) << both(run);
}

// One run each: a start-up that fails takes a few seconds in the crash handling.
struct SceneCase {
    const char *scenes;  // null: no file
    // Decides both the exit code and whether the boot script is reached; the two are expected to
    // go together.
    bool starts;
    // Looked for in either stream, also in the cases that start, where it is a warning.
    std::string text;
};

class SceneConfiguration : public ::testing::TestWithParam<SceneCase> {};

TEST_P(SceneConfiguration, FailuresAndWarnings)
{
    const SceneCase &c = GetParam();
    ServerTree server("print('boot script reached')\n");
    // The constructor has already written a valid scene file, so it must go first; otherwise the
    // case without a file would start normally.
    std::remove((server.tree.path() + "data/settings/scenes.xml").c_str());
    if (c.scenes != nullptr)
        server.tree.write("data/settings/scenes.xml", c.scenes);
    const ServerRun run = server.run_server();
    // Comparing two truth values lets one check serve both kinds of case: a run that starts when
    // it should fail is caught as well.
    EXPECT_EQ(run.exit_code == 0, c.starts) << both(run);
    EXPECT_EQ(run.out.find("boot script reached") != std::string::npos, c.starts) << both(run);
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << both(run);
}

// A wrong root element counts as a failed load, just like a missing file. The scene without a
// layer setup stands on the second line of its text, hence the (2) in the message. Clear flags are
// split at the bar and compared exactly: Surface fails for its capital letter, and depth after a
// blank fails because the blank stays part of the name. Unknown flags, a scene without a type and
// an unknown element do not prevent the start.
INSTANTIATE_TEST_SUITE_P(
    ApplicationStartup, SceneConfiguration,
    ::testing::Values(
        SceneCase{nullptr, false, "[Application::setup_scenes] Failed loading scene config file!"},
        SceneCase{"<settings><world layer_setup=\"world\"/></settings>", false,
                  "[Application::setup_scenes] Failed loading scene config file!"},
        SceneCase{"<scenes>\n<scene name=\"menu\" type=\"scene\"/>\n</scenes>", false,
                  "Scene is lacking layer setup tag. (data/settings/scenes.xml(2))"},
        SceneCase{"<scenes><world pre_clear_flags=\"depth\"/></scenes>", false, "Scene is lacking layer setup tag."},
        SceneCase{"<scenes><scene name=\"bg\" type=\"underlay\" layer_setup=\"u\" "
                  "pre_clear_flags=\"Surface|depth\"/><scene name=\"skipped\" layer_setup=\"u\"/><other/></scenes>",
                  true, "[LayerManager] Unknown clear flag: Surface - skipping.\n"},
        SceneCase{"<scenes><world layer_setup=\"w\" post_clear_flags=\"surface| depth\"/></scenes>", true,
                  "[LayerManager] Unknown clear flag:  depth - skipping.\n"}));

TEST(ApplicationStartup, RevisionOfAWorkingCopy)
{
    vko::testing::TempDir svn;
    const std::string repository = svn.path() + "repository";
    const std::string checkout = svn.path() + "checkout";
    // The steps are chained so that the first failing one ends the setup with a non-zero status.
    // Revision 1 adds the file and revision 2 only a folder. The closing update lifts the whole
    // checkout to 2; without it file.txt would stay at 1, and the checkout would hold mixed
    // revisions.
    const std::string setup = "svnadmin create '" + repository + "' && svn -q checkout 'file://" + repository +
                              "' '" + checkout + "' && echo x > '" + checkout + "/file.txt' && svn -q add '" +
                              checkout + "/file.txt' && svn -q commit -m one '" + checkout + "' && svn -q mkdir '" +
                              checkout + "/folder' && svn -q commit -m two '" + checkout + "' && svn -q update '" +
                              checkout + "'";
    // The test needs the Subversion command line tools; without them the setup fails here, before
    // a server is started.
    ASSERT_EQ(std::system(setup.c_str()), 0);
    // The file was last changed in revision 1 but must report 2, so the answer is the revision the
    // working copy is at. The third path is the directory around the checkout, and the brackets
    // make its empty answer visible.
    ServerTree server("print('revision = ' .. Application:revision('" + checkout + "'))\n"
                      "print('file revision = ' .. Application:revision('" + checkout + "/file.txt'))\n"
                      "print('unversioned = [' .. Application:revision('" + svn.path() + "') .. ']')\n");
    const ServerRun run = server.run_server();
    ASSERT_EQ(run.exit_code, 0) << both(run);
    // A path outside every working copy has no revision.
    expect_lines(run, {"revision = 2\n", "file revision = 2\n", "unversioned = []\n"});
}

} // namespace
