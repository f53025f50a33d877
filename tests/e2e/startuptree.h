#pragma once

// A data tree made for one test in a scratch directory, with the user's data
// folder beside it ($XDG_DATA_HOME of the run). Its settings file has the
// console server listen on any free port of loopback, and the sample's game
// server takes any free query port, so that runs in parallel never meet.

#include "harness.h"

#include "tests/support/tempdir.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vko_e2e {

// Where a program's script is run from: its compiled file, which may hold
// source text.
inline std::string program_file(const std::string &program)
{
    return "compiled/win32/data/" + program + ".luc";
}
inline const std::string BOOT_PROGRAM = program_file("main");

// The sample tree's database has no sound configuration: every run on it
// logs this line and goes on with the nil renderer.
inline const char *const NO_SOUND_CONFIGURATION_LINE =
    "ERR\t[DeviceInfo] No sound configuration found in database. Using nil device.\n";

// The text without the first occurrence of the line.
inline std::string without_line(std::string text, const std::string &line)
{
    const size_t at = text.find(line);
    if (at != std::string::npos)
        text.erase(at, line.size());
    return text;
}

// Appended to a test's boot program: a program start calls "init" and frames
// call "update" and "render", which every program must have; one without
// them quits in its first frame.
inline const char *const QUIT_AFTER_FIRST_FRAME = "\nif init == nil then function init() end end\n"
                                                  "if update == nil then function update() Application:quit() end end\n"
                                                  "if render == nil then function render() end end\n";

// A boot program's first lines: show(name, ...) prints "name = a, b" with
// every value as tostring gives it.
inline const char *const SHOW_ANSWERS =
    "local function show(name, ...)\n"
    "    local parts = {}\n"
    "    for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end\n"
    "    print(name .. ' = ' .. table.concat(parts, ', '))\n"
    "end\n";

// After SHOW_ANSWERS: missing(class, names) shows "<type name> lacks = n,
// names" for those of the space-separated names that are no function of
// the class.
inline const char *const MISSING_METHODS =
    "local function missing(class, names)\n"
    "    local out = {}\n"
    "    for name in names:gmatch('%S+') do\n"
    "        if type(class[name]) ~= 'function' then out[#out + 1] = name end\n"
    "    end\n"
    "    show(class.type_name .. ' lacks', #out, table.concat(out, ' '))\n"
    "end\n";

// Boot-program lines after SHOW_ANSWERS: class_of(object) answers the type
// name and id of the object's class, whether the global of that name is the
// class (or, for a singleton, its object), and the class's own methods in
// name order (without those every class has).
inline const char *const CLASS_OF =
    "local every_class = {__index = true, __gc = true, __eq = true, script_reference = true, script_value = true,\n"
    "    type_name = true, type_id = true, alive = true, key = true, __tostring = true, tostring = true,\n"
    "    extension = true, set_extension = true, __properties = true, __property_writers = true}\n"
    "local function class_of(object)\n"
    "    local class = getmetatable(object)\n"
    "    local methods = {}\n"
    "    for key in pairs(class) do\n"
    "        if not every_class[key] then methods[#methods + 1] = key end\n"
    "    end\n"
    "    table.sort(methods)\n"
    "    local global = rawget(_G, class.type_name)\n"
    "    local published = global == class or getmetatable(global) == class\n"
    "    return class.type_name, class.type_id, published, table.concat(methods, ' ')\n"
    "end\n";

// The sample's boot program reads its query port from the environment.
inline const std::string SAMPLE_QUERY_PORT_VARIABLE = "CORVALEN_QUERY_PORT";
inline const std::string SAMPLE_ANY_QUERY_PORT = SAMPLE_QUERY_PORT_VARIABLE + "=0";

// A source tree has the data compiler run at every start; a bundled one
// (the default, unless the settings name "bundled_build") is used as it is.
enum class TreeBuild { BUNDLED, SOURCE };

class StartupTree {
public:
    // A context file with the given text, when there is one.
    explicit StartupTree(const char *context = "<context/>", const std::string &settings = "",
                         TreeBuild build = TreeBuild::BUNDLED)
    {
        const bool bundled = build == TreeBuild::BUNDLED && settings.find("bundled_build") == std::string::npos;
        tree.write("veskox.cfg",
                   "[all]\nconsole_server_port = 0\n" + std::string(bundled ? "bundled_build = true\n" : "") + settings);
        if (context)
            tree.write("context-standalone.xml", context);
    }

