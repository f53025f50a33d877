#pragma once

// The Application: the singleton that owns the script host and every engine
// service of the running server. Construction prints the version line and
// prepares the script side; init creates the services in one fixed order
// (later ones take earlier ones as arguments or find them as singletons),
// with the null render device of 1280 x 720 at 60 Hz and low-quality render
// settings of a server that draws nothing; run starts the boot program and
// runs frames until a script, the console or a signal asks to quit. The
// destructor releases the services in one fixed order.

#include "framepacer.h"

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class NilRenderInterface;
class ProgressIndicator;

namespace openal {
class Device;
class EmptyWorld;
class OggFileInfo;
} // namespace openal

namespace animation {
class AnimationManager;
}

namespace ps3_name_collision {
class SceneManager;
}

namespace vko {

class Application;
VKO_SCRIPT_CLASS(Application, "Application", NoScriptBase);

class CameraDatabase;
class CameraShakeManager;
class Font;
class GlobalTextureManager;
class Input;
class LightmapManager;
class LoadingEnvironment;
class LuaInterpreter;
class MainDatabase;
class MassUnitManager;
class Material;
class MaterialConfigurationCache;
class MeshDumper;
class Network;
class NilRenderDeviceParameters;
class OldLoadingEnvironment;
class Physics;
class PhysicsEffects;
class PhysicsSettings;
class RenderDeviceResourceInterface;
class RenderStateFreezer;
class Save;
class ScoreBoardManager;
class ScriptFileSystem;
class ScriptHost;
class ScriptOpt;
class ScriptSearch;
class ScriptUtility;
class SilhouetteTexturizer;
class SystemInfo;
class TextureCache;
class UnitDatabase;
class VariantMap;
class Vesko;
class VersionControlSystem;
class VideoManager;
class World;
class XMLNode;
namespace atombatcher {
class AtomBatcherManager;
}

class Application : public Singleton<Application>, public ScriptReferenceBase, public ScriptReference<Application> {
public:
    static constexpr uint32_t TYPE_ID = 0xE498749F;
    VKO_SCRIPT_OBJECT(Application, push_cached_handle)

    // The crash text's thread information: the script stack of the crashing
    // thread's interpreter (main or loading thread), in two columns.
    static void write_script_stack(uint32_t thread_id, std::ostream &stream);
    // The channel's texture goes back to the texture cache and the named
    // one ("normal", "cubemap" or "volumemap") is taken counting one user.
    // An unknown channel raises; the material is then left alone.
    static void set_material_texture(Material *material, idstring channel, idstring texture, idstring type);

    // One entry of the scene table.
    struct Scene {
        int32_t pre_clear_flags = 0;
        int32_t post_clear_flags = 0;
        ps3_name_collision::SceneManager *scene_manager = nullptr;
        idstring layer_setup;
        bool loading_scene = false;

        // Fills the entry from a "world" or "scene" element; values the
        // element does not give stay. "layer_setup" is required.
        void load(const XMLNode &node);
    };
    using Scenes = std::map<idstring, Scene>;

    // Needs the Context and the application environment.
    Application();
    ~Application() override;

    // Creates every service; a failure raises and leaves the services made
    // so far in place.
    bool init(ProgressIndicator &progress);
    // Builds the scene table from the scene configuration file.
    void setup_scenes(const std::string &path);
    // Starts the boot program and runs frames until quit is set, then
    // calls the program's "destroy".
    void run();
    // Starts a script program: a new interpreter with the application's
    // globals and the surviving "Global" runs its script, then its "init".
    // Every flag it sets is restored when it fails.
    void exec_program(const std::string &program, const std::string &context);
    // One frame: pending programs, clocks, pacer, the scripts' update and
    // render calls around the services. Answers false.
    bool frame();
    void apply_pause();
    // Ends the run after the current frame.
    void quit();
    bool quit_set() const { return _quit; }
    // The wait after a recovered script error: serves the console until
    // "continue", "quit" or a quit signal.
    void wait_for_continue(const std::string &error, bool render);
    void run_reduced_frame(const std::string &error, bool render);
    void refresh_debug_flags();
    // The debug switch of the name, added as false on first request. Callers
    // keep the reference; the frame gives it the truth of the script global
    // of the same name.
    bool &debug_flag(idstring name);
    void update_network();
    // A fresh interpreter with the globals and the surviving "Global",
    // attached to the remote debugger, runs the script file.
    void reset_interpreter(const std::string &script_file);
    void publish_globals(LuaInterpreter &interpreter);

