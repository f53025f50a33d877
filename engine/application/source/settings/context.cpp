/*
 * Turns the context file into a ContextSettings and brings up the file tree, crash information and
 * file-access log that depend on it. The constructor drives the work: it takes the start switches
 * from AppEnv, gives the file system a root owned by DataMounts, reads the file through a table
 * from element name to reader function, then mounts the data tree with the paths found and reads
 * branch and revision back into AppEnv. The order matters: AppEnv must be filled beforehand, and
 * the instance is published only at the end, so current_settings() serves defaults until then.
 */
#include "settings/context.h"

#include "settings/appenv.h"
#include "settings/datamounts.h"

#include "veskox/crash/crashinfo.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/files/inplace.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/luaprofiler.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/utility/registry.h"
#include "veskox/xml/xmldocument.h"

#include <map>
#include <stdexcept>

using vko::idstring;
using vko::XMLNode;

namespace {

// One element's attributes, read by the rules of the context file: flags are
// true exactly for "true", integers and numbers read as atoi and atof do,
// paths are normalised. An absent attribute leaves its setting alone.
class Attributes {
public:
    explicit Attributes(const XMLNode &node) : _node(node) {}

    bool has(const char *key) const { return _node.has_parameter(idstring(key)); }
    std::string text_of(const char *key) const { return _node.parameter_or(idstring(key), std::string()); }