    // The program with the tree as working and start directory, no wait for
    // console tools, then the arguments; the probe's steps go after "--".
    ServerRun run(const std::string &binary, const std::vector<std::string> &args,
                  const std::vector<std::string> &steps = {}, int timeout_seconds = 60) const
    {
        return vko_e2e::run(launch(binary, args, steps, timeout_seconds));
    }

    // How run() starts the program, for runs a test drives itself.
    Launch launch(const std::string &binary, const std::vector<std::string> &args,
                  const std::vector<std::string> &steps = {}, int timeout_seconds = 60) const
    {
        Launch launch;
        launch.binary = binary;
        launch.working_directory = tree.path();
        launch.args = {"-d", tree.path(), "-wait", "0"};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        if (!steps.empty()) {
            launch.args.push_back("--");
            launch.args.insert(launch.args.end(), steps.begin(), steps.end());
        }
        // Crash files go to the scratch folder too.
        launch.environment = {"XDG_DATA_HOME=" + user_data.path(), "TMPDIR=" + user_data.path(),
                              SAMPLE_ANY_QUERY_PORT};
        launch.timeout_seconds = timeout_seconds;
        return launch;
    }

    // The sample tree as it is (its program runs until it is stopped), the
    // console on any free port. For a tree made without a context file.
    void add_sample() const
    {
        std::filesystem::copy(VKO_SAMPLE_DATA_DIR, tree.path(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        tree.write("veskox.cfg", tree.read("veskox.cfg") + "\n[all]\nconsole_server_port = 0\n");
    }

    // What the Application needs to start: the sample tree's database and
    // scenes, with a boot program that quits in its first frame (the
    // sample's runs until it is stopped).
    void add_application_data() const
    {
        for (const char *folder : {"db", "compiled", "data"})
            std::filesystem::copy(std::string(VKO_SAMPLE_DATA_DIR) + "/" + folder, tree.path() + folder,
                                  std::filesystem::copy_options::recursive);
        tree.write(BOOT_PROGRAM, QUIT_AFTER_FIRST_FRAME);
    }

    // A unit file of no more than its root for each type, in the context's
    // default unit directory.
    void add_unit_types(const std::vector<std::string> &types) const
    {
        for (const std::string &type : types)
            tree.write("data/units/" + type + ".xml", "<unit/>");
    }

    ServerRun probe(const std::vector<std::string> &args, const std::vector<std::string> &steps) const
    {
        return run(VKO_STARTUP_PROBE, args, steps);
    }

    vko::testing::TempDir tree;
    vko::testing::TempDir user_data;
};

// The server on the application data, and a plain unit file per type
// given, with a boot program that prints through show(), runs the
// program's init and quits in its first frame.
inline ServerRun run_boot_program(const std::string &program, const std::vector<std::string> &args = {},
                                  const std::vector<std::string> &unit_types = {})
{
    StartupTree tree;
    tree.add_application_data();
    tree.add_unit_types(unit_types);
    tree.tree.write(BOOT_PROGRAM, std::string(SHOW_ANSWERS) + program + QUIT_AFTER_FIRST_FRAME);
    return tree.run(VKO_SERVER_BINARY, args);
}

// The tree's own folder of the user folder's compiled area in the data home,
// "<short name>/compiled/<the tree's folder name>-<16 hex digits>/" (with
// its final '/'), when there is exactly one such; empty otherwise.
inline std::string compiled_area_of(const vko::testing::TempDir &data_home, const vko::testing::TempDir &tree,
                                    const std::string &short_name = "Unnamed")
{
    const std::string area = short_name + "/compiled/";
    const std::string prefix = std::filesystem::path(tree.path()).parent_path().filename().string() + "-";
    std::vector<std::string> found;
    std::error_code missing;
    for (const auto &entry : std::filesystem::directory_iterator(data_home / area, missing)) {
        const std::string name = entry.path().filename().string();
        const bool hex = name.size() == prefix.size() + 16 &&
                         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
        if (entry.is_directory() && name.compare(0, prefix.size(), prefix) == 0 && hex)
            found.push_back(area + name + "/");
    }
    return found.size() == 1 ? found.front() : std::string();
}

// The probe's "key = value" lines.
inline std::map<std::string, std::string> probe_values(const std::string &out)
{
    std::map<std::string, std::string> values;
    const std::string mark = "probe: ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at + mark.size(), end - at - mark.size());
        const size_t equals = line.find(" = ");
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 3);
    }
    return values;
}

} // namespace vko_e2e
