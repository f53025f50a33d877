#pragma once

// The data layout and run modes of one run, read once from the context file
// at start-up. Construction puts the program-wide file system in place, reads
// the context file, mounts the data tree (datamounts.h), reads the data
// version file and records a few facts for crash reports. Afterwards the
// Context is read-only, apart from the effects quality and the name of the
// running program, and it lives to the end of the process.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vko {
class VirtualFileSystem;
class XMLDocument;
}
class DataMounts;

// Paths and files are kept in the engine's normalised form ('\' separators,
// no leading one, directories with exactly one trailing one), texts as
// written, names interned.
struct ContextSettings {
    std::string data_path = "\\data\\";
    std::string textures_path = "\\data\\textures\\";
    std::string levels_path = "\\data\\levels\\";
    std::string effects_path = "\\data\\effects\\";
    std::string objects_path = "\\data\\objects\\";
    std::string units_path = "\\data\\units\\";
    std::string fonts_path = "\\data\\fonts\\";
    std::string boot_program = "main";
    std::string default_render_templates_file = "\\data\\shaders\\default_render_templates.xml";
    std::string default_shaders_file = "\\data\\shaders\\win32\\default_shaders";
    std::string renderer_settings_file = "\\data\\settings\\renderer_settings.xml";
    std::string layers_file = "\\data\\settings\\layers.xml";
    std::string scenes_file = "\\data\\settings\\scenes.xml";
    std::string instance_structs_file = "\\data\\settings\\instance_structs.xml";
    std::string physics_settings_file;
    std::string network_settings_file;
    std::string camera_shakes_file;
    std::string cameras_file;
    std::string fxbin_file = "\\fxbin.bin";
    std::string animation_def_file;
    std::string state_machine_file;
    std::string decals_file;
    std::string global_materials_file;
    vko::idstring db_entry;
    vko::idstring core_db_entry{"materials"};
    vko::idstring default_language{"english"};
    bool editor = false;
    vko::idstring mode{"normal"};
    bool update_extensions_last = false;
    bool fix_and_continue = false;
    std::string core;
    bool build_tree = true;
    std::string build_tree_reject_patterns = ".svn";
    bool user_folder_disabled = false;
    bool threaded_renderer = false;   // true on a machine of more than one core
    bool threaded_culling = false;
    bool physx_effects = true;
    bool physx_fluids = false;
    bool physics_multithreaded = false;
    bool physics_disable_hardware = false;
    std::string vrd_connection;
    int32_t physics_fps = 30;
    bool effects_multithreaded = true;
    float effects_quality = 0.5f;
    int32_t effect_light_pool_size = 10;
    bool use_new_parser = false;
    float simulate_bandwidth = 0;
    float simulate_latency_min = 0;
    float simulate_latency_max = 0;
    float simulate_packet_loss = 0;
    bool simulate_out_of_order = false;
    bool compile_xml = true;
    bool compile_mopps = true;
    bool compile_scripts = true;
    bool compile_texture_db = true;
    std::string short_name = "Unnamed";
    std::string long_name = "Unnamed game";
    std::string full_name = "Unnamed game";
    int32_t force_video_mem = 0;
    bool installer = false;
    bool default_to_fullscreen = true;
    bool disable_windows_key = true;
    bool pause_on_inactive = false;
    bool calc_video_mem_adjust = false;
    bool effects_print_warning = true;

    // Not set by the context file.
    std::string version_file = "\\data\\settings\\version.xml";
    std::string static_texture_scope_file = "\\data\\settings\\static_texture_scope.xml";
    bool debug_build = false;
    // The game language the platform service reports; empty without one.
    vko::idstring platform_language;
    // The Network sends remote procedure calls with the packet ids 104 to 106.
    bool new_rpc_packet_ids = true;
};

class Context : public vko::Singleton<Context> {
public:
    // Raises vko::ErrorWithCStack "Could not load context.xml" when the file
    // is missing or does not parse; errors of the user storage leave too.
    explicit Context(const std::string &context_file);
    ~Context() override;

    const ContextSettings &settings() const { return _settings; }
    // The running context's settings, or the defaults before there is one.
    static const ContextSettings &current_settings();

    // The script program that runs, without its extension.
    vko::idstring current_program() const { return _current_program; }
    void set_current_program(const std::string &name);
    void set_effects_quality(float quality) { _settings.effects_quality = quality; }

    // Where this user's files of this game are kept; made on first use.
    const std::string &user_storage_folder();
    // Where the run writes: the user storage folder, or the start directory
    // when user folders are disabled.
    std::string user_folder();

    // Recovery from script errors is on and no quit has been requested.
    bool script_error_recovery() const;

    // What a parsed context file sets: the elements it knows, in order;
    // others are passed over.
    static void read_settings(vko::XMLDocument &document, ContextSettings &settings);

private:
    void read_context_file(const std::string &path);
    void read_version_file();
    void record_crash_information();

    ContextSettings _settings;
    vko::idstring _current_program;
    std::unique_ptr<vko::VirtualFileSystem> _own_file_system;
    std::unique_ptr<DataMounts> _mounts;
};