    void flag(const char *key, bool &out) const { _node.read_bool(out, idstring(key)); }
    void integer(const char *key, int32_t &out) const { _node.read_int(out, idstring(key)); }
    void number(const char *key, float &out) const { _node.read_float(out, idstring(key)); }
    void text(const char *key, std::string &out) const
    {
        // Without the check an absent attribute would overwrite the default, because text_of()
        // gives empty text for it. An attribute written as "" is present and does clear the
        // setting.
        if (has(key))
            out = text_of(key);
    }
    void name(const char *key, idstring &out) const
    {
        if (has(key))
            out = idstring(text_of(key));
    }
    void directory(const char *key, std::string &out) const
    {
        if (has(key))
            out = vko::to_native_path(text_of(key), true, false);
    }
    void file(const char *key, std::string &out) const
    {
        if (has(key))
            out = vko::to_native_path(text_of(key), false, false);
    }
    // Set only by the exact text "true"; any other text changes nothing.
    void switch_on(const char *key, bool &out) const
    {
        if (text_of(key) == "true")
            out = true;
    }

private:
    const XMLNode &_node;
};

void read_script(const Attributes &a, ContextSettings &s)
{
    a.directory("base", s.data_path);
    a.file("exec", s.boot_program);
    a.flag("update_extensions_last", s.update_extensions_last);
    // Either of mode and editor stands for both when it is given alone.
    const bool has_mode = a.has("mode");
    const bool has_editor = a.has("editor");
    a.name("mode", s.mode);
    a.flag("editor", s.editor);
    // With mode="editor" alone editor becomes true, and with another mode alone false;
    // editor="false" alone makes mode "normal". With both given each stays as written, and with
    // neither the defaults stand.
    if (has_mode && !has_editor)
        s.editor = s.mode == idstring("editor");
    else if (has_editor && !has_mode)
        s.mode = idstring(s.editor ? "editor" : "normal");
    a.text("core", s.core);
    a.flag("fix_and_continue", s.fix_and_continue);
    // Comes after the flag is read, so that "-q" wins over a fix_and_continue="true" in the file.
    if (!AppEnv::instance()->relaunch_and_recover) // nothing would relaunch to continue with
        s.fix_and_continue = false;
}

void read_windows(const Attributes &a, ContextSettings &s)
{
    // Can only switch the user folder off. The constructor may have done so from the config file
    // already, and "false" here does not bring it back.
    if (a.text_of("disable_user_folder") == "true") {
        vko::WRN << "[Context] User folder is disabled" << std::endl;
        s.user_folder_disabled = true;
    }
}

void read_sound(const Attributes &a, ContextSettings &s)
{
    a.file("fxbin", s.fxbin_file);
    if (a.has("settings"))
        vko::WRN << "[Context] sound settings path is not used anymore." << std::endl;
}

void read_network(const Attributes &a, ContextSettings &s)
{
    a.text("settings", s.network_settings_file);
    a.number("simulate_bandwidth", s.simulate_bandwidth);
    // One latency sets both ends; the explicit ends, read after it, win.
    a.number("simulate_latency", s.simulate_latency_min);
    // For example simulate_latency="50" with simulate_latency_max="80" gives 50 and 80, whatever
    // order the attributes are written in.
    a.number("simulate_latency", s.simulate_latency_max);
    a.number("simulate_latency_min", s.simulate_latency_min);
    a.number("simulate_latency_max", s.simulate_latency_max);
    a.number("simulate_packet_loss", s.simulate_packet_loss);
    a.flag("simulate_out_of_order", s.simulate_out_of_order);
}

void read_animations(const Attributes &a, ContextSettings &s)
{
    a.text("def", s.animation_def_file);
    a.text("state_machine", s.state_machine_file);
    a.flag("use_new_parser", s.use_new_parser);
    // Converted here and not by file(), so the default names are brought into native form as well
    // when the attributes are absent.
    s.animation_def_file = vko::to_native_path(s.animation_def_file, false, false);
    s.state_machine_file = vko::to_native_path(s.state_machine_file, false, false);
}

void read_camera(const Attributes &a, ContextSettings &s)
{
    a.file("file", s.camera_shakes_file); // two spellings of the shakes file; "shakes" wins
    a.file("shakes", s.camera_shakes_file);
    a.file("cameras", s.cameras_file);
}

void read_physics(const Attributes &a, ContextSettings &s)
{
    a.file("settings", s.physics_settings_file);
    a.integer("fps", s.physics_fps);
    idstring effects_mode;
    if (a.has("novodex")) {
        vko::ERR << "context.xml -- novodex parameter is deprecated, use physx_effects instead" << std::endl;
        a.name("novodex", effects_mode);
    }
    a.name("physx_effects", effects_mode); // read after the old name, so the new one wins
    // Only "disabled" acts, and only towards false. With novodex="disabled" and physx_effects="on"
    // the mode ends as "on" and the setting keeps its value.
    if (effects_mode == idstring("disabled"))
        s.physx_effects = false;
    a.flag("physx_fluids", s.physx_fluids);
    a.text("vrd_connection", s.vrd_connection);
    a.flag("multithreaded", s.physics_multithreaded);
    a.flag("disable_hardware", s.physics_disable_hardware);
}

void read_global_materials(const Attributes &a, ContextSettings &s)
{
    a.file("file", s.global_materials_file);
    a.name("db_entry", s.db_entry);
    a.name("core_db_entry", s.core_db_entry);
}

void read_compile(const Attributes &a, ContextSettings &s)
{
    a.flag("mopps", s.compile_mopps);
    a.flag("scripts", s.compile_scripts);
    a.flag("xml", s.compile_xml);
    a.flag("texture_db", s.compile_texture_db);
}

void read_game_name(const Attributes &a, ContextSettings &s)
{
    a.text("short_name", s.short_name);
    a.text("long_name", s.long_name);
    a.text("full_name", s.full_name);
    // Reaches past the settings passed in, since the crash table is process-wide. It is written
    // even without a long_name attribute, with the value the settings hold by then.
    vko::CrashInfoTable::set("Project", s.long_name);
}

using ElementReader = void (*)(const Attributes &, ContextSettings &);

// The vocabulary of the context file; other elements are skipped silently.
const std::map<idstring, ElementReader> &vocabulary()
{
    // Built on the first call and kept for the life of the program. Lambdas without captures turn
    // into the plain function pointers the map holds, so a new element needs just one row.
    static const std::map<idstring, ElementReader> readers = {
        {idstring("script"), &read_script},
        {idstring("texture"), [](const Attributes &a, ContextSettings &s) { a.directory("base", s.textures_path); }},
        {idstring("windows"), &read_windows},
        // A file path here; the mounting brings it into directory form.
        {idstring("object"), [](const Attributes &a, ContextSettings &s) { a.file("base", s.objects_path); }},
        {idstring("effects"),
         [](const Attributes &a, ContextSettings &s) {
             a.directory("base", s.effects_path);
             a.flag("print_warning", s.effects_print_warning);
         }},
        {idstring("units"), [](const Attributes &a, ContextSettings &s) { a.directory("base", s.units_path); }},
        {idstring("sound"), &read_sound},
        {idstring("network"), &read_network},
        {idstring("animations"), &read_animations},
        {idstring("default_language"),
         [](const Attributes &a, ContextSettings &s) { a.name("language", s.default_language); }},
        {idstring("installer"), [](const Attributes &a, ContextSettings &s) { a.switch_on("use", s.installer); }},
        {idstring("camera_shakes"), &read_camera},
        {idstring("camera"), &read_camera},
        {idstring("levels"), [](const Attributes &a, ContextSettings &s) { a.directory("base", s.levels_path); }},
        {idstring("physics"), &read_physics},
        {idstring("decals"), [](const Attributes &a, ContextSettings &s) { a.text("file", s.decals_file); }},
        {idstring("layer_config"), [](const Attributes &a, ContextSettings &s) { a.text("file", s.layers_file); }},
        {idstring("scene_config"), [](const Attributes &a, ContextSettings &s) { a.text("file", s.scenes_file); }},
        {idstring("instance_struct_config"),
         [](const Attributes &a, ContextSettings &s) { a.text("file", s.instance_structs_file); }},
        {idstring("global_materials"), &read_global_materials},
        {idstring("effect_light_pool"),
         [](const Attributes &a, ContextSettings &s) { a.integer("size", s.effect_light_pool_size); }},
        {idstring("compile"), &read_compile},
        {idstring("keys"),
         [](const Attributes &a, ContextSettings &s) { a.flag("disable_windows_key", s.disable_windows_key); }},
        {idstring("threaded_renderer"),
         [](const Attributes &a, ContextSettings &s) { a.flag("value", s.threaded_renderer); }},
        {idstring("threaded_culling"),
         [](const Attributes &a, ContextSettings &s) { a.flag("value", s.threaded_culling); }},
        {idstring("effects_tng"),
         [](const Attributes &a, ContextSettings &s) {
             a.flag("multithreaded", s.effects_multithreaded);
             a.number("quality", s.effects_quality);
         }},
        {idstring("pause_on_inactive"),
         [](const Attributes &a, ContextSettings &s) { a.flag("value", s.pause_on_inactive); }},
        {idstring("filesystem"),
         [](const Attributes &a, ContextSettings &s) {
             a.flag("build_tree", s.build_tree);
             a.text("build_tree_reject_patterns", s.build_tree_reject_patterns);
         }},
        {idstring("game_name"), &read_game_name},
        {idstring("renderer_config"),
         [](const Attributes &a, ContextSettings &s) { a.text("file", s.renderer_settings_file); }},
        {idstring("default_to_fullscreen"),
         [](const Attributes &a, ContextSettings &s) { a.flag("value", s.default_to_fullscreen); }},
        {idstring("calc_video_mem_adjust"),
         [](const Attributes &a, ContextSettings &s) { a.flag("value", s.calc_video_mem_adjust); }},
        {idstring("force_video_mem"),
         [](const Attributes &a, ContextSettings &s) { a.integer("value", s.force_video_mem); }},
        {idstring("default_win32_render_templates"),
         [](const Attributes &a, ContextSettings &s) { a.file("file", s.default_render_templates_file); }},
        {idstring("default_win32_shaderlib"),
         [](const Attributes &a, ContextSettings &s) { a.file("file", s.default_shaders_file); }},
    };
    return readers;
}

bool logs_at_construction(int32_t mode)
{
    // FILE_ACCESS_LOG_LEVEL is left out, so "-fl_level" opens no log while the Context is built.
    return mode == AppEnv::FILE_ACCESS_LOG_BOOT || mode == AppEnv::FILE_ACCESS_LOG_LINEAR ||
           mode == AppEnv::FILE_ACCESS_LOG_BUNDLE;
}

} // namespace