    // Script side of the program switch and the pacer.
    void exec(const std::string &program, const std::string &context);
    const std::string &running_program() const { return _running_program; }
    const std::string &program_path() const { return _program_path; }
    uint32_t frame_count() const { return _frame_count; }
    bool paused() const { return _paused; }
    void set_pause_requested(bool pause) { _pause_requested = pause; }
    bool pause_requested() const { return _pause_requested; }
    void request_continue() { _continue_requested = true; }
    FramePacer &frame_pacer() { return _frame_pacer; }
    VariantMap &render_caps() { return *_render_caps; }

    bool initialised() const { return _initialised; }
    float fixed_step() const { return _fixed_step; }
    int32_t screen_width() const { return _screen_width; }
    int32_t screen_height() const { return _screen_height; }
    VariantMap &render_settings() { return *_render_settings; }
    const Scenes &scenes() const { return _scenes; }
    Scenes &scenes() { return _scenes; }
    LuaInterpreter &interpreter();
    NilRenderInterface *render_interface() const { return _render_interface.get(); }
    uint64_t memory_in_use_at_start() const { return _memory_in_use_at_start; }

    // The version-control front's revision of the path, and its log of the
    // path between two revisions.
    std::string revision(const std::string &path);
    std::string log(const std::string &path, const std::string &from, const std::string &to);

    // Values the scripts keep across program switches.
    VariantMap &data() { return *_data; }
    bool in_focus() const { return _in_focus; }
    const std::string &pending_program() const { return _pending_program; }
    const std::string &pending_level() const { return _pending_level; }
    // Frames per second from the pacer's smoothed step.
    float fps() const;
    float warning_until() const { return _warning_until; }
    // Keeps the warning up for the seconds from now on the wall_running
    // clock; an earlier, later end stays.
    void warn(const std::string &text, float seconds);
    // The "-qa" statistics box of an updating frame.
    void draw_overlay();
    // Children started without waiting are reaped once a frame.
    void reap_children();
    // Changes the layer setup of a scene table entry; an unknown scene is
    // reported and changes nothing.
    void set_scene_layer_setup(idstring scene, idstring layer_setup);

private:
    // The Draw service's drawer ages its batches, with ageing on.
    void age_debug_shapes();
    void print_version_line();
    void set_default_render_settings();
    void set_server_render_settings();
    void create_heaps();
    void open_main_database();
    void create_render_side();
    void create_sound();
    // The named global of the running program: a missing required one is
    // the script's error, a missing optional one is skipped.
    void call_script(const char *name, bool required);
    void call_script(const char *name, bool required, double time, float delta);
    void clear_stack();
    void register_console_commands();
    void console_continue(const std::string &name, const std::string &arguments);
    void console_quit(const std::string &name, const std::string &arguments);

    // The display record: replaced by init from the null device.
    float _fixed_step = 1.0f / 60.0f;
    int32_t _screen_width = 640;
    int32_t _screen_height = 480;
    bool _in_focus = true;
    bool _paused = false;
    bool _pause_requested = false;
    std::string _running_program;
    std::string _pending_program;
    std::string _pending_level;
    std::string _program_path;
    int32_t _main_thread_id = 0;
    uint32_t _frame_count = 0;
    bool _initialised = false;
    bool _starting_program = false;
    bool _quit = false;
    bool _continue_requested = false;
    float _warning_until = 0.0f;
    FramePacer _frame_pacer;
    uint64_t _memory_in_use_at_start = 0;
    // A deque: the references debug_flag hands out stay valid as it grows.
    std::deque<std::pair<idstring, bool>> _flags;
    std::mutex _flags_lock;

