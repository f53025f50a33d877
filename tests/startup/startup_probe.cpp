// vko_startup_probe [server options] -- [steps]
//
// Runs the server's start-up as corvalen-server does, then, in place of the
// Application, carries out each step and writes what it found on standard
// output as "probe: " lines:
//   dump               every setting of the Context and of the application environment
//   read:PATH          the content of a file of the program-wide file system
//   write:PATH=TEXT    writes a file through the program-wide file system

#include "startup.h"

#include "settings/appenv.h"
#include "settings/context.h"

#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/luaprofiler.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The steps live at namespace scope because run_steps goes to the start-up code as a plain
// function without arguments. main fills the list before that call.
std::vector<std::string> probe_steps;

// The line is flushed at once so that it reaches the reader even if the process later ends without
// closing its streams.
void say(const std::string &line)
{
    const std::string text = "probe: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// SHOW picks one of these overloads by the type of the field. A plain C string must not be passed:
// its pointer converts to bool before std::string is considered, so it would print "true".
std::string shown(const std::string &value) { return value; }
std::string shown(bool value) { return value ? "true" : "false"; }
std::string shown(int32_t value) { return std::to_string(value); }
// %g keeps six significant digits and drops trailing zeros, so 30.0f prints as "30" and 0.1f as
// "0.1".
std::string shown(float value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}
std::string shown(vko::idstring value) { return value.s(); }

// The field is used twice, as text for the label and as a member access for the value. SHOW(s,
// editor) gives "editor = true" or "editor = false", and a nested member such as
// data_compiler_settings.compile works as well. The record's own name is not printed.
#define SHOW(record, field) say(#field " = " + shown(record.field))

// Both singletons must exist by now, which is why this runs as a step after start-up and not from
// main. The lines come out in the order written here, under the exact member names, so renaming a
// member also changes the output.
void dump()
{
    Context &context = *Context::instance();
    const ContextSettings &s = context.settings();
    SHOW(s, data_path);
    SHOW(s, textures_path);
    SHOW(s, levels_path);
    SHOW(s, effects_path);
    SHOW(s, objects_path);
    SHOW(s, units_path);
    SHOW(s, fonts_path);
    SHOW(s, boot_program);
    SHOW(s, default_render_templates_file);
    SHOW(s, default_shaders_file);
    SHOW(s, renderer_settings_file);
    SHOW(s, layers_file);
    SHOW(s, scenes_file);
    SHOW(s, instance_structs_file);
    SHOW(s, physics_settings_file);
    SHOW(s, network_settings_file);
    SHOW(s, camera_shakes_file);
    SHOW(s, cameras_file);
    SHOW(s, fxbin_file);
    SHOW(s, animation_def_file);
    SHOW(s, state_machine_file);
    SHOW(s, decals_file);
    SHOW(s, global_materials_file);
    SHOW(s, db_entry);
    SHOW(s, core_db_entry);
    SHOW(s, default_language);
    SHOW(s, editor);
    SHOW(s, mode);
    SHOW(s, update_extensions_last);
    SHOW(s, fix_and_continue);
    SHOW(s, core);
    SHOW(s, build_tree);
    SHOW(s, build_tree_reject_patterns);
    SHOW(s, user_folder_disabled);
    SHOW(s, threaded_renderer);
    SHOW(s, threaded_culling);
    SHOW(s, physx_effects);
    SHOW(s, physx_fluids);
    SHOW(s, physics_multithreaded);
    SHOW(s, physics_disable_hardware);
    SHOW(s, vrd_connection);
    SHOW(s, physics_fps);
    SHOW(s, effects_multithreaded);
    SHOW(s, effects_quality);
    SHOW(s, effect_light_pool_size);
    SHOW(s, use_new_parser);
    SHOW(s, simulate_bandwidth);
    SHOW(s, simulate_latency_min);
    SHOW(s, simulate_latency_max);
    SHOW(s, simulate_packet_loss);
    SHOW(s, simulate_out_of_order);
    SHOW(s, compile_xml);
    SHOW(s, compile_mopps);
    SHOW(s, compile_scripts);
    SHOW(s, compile_texture_db);
    SHOW(s, short_name);
    SHOW(s, long_name);
    SHOW(s, full_name);
    SHOW(s, force_video_mem);
    SHOW(s, installer);
    SHOW(s, default_to_fullscreen);
    SHOW(s, disable_windows_key);
    SHOW(s, pause_on_inactive);
    SHOW(s, calc_video_mem_adjust);
    SHOW(s, effects_print_warning);
    SHOW(s, version_file);
    SHOW(s, static_texture_scope_file);
    SHOW(s, debug_build);
    SHOW(s, platform_language);
    SHOW(s, new_rpc_packet_ids);
    // These values come from member functions, which SHOW could not label cleanly, so their lines
    // are spelled out.
    say("current_program = " + context.current_program().s());
    say("script_error_recovery = " + shown(context.script_error_recovery()));
    say("user_folder = " + context.user_folder());
    say("profiler_dump_folder = " + vko::LuaProfiler::dump_folder());

    const AppEnv &env = *AppEnv::instance();
    SHOW(env, file_access_log_mode);
    SHOW(env, network_config);
    SHOW(env, bundled_build);
    SHOW(env, start_directory);
    SHOW(env, user_directory);
    SHOW(env, uses_user_folder);
    SHOW(env, branch);
    SHOW(env, revision);
    SHOW(env, version);
    SHOW(env, relaunch_and_recover);
    SHOW(env, show_overlay);
    SHOW(env, exit_detect);
    SHOW(env, data_compiler_settings.compile);
}

// A missing file is reported as a line of output and the remaining steps still run.
void read(const std::string &path)
{
    vko::Archive file = vko::VirtualFileSystem::instance()->open(path, "r", std::string(), 0);
    if (!vko::Archive::valid(file)) {
        say("read " + path + " missing");
        return;
    }
    // The buffer is sized first and filled in one read. The content is printed unchanged, so a
    // file with several lines continues on lines without the "probe: " prefix.
    std::string text(static_cast<size_t>(file.size()), '\0');
    file.checked_read(text.data(), static_cast<uint32_t>(text.size()));
    say("read " + path + " = " + text);
}

// An existing file or a new one is opened for writing through the same file system that read uses,
// so a later read step can look at the result.
void write(const std::string &path, const std::string &text)
{
    vko::Archive file = vko::VirtualFileSystem::instance()->open(path, "w", std::string(), 0);
    if (!vko::Archive::valid(file)) {
        say("write " + path + " refused");
        return;
    }
    file.checked_write(text.data(), static_cast<uint32_t>(text.size()));
    // Closed explicitly so that the success line appears only after the file has been closed.
    file.close();
    say("wrote " + path);
}

// Carries out the steps in command-line order. rfind with position 0 can match only at the start,
// which makes it a prefix test. A write step is split at its first '=': in "write:a.txt=hello"
// that is position 11, so the path is the 5 characters from 6 and the text starts at 12. Later '='
// characters belong to the text, and the path cannot contain one. An unrecognised step is reported
// and skipped.
void run_steps()
{
    for (const std::string &step : probe_steps) {
        if (step == "dump")
            dump();
        else if (step.rfind("read:", 0) == 0)
            read(step.substr(5));
        else if (step.rfind("write:", 0) == 0)
            write(step.substr(6, step.find('=') - 6), step.substr(std::min(step.size(), step.find('=') + 1)));
        else
            say("unknown step " + step);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> arguments = vko::startup::command_line(argc, argv);
    // The first "--" separates the two groups; a second one would be taken as a step. Without any,
    // all arguments go to the server and no step runs.
    auto separator = std::find(arguments.begin(), arguments.end(), "--");
    if (separator != arguments.end()) {
        // The steps have to be copied before the erase, which destroys them along with the
        // separator.
        probe_steps.assign(separator + 1, arguments.end());
        arguments.erase(separator, arguments.end());
    }
    vko::startup::run_protected(arguments, &run_steps);
}