const ContextSettings &Context::current_settings()
{
    static const ContextSettings defaults; // read before a Context exists: early start-up, tests
    // Null until the constructor's last step publishes the Context, so calls made during
    // construction get the defaults, not half-read settings. A reference to the defaults never
    // turns into the real ones; fetch it anew once the Context exists.
    Context *context = instance();
    return context != nullptr ? context->settings() : defaults;
}

Context::Context(const std::string &context_file)
{
    AppEnv &env = *AppEnv::instance();
    // The default before the file speaks: a render thread only pays with a second core.
    _settings.threaded_renderer = vko::ProcessorInfo::instance().cores.size() > 1;
    // Read before the context file, whose windows element can only add to it: either place is
    // enough to disable the user folder.
    _settings.user_folder_disabled = vko::ConfigFile::get_string("disable_userfolder") == "true";

    vko::VirtualFileSystem *files = vko::VirtualFileSystem::instance();
    // A file system that exists already is used and stays with its owner; otherwise the Context
    // makes one and keeps it. read_version_file relies on there being an instance by then.
    if (!files) {
        _own_file_system = std::make_unique<vko::VirtualFileSystem>();
        files = _own_file_system.get();
    }
    _mounts = std::make_unique<DataMounts>(env.start_directory);
    // The file system now points into _mounts, so both the catch below and the destructor have to
    // take the root away before the mounts go.
    files->set_root(&_mounts->root(), false);
    try {
        set_current_program("init_game");
        read_context_file(context_file);
        _mounts->mount_data_tree(_settings);
        // The script profiler's dumps go where the crash log goes.
        vko::LuaProfiler::set_dump_folder(user_folder());
        if (logs_at_construction(env.file_access_log_mode)) {
            // Without a logger instance the log is silently left out.
            if (vko::FileAccessLogger *logger = vko::FileAccessLogger::instance())
                logger->open(env.executable_directory + "_file_access_log.xml");
        }
        // Waits for the context file because compile_xml comes from it; a bundled build never
        // compiles on load, whatever the file says.
        vko::XMLDocument::set_compile_on_load(!env.bundled_build && _settings.compile_xml);
        // Settled after the whole file is read, since the two elements may come in either order.
        if (_settings.threaded_culling && !_settings.threaded_renderer)
            _settings.threaded_culling = false;
        record_crash_information();
        read_version_file();
    } catch (...) {
        // The program-wide file system must not keep mounts that go with us.
        files->set_root(nullptr, false);
        // The destructor does not run for an object whose constructor throws, so ~Context cannot
        // do this clean-up. The error itself goes on to the caller.
        throw;
    }
    bool found = false;
    // The key contains short_name, so this has to follow the context file. found separates a
    // missing value, which records nothing, from an empty one.
    const std::string distribution = vko::registry_read_string(
        vko::HKEY_LOCAL_MACHINE, "Software\\Quellan\\" + _settings.short_name, "Distribution", "", &found);
    if (found)
        vko::CrashInfoTable::set("Distribution", distribution);
    // Last, so that others find the Context only when it is complete.
    publish_instance();
}