    std::unique_ptr<ScriptHost> _script_host;
    std::unique_ptr<VariantMap> _render_settings;
    std::unique_ptr<VariantMap> _render_caps;
    std::unique_ptr<VariantMap> _data;
    std::unique_ptr<VersionControlSystem> _version_control;
    std::unique_ptr<TextureCache> _texture_cache;
    std::unique_ptr<Font> _default_font;  // the data tree's "vesko", or none
    std::unique_ptr<MainDatabase> _main_database;
    std::unique_ptr<MaterialConfigurationCache> _material_configurations;
    std::unique_ptr<GlobalTextureManager> _global_textures;
    std::unique_ptr<SystemInfo> _system_info;
    std::unique_ptr<RenderDeviceResourceInterface> _render_device_resources;
    std::unique_ptr<RenderStateFreezer> _render_state_freezer;
    std::unique_ptr<Vesko> _engine_root;
    std::unique_ptr<NilRenderDeviceParameters> _render_device_parameters;
    std::unique_ptr<NilRenderInterface> _render_interface;
    std::unique_ptr<VideoManager> _video_manager;
    std::unique_ptr<OldLoadingEnvironment> _old_loading_environment;
    std::unique_ptr<LoadingEnvironment> _loading_environment;
    std::unique_ptr<UnitDatabase> _unit_database;
    std::unique_ptr<animation::AnimationManager> _animation_manager;
    std::unique_ptr<MassUnitManager> _mass_unit_manager;
    std::unique_ptr<World> _world;
    std::unique_ptr<ScriptOpt> _script_opt;
    std::unique_ptr<atombatcher::AtomBatcherManager> _atom_batcher;
    std::unique_ptr<SilhouetteTexturizer> _silhouette_texturizer;
    std::unique_ptr<MeshDumper> _mesh_dumper;
    std::unique_ptr<ScriptUtility> _script_utility;
    std::unique_ptr<Input> _input;
    std::unique_ptr<ScriptSearch> _search;
    std::unique_ptr<ScriptFileSystem> _script_file_system;
    Scenes _scenes;
    std::vector<std::unique_ptr<ps3_name_collision::SceneManager>> _scene_objects;
    std::unique_ptr<openal::OggFileInfo> _ogg_file_info;
    std::unique_ptr<openal::Device> _sound_device;
    std::unique_ptr<openal::EmptyWorld> _sound_world;
    std::unique_ptr<Network> _network;
    std::unique_ptr<PhysicsSettings> _physics_settings;
    std::unique_ptr<Save> _save;
    std::unique_ptr<ScoreBoardManager> _scoreboards;
    std::unique_ptr<LightmapManager> _lightmap_manager;
    std::unique_ptr<Physics> _physics;
    std::unique_ptr<PhysicsEffects> _fx_interface;
    std::unique_ptr<CameraShakeManager> _camera_shakes;
    std::unique_ptr<CameraDatabase> _camera_database;
};

// The arguments from `first` on through the script's tostring, joined by
// tabs: the line of print and of Application:debug.
std::string joined_tostrings(lua_State *L, int first);
// "print" and "print_cmd" of every state the Application prepares, the
// loading screen's included: that line on INF.
int script_print(lua_State *L);
// The file a script program (or loading script) of that name runs from.
std::string program_file(const std::string &program);

// Process-wide state the scripts reach through the Application.
// The debug-scope stack: only the scripts push and pop it.
std::vector<std::string> &debug_scopes();

// The colours of the debug drawing, 0xAARRGGBB with alpha 255: each part
// clamped to [0, 1] then scaled, or scaled with only its low 8 bits kept.
uint32_t clamped_color(float r, float g, float b);
uint32_t wrapped_color(float r, float g, float b);

} // namespace vko
