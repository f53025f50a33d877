// The context file: what each element sets, read back from the settings the
// start-up probe prints once the Context is built, and the start-ups that
// cannot read it.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// One row of a table that check() runs: it builds a fresh tree around `context`, adds `files`,
// starts the probe with `args` and compares what comes back. `expected` may name just the settings
// a row is about, since keys left out are not looked at. `err_lines` is compared whole, so an
// empty list demands that the Context stays silent.
struct Fixture {
    const char *title;
    std::string context;
    std::vector<std::string> args;
    // Keyed by path relative to the tree's root, with the file's content as the value. They are
    // written after the tree is built and before the probe starts.
    std::map<std::string, std::string> files;      // more files of the tree
    std::map<std::string, std::string> expected;   // "{tree}" and "{user}": the run's folders, no final '/'
    std::vector<std::string> err_lines;            // what the Context says, on standard error
};

// Puts the run's real folders in place of the marks, since they differ from run to run. With a
// user folder of "/tmp/u/", "{user}/ember" becomes "/tmp/u/ember". The text is taken by value and
// edited in place; text without marks comes back unchanged.
std::string expand(std::string text, const StartupTree &tree)
{
    // The last character goes without a look at what it is, so path() has to end in '/'. Dropping
    // it lets a row state whether a slash follows: "{tree}/" and "{tree}" are different
    // expectations.
    auto folder = [](std::string path) { return path.substr(0, path.size() - 1); };
    const std::pair<std::string, std::string> marks[] = {{"{tree}", folder(tree.tree.path())},
                                                        {"{user}", folder(tree.user_data.path())}};
    for (const auto &[mark, value] : marks) {
        // The search goes on behind the inserted value, not at its start, so a folder name that
        // held the mark itself could not keep the loop running forever. A mark that occurs several
        // times is replaced each time.
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

// The lines the Context writes on its own: deprecations and switches.
std::vector<std::string> context_lines(const std::string &err)
{
    // Kept in the order they were printed, with the level in front ("ERR\t", "WRN\t") and without
    // the newline, which is the form `err_lines` is written in.
    std::vector<std::string> lines;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        // The last line may lack its newline. It then reaches to the end of the text, and the step
        // past `end` leaves `at` above the size, which ends the loop.
        if (end == std::string::npos)
            end = err.size();
        const std::string line = err.substr(at, end - at);
        // Two marks are needed because the deprecation of novodex carries no "[Context]" tag; it
        // begins with the name context.xml instead. Everything else on standard error is dropped,
        // so other parts of the start-up may log without upsetting the rows.
        if (line.find("[Context]") != std::string::npos || line.find("context.xml") != std::string::npos)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Runs one row in a tree and a process of its own, so no setting carries over from one row to the
// next. The ASSERTs return from this function only: the caller's loop goes on with the next row,
// and the traces name the row and key that failed.
void check(const Fixture &f)
{
    SCOPED_TRACE(f.title);
    StartupTree tree(f.context.c_str());
    for (const auto &[path, content] : f.files)
        tree.tree.write(path, content);
    // The "dump" step has the probe print the settings on standard output, where probe_values()
    // picks them up as a map from key to text. All values are therefore compared as text: "0.5",
    // "true", "-3".
    const ServerRun run = tree.probe(f.args, {"dump"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::map<std::string, std::string> values = vko_e2e::probe_values(run.out);
    for (const auto &[key, value] : f.expected) {
        SCOPED_TRACE(key);
        auto found = values.find(key);
        // Has to be an ASSERT, because the next line dereferences `found`. A missing key thus also
        // skips the row's remaining keys and the comparison of the log lines.
        ASSERT_NE(found, values.end()) << run.out;
        EXPECT_EQ(found->second, expand(value, tree));
    }
    // Compares number, order and full text of the lines, so an additional warning fails a row just
    // as a missing one does.
    EXPECT_EQ(context_lines(run.err), f.err_lines) << run.err;
}

// The first row pins the defaults, the second gives the elements values that differ from most of
// these defaults, and the rest cover repetition, the version file and "-o". When a default
// changes, the first row is the one to adapt.
TEST(ContextFile, DefaultsAndTheVocabulary)
{
    // Many paths come back normalised: "/game//scripts" loses its leading slash, has the double
    // one joined and gets backslashes and a final one, "game\\scripts\\". Others, such as
    // "/net/n.xml" and "/d.xml", stay as written. Numbers take the leading part that parses:
    // "12.5kb" gives 12.5, "12abc" gives 12, "x" gives 0. "True" does not count as true. A plain
    // simulate_latency sets both bounds, so 100 followed by a minimum of 20 leaves 20 to 100.
    const Fixture fixtures[] = {
        {"a root without children: every default, the root's name unchecked",
         "<anything/>",
         {},
         {},
         {{"data_path", "data\\"},
          {"textures_path", "data\\textures\\"},
          {"levels_path", "\\data\\levels\\"},   // not one of the folders the mounting brings into form
          {"effects_path", "data\\effects\\"},
          {"objects_path", "data\\objects\\"},
          {"units_path", "data\\units\\"},
          {"fonts_path", "data\\fonts\\"},
          {"boot_program", "main"},
          {"default_render_templates_file", "\\data\\shaders\\default_render_templates.xml"},
          {"default_shaders_file", "\\data\\shaders\\win32\\default_shaders"},
          {"renderer_settings_file", "\\data\\settings\\renderer_settings.xml"},
          {"fxbin_file", "\\fxbin.bin"},
          {"physics_settings_file", ""},
          {"core_db_entry", "materials"},
          {"default_language", "english"},
          {"mode", "normal"},
          {"editor", "false"},
          {"fix_and_continue", "false"},
          {"build_tree", "true"},
          {"build_tree_reject_patterns", ".svn"},
          {"physx_effects", "true"},
          {"physics_fps", "30"},
          {"effects_quality", "0.5"},
          {"effect_light_pool_size", "10"},
          {"compile_xml", "true"},
          {"short_name", "Unnamed"},
          {"long_name", "Unnamed game"},
          {"default_to_fullscreen", "true"},
          {"disable_windows_key", "true"},
          {"version_file", "\\data\\settings\\version.xml"},
          {"static_texture_scope_file", "\\data\\settings\\static_texture_scope.xml"},
          {"debug_build", "false"},
          {"platform_language", ""},
          {"new_rpc_packet_ids", "true"},
          {"current_program", "init_game"},
          {"script_error_recovery", "false"},
          {"user_folder", "{user}/Unnamed"},
          {"user_directory", "{user}/Unnamed/"},
          {"uses_user_folder", "true"},
          {"branch", "production"},
          {"revision", "0"},
          {"version", "0.0.18289.13432"}},
         {}},
        {"every element of the vocabulary",
         R"(<context>
              <script base="/game//scripts" exec="/boot/start.lua/" update_extensions_last="true" core="core_data"/>
              <texture base="/tex//sub"/>
              <object base="objs/"/>
              <effects base="fx" print_warning="false"/>
              <units base="u"/>
              <sound fxbin="/snd/fx.bin"/>
              <network settings="/net/n.xml" simulate_bandwidth="12.5kb" simulate_latency="100"
                       simulate_latency_max="250" simulate_packet_loss="x" simulate_out_of_order="True"/>
              <animations def="anims/defs.xml" state_machine="/sm//machines.xml" use_new_parser="true"/>
              <default_language language="german"/>
              <installer use="true"/>
              <camera cameras="/cam//all.xml"/>
              <camera_shakes file="a.xml" shakes="b.xml"/>
              <levels base="lv"/>
              <physics settings="C:/phys//p.xml" fps="12abc" physx_fluids="true" vrd_connection="host"
                       multithreaded="true" disable_hardware="true"/>
              <decals file="/d.xml"/>
              <layer_config file="l.xml"/>
              <scene_config file="s.xml"/>
              <instance_struct_config file="i.xml"/>
              <global_materials file="/gm//m.xml" db_entry="entry" core_db_entry="core_entry"/>
              <effect_light_pool size="-3"/>
              <compile mopps="false" scripts="false" xml="false" texture_db="false"/>
              <keys disable_windows_key="false"/>
              <threaded_renderer value="false"/>
              <threaded_culling value="true"/>
              <effects_tng multithreaded="false" quality="0.25"/>
              <pause_on_inactive value="true"/>
              <filesystem build_tree="false" build_tree_reject_patterns=".git;tmp"/>
              <game_name short_name="ember" long_name="Ember" full_name="Ember Server"/>
              <renderer_config file="/r.xml"/>
              <default_to_fullscreen value="false"/>
              <calc_video_mem_adjust value="true"/>
              <force_video_mem value="256"/>
              <default_win32_render_templates file="/t//rt.xml"/>
              <default_win32_shaderlib file="shaders/lib"/>
              <unknown base="ignored"/>
            </context>)",
         {},
         {},
         {{"data_path", "game\\scripts\\"},
          {"boot_program", "boot\\start.lua"},
          {"update_extensions_last", "true"},
          {"core", "core_data"},
          {"textures_path", "tex\\sub\\"},
          {"objects_path", "objs\\"},   // read as a file, then made a folder by the mounting
          {"effects_path", "fx\\"},
          {"effects_print_warning", "false"},
          {"units_path", "u\\"},
          {"fxbin_file", "snd\\fx.bin"},
          {"network_settings_file", "/net/n.xml"},
          {"simulate_bandwidth", "12.5"},
          {"simulate_latency_min", "100"},
          {"simulate_latency_max", "250"},
          {"simulate_packet_loss", "0"},
          {"simulate_out_of_order", "false"},
          {"animation_def_file", "anims\\defs.xml"},
          {"state_machine_file", "sm\\machines.xml"},
          {"use_new_parser", "true"},
          {"default_language", "german"},
          {"installer", "true"},
          {"cameras_file", "cam\\all.xml"},
          {"camera_shakes_file", "b.xml"},
          {"levels_path", "lv\\"},
          {"physics_settings_file", "C:\\phys\\p.xml"},
          {"physics_fps", "12"},
          {"physx_fluids", "true"},
          {"vrd_connection", "host"},
          {"physics_multithreaded", "true"},
          {"physics_disable_hardware", "true"},
          {"decals_file", "/d.xml"},
          {"layers_file", "l.xml"},
          {"scenes_file", "s.xml"},
          {"instance_structs_file", "i.xml"},
          {"global_materials_file", "gm\\m.xml"},
          {"db_entry", "entry"},
          {"core_db_entry", "core_entry"},
          {"effect_light_pool_size", "-3"},
          {"compile_mopps", "false"},
          {"compile_scripts", "false"},
          {"compile_xml", "false"},
          {"compile_texture_db", "false"},
          {"disable_windows_key", "false"},
          {"threaded_renderer", "false"},
          {"threaded_culling", "false"},   // there is no culling thread without a render thread
          {"effects_multithreaded", "false"},
          {"effects_quality", "0.25"},
          {"pause_on_inactive", "true"},
          {"build_tree", "false"},
          {"build_tree_reject_patterns", ".git;tmp"},
          {"short_name", "ember"},
          {"long_name", "Ember"},
          {"full_name", "Ember Server"},
          {"user_folder", "{user}/ember"},
          {"renderer_settings_file", "/r.xml"},
          {"default_to_fullscreen", "false"},
          {"calc_video_mem_adjust", "true"},
          {"force_video_mem", "256"},
          {"default_render_templates_file", "t\\rt.xml"},
          {"default_shaders_file", "shaders\\lib"}},
         {}},
        {"repeated elements: each applies again, the last value read wins, an absent attribute keeps its value",
         R"(<context>
              <units base="first"/><units base="second"/>
              <effects base="fx"/><effects print_warning="false"/>
              <network simulate_latency="100"/><network simulate_latency_min="20"/>
              <threaded_renderer value="true"/><threaded_culling value="true"/>
            </context>)",
         {},
         {},
         {{"units_path", "second\\"},
          {"effects_path", "fx\\"},
          {"effects_print_warning", "false"},
          {"simulate_latency_min", "20"},
          {"simulate_latency_max", "100"},
          {"threaded_culling", "true"}},
         {}},
        {"the data version file gives branch and revision",
         "<context/>",
         {},
         {{"data/settings/version.xml", R"(<version><content branch="release" revision="4711"/><other/></version>)"}},
         {{"branch", "release"}, {"revision", "4711"}},
         {}},
        {"a data version file that does not parse changes nothing",
         "<context/>",
         {},
         {{"data/settings/version.xml", "<version><content branch=\"release\"></version>"}},
         {{"branch", "production"}, {"revision", "0"}},
         {}},
        {"a context file named relative to the start directory",
         "<context/>",
         {"-o", "settings//other.xml"},
         {{"settings/other.xml", R"(<context><units base="other"/></context>)"}},
         {{"units_path", "other\\"}},
         {}},
    };
    // A row that fails does not stop the ones after it.
    for (const Fixture &f : fixtures)
        check(f);
}

// Either attribute can imply the other: editor="true" alone gives the mode "editor", and
// mode="editor" alone turns the editor on. When both are given each keeps its own value, as
// "lightmap_server" with the editor on shows. Any change to how one is read has to be checked
// against the other.
TEST(ContextFile, ModeAndEditorAreReadTogether)
{
    struct Case {
        // Serves twice, as the title in a failure message and as the sole child of the context's
        // root.
        const char *script;
        const char *mode, *editor;
    } cases[] = {
        {R"(<script editor="true"/>)", "editor", "true"},
        {R"(<script editor="false"/>)", "normal", "false"},
        {R"(<script mode="editor"/>)", "editor", "true"},
        {R"(<script mode="game"/>)", "game", "false"},
        {R"(<script mode="lightmap_server" editor="true"/>)", "lightmap_server", "true"},
        {R"(<script base="d"/>)", "normal", "false"},
    };
    for (const Case &c : cases) {
        // The fields are filled by position in the order Fixture declares them: title, context,
        // args, files, expected, err_lines. The final empty list also demands that none of these
        // combinations makes the Context log a line.
        check({c.script,
               std::string("<context>") + c.script + "</context>",
               {},
               {},
               {{"mode", c.mode}, {"editor", c.editor}},
               {}});
    }
}

// These rows are about what the Context says as much as what it sets, so their last field carries
// the exact lines.
TEST(ContextFile, DeprecationsSwitchesAndTheQuitOption)
{
    // The novodex line appears even when physx_effects is present and decides the value; the old
    // attribute's mere presence triggers it. "TRUE" and "True" leave their switches off without a
    // warning. With the user folder disabled, user_directory keeps its final slash and user_folder
    // has none. In the last two rows the context is the same and "-q" alone turns all three
    // recovery settings from true to false.
    const Fixture fixtures[] = {
        {"the old physics effects switch is named, and still taken",
         R"(<context><physics novodex="disabled"/></context>)",
         {},
         {},
         {{"physx_effects", "false"}},
         {"ERR\tcontext.xml -- novodex parameter is deprecated, use physx_effects instead"}},
        {"the new physics effects switch wins over the old one",
         R"(<context><physics novodex="disabled" physx_effects="enabled"/></context>)",
         {},
         {},
         {{"physx_effects", "true"}},
         {"ERR\tcontext.xml -- novodex parameter is deprecated, use physx_effects instead"}},
        {"a sound settings path is named and ignored",
         R"(<context><sound settings="/sound/settings.xml"/></context>)",
         {},
         {},
         {{"fxbin_file", "\\fxbin.bin"}},
         {"WRN\t[Context] sound settings path is not used anymore."}},
        {"the user folder is disabled by the exact text only",
         R"(<context><windows disable_user_folder="TRUE"/><installer use="True"/></context>)",
         {},
         {},
         {{"user_folder_disabled", "false"}, {"uses_user_folder", "true"}, {"installer", "false"}},
         {}},
        {"a disabled user folder: the start directory takes its place",
         R"(<context><windows disable_user_folder="true"/></context>)",
         {},
         {},
         {{"user_folder_disabled", "true"},
          {"uses_user_folder", "false"},
          {"user_directory", "{tree}/"},
          {"user_folder", "{tree}"}},
         {"WRN\t[Context] User folder is disabled"}},
        {"recovery from script errors",
         R"(<context><script fix_and_continue="true"/></context>)",
         {},
         {},
         {{"fix_and_continue", "true"}, {"script_error_recovery", "true"}, {"relaunch_and_recover", "true"}},
         {}},
        {"\"-q\" leaves no recovery from script errors",
         R"(<context><script fix_and_continue="true"/></context>)",
         {"-q"},
         {},
         {{"fix_and_continue", "false"}, {"script_error_recovery", "false"}, {"relaunch_and_recover", "false"}},
         {}},
    };
    for (const Fixture &f : fixtures)
        check(f);
}

// Outside bundled builds the data compiler writes the data's binary XML
// into the tree's compiled folder before the Context is built; what the
// Context reads then is current, so nothing is compiled on load. A bundled
// build never runs the data compiler, nor compiles on load.
TEST(ContextFile, XmlIsCompiledOnlyOutsideBundledBuilds)
{
    // `bundled` picks the kind of tree and also every expectation below, so a row has to keep it
    // in step with its `settings` text. Leaving the setting out and writing "bundled_build =
    // false" must give the same result. The last row shows that xml="false" in the context does
    // not keep the data compiler from writing the binary XML.
    struct Case {
        const char *context;
        std::string settings;
        bool bundled;
    } cases[] = {
        {"<context/>", "", false},
        {"<context/>", "bundled_build = true\n", true},
        {"<context/>", "bundled_build = false\n", false},
        {R"(<context><compile xml="false"/></context>)", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.context) + " " + c.settings);
        StartupTree tree(c.context, c.settings, c.bundled ? vko_e2e::TreeBuild::BUNDLED : vko_e2e::TreeBuild::SOURCE);
        // The file whose compiled form is looked for below. Its branch differs from the default
        // "production", so reading "release" back proves that the file was really read.
        tree.tree.write("data/settings/version.xml", R"(<version><content branch="release"/></version>)");
        const ServerRun run = tree.probe({}, {"dump"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        // at() throws when a key is missing, which GoogleTest reports as a failure of the test
        // rather than a wrong value.
        const auto values = vko_e2e::probe_values(run.out);
        EXPECT_EQ(values.at("branch"), "release");
        EXPECT_EQ(values.at("bundled_build"), c.bundled ? "true" : "false");
        EXPECT_EQ(values.at("data_compiler_settings.compile"), c.bundled ? "false" : "true");
        // Looks in the tree's own compiled folder, where the data compiler writes; the file must
        // be there exactly when the build is not bundled.
        EXPECT_EQ(tree.tree.exists("compiled/win32/data/settings/version.xmb"), !c.bundled);
        EXPECT_EQ(run.out.find("FINISHED COMPILING (") != std::string::npos, !c.bundled) << run.out;
        const std::string area = vko_e2e::compiled_area_of(tree.user_data, tree.tree);
        // With an empty name the check below would look at a path that cannot exist and pass
        // without proving anything.
        ASSERT_FALSE(area.empty());
        // The user's compiled area is where compiling on load would leave its result. It must stay
        // without the file in every row: outside bundled builds because the data compiler's output
        // is current, in bundled ones because nothing is compiled at all.
        EXPECT_FALSE(tree.user_data.exists(area + "win32/data/settings/version.xmb"));
    }
}

// The boot, linear-file and bundle modes log from the Context on; the level
// mode waits for the next program. The log lies beside the executable.
TEST(ContextFile, FileAccessLogModesOpenTheLogBesideTheExecutable)
{
    struct Case {
        std::vector<std::string> args;
        bool logged;
    } cases[] = {
        {{}, false},
        {{"-fl_boot"}, true},
        {{"-fl_linear"}, true},
        {{"-fl_bundle"}, true},
        {{"-fl_level"}, false},
    };
    // Shared by all the cases; they differ in their arguments only.
    StartupTree tree;
    tree.tree.write("data/units/unit.xml", "<unit/>");
    // The log lands beside the executable, so the probe gets a folder of its own. The build folder
    // stays free of logs, and tests running at the same time cannot see each other's.
    vko::testing::TempDir folder;
    const std::string probe = folder / "probe";
    std::error_code linked;
    // The overload with an error code does not throw. A hard link fails when the temporary folder
    // is on another file system than the build, and a copy then takes its place.
    std::filesystem::create_hard_link(VKO_STARTUP_PROBE, probe, linked);
    if (linked)
        std::filesystem::copy_file(VKO_STARTUP_PROBE, probe);
    const std::string log = folder / "_file_access_log.xml";
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Three logging cases run before "-fl_level". Without this their log would still lie there
        // and look like one that case had written. Removing a file that does not exist is no
        // error.
        std::filesystem::remove(log);
        // Started through the link in the temporary folder instead of the usual probe path, since
        // that decides where the log goes. The step reads one known file, so that a log has an
        // entry to look for.
        const ServerRun run = tree.run(probe, c.args, {"read:data/units/unit.xml"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(std::filesystem::exists(log), c.logged);
        if (c.logged) {
            const std::string text = folder.read("_file_access_log.xml");
            // The step names the file with '/', the log writes it with backslashes. The whole
            // element is matched, its indentation and newline included.
            EXPECT_NE(text.find("   <open path=\"data\\units\\unit.xml\" flags=\"r\" />\n"), std::string::npos)
                << text;
        }
    }
}

// One process each: the crash handler's pauses take seconds.
struct Unreadable {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores only; spaces, as in the titles of the tables above, are not allowed here.
    const char *title;
    const char *context;   // written as "context-standalone.xml"
    std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Unreadable. Without it the parameter would be printed as raw bytes.
void PrintTo(const Unreadable &c, std::ostream *out)
{
    *out << c.title;
}

// Holds no state; it exists to carry the parameter. Each value becomes a test that can be run
// alone or in parallel with the others.
class UnreadableContextFile : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableContextFile, EndsTheStartUp)
{
    const Unreadable &c = GetParam();
    StartupTree tree(c.context);
    // Runs the server itself, not the probe, since the crash report and the exit code of the real
    // program are what count here.
    const ServerRun run = tree.run(VKO_SERVER_BINARY, c.args);
    EXPECT_EQ(run.exit_code, 255) << run.out << run.err;
    // The same text is expected for all three causes, and it says context.xml whatever the file
    // was called, "elsewhere.xml" included.
    EXPECT_NE(run.err.find("Crash in application: C++ exception\nCould not load context.xml\n"), std::string::npos)
        << run.err;
}

// The first row has a valid context in the usual place, so it fails only if "-o" is taken at its
// word: a missing named file must not fall back to the default one. The lambda turns the titles
// into names such as ContextFile/UnreadableContextFile.EndsTheStartUp/Empty.
INSTANTIATE_TEST_SUITE_P(ContextFile, UnreadableContextFile,
                         ::testing::Values(Unreadable{"NamedButMissing", "<context/>", {"-o", "elsewhere.xml"}},
                                           Unreadable{"NotWellFormed", "<context><script></context>", {}},
                                           Unreadable{"Empty", "", {}}),
                         [](const ::testing::TestParamInfo<Unreadable> &info) { return info.param.title; });

} // namespace