Context::~Context()
{
    withdraw_instance();
    // Takes the root away only if it is still ours; one set by someone else in the meantime is
    // left in place.
    if (vko::VirtualFileSystem *files = vko::VirtualFileSystem::instance(); files && _mounts &&
                                                                            files->root() == &_mounts->root())
        files->set_root(nullptr, false);
    _mounts.reset();
}

// Both failures, an exception and a false result, end in the same error; the parser's own message
// reaches only the log.
void Context::read_context_file(const std::string &path)
{
    vko::XMLDocument document;
    // Compiled XML is taken only once the data tree is known.
    document.set_skip_compiled(true);
    bool read = false;
    try {
        read = document.parse_from_file(path, 0);
    } catch (const std::exception &error) {
        vko::ERR << "[Context] " << error.what() << std::endl;
    }
    if (!read)
        throw vko::ErrorWithCStack("Could not load context.xml");
    read_settings(document, _settings);
}

// Uses no member, so any settings object can be filled. Elements are applied in document order,
// and a later one overwrites what an earlier one set.
void Context::read_settings(vko::XMLDocument &document, ContextSettings &settings)
{
    const auto &readers = vocabulary();
    for (XMLNode *child : document.children(XMLNode::ELEMENT)) {
        auto reader = readers.find(child->name());
        if (reader != readers.end())
            reader->second(Attributes(*child), settings);
    }
}

// The file is optional: if it is missing or does not parse, AppEnv keeps the branch and revision
// it had, by default "production" and "0".
void Context::read_version_file()
{
    vko::VirtualFileSystem &files = *vko::VirtualFileSystem::instance();
    const std::string &path = _settings.version_file;
    // Either the plain file or its compiled form is enough; the parser is given the plain name in
    // both cases.
    if (!files.exists(path) && !files.exists(vko::inplace::xmb_name(path, 0)))
        return;
    vko::XMLDocument document;
    try {
        if (!document.parse_from_file(path, 0))
            return;
    } catch (const std::exception &) {
        return;   // a version file that does not parse changes nothing
    }
    AppEnv &env = *AppEnv::instance();
    const idstring content("content");
    for (XMLNode *child : document.children(XMLNode::ELEMENT)) {
        if (child->name() == content) {
            Attributes a(*child);
            a.text("branch", env.branch);
            a.text("revision", env.revision);
        }
    }
}

// Runs after the context file is read; called earlier, the report would show defaults.
void Context::record_crash_information()
{
    vko::CrashInfoTable::set("Renderer", _settings.threaded_renderer ? "threaded" : "normal");
    vko::CrashInfoTable::set("Physics", _settings.physics_multithreaded ? "threaded" : "normal");
    vko::CrashInfoTable::set("Language", _settings.platform_language.s());
}

void Context::set_current_program(const std::string &name)
{
    // Drops the last extension: "game.start.lua" becomes "game.start". Without a dot rfind gives
    // npos and substr keeps the whole name, as with "init_game".
    _current_program = idstring(name.substr(0, name.rfind('.')));
}

const std::string &Context::user_storage_folder()
{
    return _mounts->user_storage_folder(_settings.short_name);
}

std::string Context::user_folder()
{
    return _settings.user_folder_disabled ? _mounts->start_directory_folder() : user_storage_folder();
}

bool Context::script_error_recovery() const
{
    // Asked anew on each call because quit_requested may turn true while the program runs; "-q" is
    // already folded into fix_and_continue by read_script.
    return _settings.fix_and_continue && !AppEnv::instance()->quit_requested;
}
