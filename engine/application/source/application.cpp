#include "application.h"

#include "crashlog.h"
#include "fonts/fontfactory.h"
#include "progressindicator.h"
#include "settings/appenv.h"
#include "settings/context.h"

#include "animation/animationblender.h"
#include "animation/animationmanager.h"
#include "animation/cutscene.h"
#include "animation/trigger.h"
#include "camera/cameradatabase.h"
#include "camera/camerashakemanager.h"
#include "camera/popcontroller.h"
#include "input/input.h"
#include "input/inputrecorder.h"
#include "loading/loadingenvironment.h"
#include "loading/oldloadingenvironment.h"
#include "navigation/scriptsearch.h"
#include "network/http.h"
#include "network/network.h"
#include "network/savedunits.h"
#include "network/scoreboardmanager.h"
#include "network/synchronizer.h"
#include "network/worldlevels.h"
#include "particlesystem/effectmanager.h"
#include "particlesystem/scriptevent.h"
#include "physics/body.h"
#include "physics/clothmanagerquellan.h"
#include "physics/deflectionmanager.h"
#include "physics/fxinterface.h"
#include "physics/physics.h"
#include "physics/physicssettings.h"
#include "physics/slotmask.h"
#include "physics/vehicle.h"
#include "physics/wind.h"
#include "render/draw.h"
#include "render/frameoverlay.h"
#include "render/lightmapmanager.h"
#include "render/meshdumper.h"
#include "render/nilrenderinterface.h"
#include "render/silhouettetexturizer.h"
#include "scene/texturecache.h"
#include "scene/cullingmanager.h"
#include "scene/layermanager.h"
#include "scene/level.h"
#include "scene/massunitmanager.h"
#include "scene/save.h"
#include "scene/scenemanager.h"
#include "scene/scenetable.h"
#include "settings/datapath.h"
#include "utility/debugflags.h"
#include "utility/localizer.h"
#include "utility/scriptopt.h"
#include "utility/scriptprint.h"
#include "utility/scriptutility.h"
#include "utility/systeminfo.h"
#include "world/physiceffectmanager.h"
#include "world/unitdatabase.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include "openal/device.h"
#include "openal/deviceinfo.h"
#include "openal/emptyworld.h"
#include "openal/oggfileinfo.h"
#include "openal/soundbase.h"
#include "openal/soundinstance.h"
#include "openal/soundobject.h"

#include "platform/steam/steamutils.h"
#include "qrn/platformservices.h"
#include "qrn/steam.h"

#include "scene/materialconfigurationcache.h"
#include "scene/materialmanager.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/config/scriptfilesystem.h"
#include "veskox/config/subversion.h"
#include "veskox/config/versioncontrolsystem.h"
#include "veskox/crash/crashhandler.h"
#include "veskox/crash/crashinfo.h"
#include "veskox/crash/systeminfo.h"
#include "veskox/device/globaltexturemanager.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/device/videomanager.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/fonts/font.h"
#include "veskox/fonts/fontcache.h"
#include "veskox/memory/memorylimits.h"
#include "veskox/profiling/benchmark.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/profiling/profiler.h"
#include "veskox/profiling/vtune.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/statstext.h"
#include "veskox/scene/lightintensitydb.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/luadebugger.h"
#include "veskox/script/luaremotedebugger.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptcolor.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scripthost.h"
#include "veskox/script/scriptinterrupt.h"
#include "veskox/script/scriptmath.h"
#include "veskox/script/scriptoobb.h"
#include "veskox/script/scriptpolar.h"
#include "veskox/script/scriptpolygon2d.h"
#include "veskox/script/scriptutf8.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/variant.h"
#include "veskox/streaming/filerequestmanager.h"
#include "veskox/streaming/linearfilemanager.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlnode.h"

#include "veskox/console/consoleserver.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/referencecounted.h"

#include "platform/clock.h"
#include "platform/signals.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "lauxlib.h"
#include "lua.h"

namespace vko {

namespace {

// The server's null device: 1280 x 720 at 60 Hz.
constexpr int32_t REFRESH_RATE = 60;
constexpr float SCREEN_WIDTH = 1280.0f;
constexpr float SCREEN_HEIGHT = 720.0f;

// The engine root's debug line objects the frame clears: the general one
// (scripts' draw_line), the frame's own, its screen-space one, and the one
// drawn into whether or not the game is paused.
constexpr uint32_t GENERAL_LINES = 0;
constexpr uint32_t FRAME_LINES = 1;
constexpr uint32_t SCREEN_LINES = 3;
constexpr uint32_t UNPAUSED_LINES = 4;

// One flag for both render sides: the freezer is threaded exactly when the
// rendering environment is deferred. Never on the server, whatever the
// context says about a threaded renderer: render copies are the game
// copies, so nothing queued can wait for a flush that does not come.
constexpr bool DEFERRED_RENDERING = false;

void write_console(const char *text) { std::fwrite(text, 1, std::char_traits<char>::length(text), stdout); }

template <class T> void delete_existing() { delete T::existing_instance(); }

// The services made on first use, in the order the teardown deletes them;
// each clears its instance pointer.
const struct {
    const char *name;
    void (*destroy)();
} FIRST_USE_SINGLETONS[] = {
    {"Http", &delete_existing<Http>},
    {"Draw", &delete_existing<Draw>},
    {"DeflectionManager", &delete_existing<DeflectionManager>},
    {"ClothManagerQuellan", &delete_existing<ClothManagerQuellan>},
    {"Localizer", &delete_existing<Localizer>},
    {"InputRecorder", &delete_existing<InputRecorder>},
    {"Synchronizer", &delete_existing<Synchronizer>},
    {"Wind", &delete_existing<Wind>},
    {"FileRequestManager", &FileRequestManager::destroy_instance},
    {"TimerManager", &delete_existing<TimerManager>},
    {"TriggerExpressions", &animation::TriggerAction::destroy_expression_context},
    {"DeviceInfo", &delete_existing<openal::DeviceInfo>},
    {"Benchmark", &delete_existing<Benchmark>},
    {"Profiler", &delete_existing<Profiler>},
    {"AppEnv", &delete_existing<AppEnv>},
    {"ConfigFile", &ConfigFile::destroy},
};

Variant vector3(float x, float y, float z) { return Variant(ScriptVector3(Vector3(x, y, z))); }

const ContextSettings &context() { return Context::instance()->settings(); }

// The platform's application id; the server has no logged-on user.
uint32_t platform_app_id()
{
    ISteamUtils *utils = SteamUtils();
    return utils ? utils->GetAppID() : 0;
}

// The frame's two flushes: with statics after the render callback, without
// once the render interface's frame work is done.
void flush_render_state(bool with_statics)
{
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->flush(with_statics);
}

} // namespace

// What the Application owns and remembers; callers reach it only through
// the Application's own methods.
struct Application::State {
    explicit State(Application &owner) : application(owner) {}

    static void print_version_line();
    static void create_heaps();
    void set_default_render_settings();
    void set_server_render_settings();
    void open_main_database();
    void create_render_side();
    void create_sound();
    // The Draw service's drawer ages its batches, with ageing on.
    static void age_debug_shapes();
    // The named global of the running program: a missing required one is
    // the script's error, a missing optional one is skipped.
    void call_script(const char *name, bool required);
    void call_script(const char *name, bool required, double time, float delta);
    void clear_stack();
    void register_console_commands();
    void console_continue(const std::string &name, const std::string &arguments);
    void console_quit(const std::string &name, const std::string &arguments);
    void apply_pause();
    // The wait after a recovered script error: serves the console until
    // "continue", "quit" or a quit signal.
    void wait_for_continue(const std::string &error, bool render);
    void run_reduced_frame(const std::string &error, bool render);
    void refresh_debug_flags();
    void update_network();
    // A fresh interpreter with the globals and the surviving "Global",
    // attached to the remote debugger, runs the script file.
    void reset_interpreter(const std::string &script_file);
    // The "-qa" statistics box of an updating frame.
    void draw_overlay();

    Application &application;
    // The display record: replaced by init from the null device.
    float fixed_step = 1.0f / 60.0f;
    int32_t screen_width = 640;
    int32_t screen_height = 480;
    bool in_focus = true;
    bool paused = false;
    bool pause_requested = false;
    std::string running_program;
    std::string pending_program;
    std::string pending_level;
    std::string program_path;
    int32_t main_thread_id = 0;
    uint32_t frame_count = 0;
    bool initialised = false;
    bool starting_program = false;
    bool quit = false;
    bool continue_requested = false;
    float warning_until = 0.0f;
    FramePacer frame_pacer;
    uint64_t memory_in_use_at_start = 0;
    DebugFlags debug_flags;

    std::unique_ptr<ScriptHost> script_host;
    std::unique_ptr<VariantMap> render_settings = std::make_unique<VariantMap>();
    std::unique_ptr<VariantMap> render_caps = std::make_unique<VariantMap>();
    std::unique_ptr<VariantMap> data = std::make_unique<VariantMap>();
    std::unique_ptr<VersionControlSystem> version_control;
    std::unique_ptr<TextureCache> texture_cache;
    std::unique_ptr<Font> default_font;  // the data tree's "vesko", or none
    std::unique_ptr<MainDatabase> main_database;
    std::unique_ptr<MaterialConfigurationCache> material_configurations;
    std::unique_ptr<GlobalTextureManager> global_textures;
    std::unique_ptr<SystemInfo> system_info;
    std::unique_ptr<RenderDeviceResourceInterface> render_device_resources;
    std::unique_ptr<RenderStateFreezer> render_state_freezer;
    std::unique_ptr<Vesko> engine_root;
    std::unique_ptr<NilRenderDeviceParameters> render_device_parameters;
    std::unique_ptr<NilRenderInterface> render_interface;
    std::unique_ptr<VideoManager> video_manager;
    std::unique_ptr<OldLoadingEnvironment> old_loading_environment;
    std::unique_ptr<LoadingEnvironment> loading_environment;
    std::unique_ptr<UnitDatabase> unit_database;
    std::unique_ptr<animation::AnimationManager> animation_manager;
    std::unique_ptr<MassUnitManager> mass_unit_manager;
    std::unique_ptr<World> world;
    std::unique_ptr<ScriptOpt> script_opt;
    std::unique_ptr<atombatcher::AtomBatcherManager> atom_batcher;
    std::unique_ptr<SilhouetteTexturizer> silhouette_texturizer;
    std::unique_ptr<MeshDumper> mesh_dumper;
    std::unique_ptr<ScriptUtility> script_utility;
    std::unique_ptr<Input> input;
    std::unique_ptr<ScriptSearch> search;
    std::unique_ptr<ScriptFileSystem> script_file_system;
    SceneTable scene_table;
    std::unique_ptr<openal::OggFileInfo> ogg_file_info;
    std::unique_ptr<openal::Device> sound_device;
    std::unique_ptr<openal::EmptyWorld> sound_world;
    std::unique_ptr<Network> network;
    std::unique_ptr<PhysicsSettings> physics_settings;
    std::unique_ptr<SavedUnits> saved_units; // goes after the Save that uses it
    std::unique_ptr<Save> save;
    std::unique_ptr<ScoreBoardManager> scoreboards;
    std::unique_ptr<LightmapManager> lightmap_manager;
    std::unique_ptr<Physics> physics;
    std::unique_ptr<FXInterface> fx_interface;
    std::unique_ptr<CameraShakeManager> camera_shakes;
    std::unique_ptr<CameraDatabase> camera_database;
};

const std::string &Application::running_program() const { return _state->running_program; }
const std::string &Application::program_path() const { return _state->program_path; }
uint32_t Application::frame_count() const { return _state->frame_count; }
bool Application::paused() const { return _state->paused; }
void Application::set_pause_requested(bool pause) { _state->pause_requested = pause; }
bool Application::pause_requested() const { return _state->pause_requested; }
FramePacer &Application::frame_pacer() { return _state->frame_pacer; }
bool Application::initialised() const { return _state->initialised; }
float Application::fixed_step() const { return _state->fixed_step; }
int32_t Application::screen_width() const { return _state->screen_width; }
int32_t Application::screen_height() const { return _state->screen_height; }
VariantMap &Application::render_settings() { return *_state->render_settings; }
const Application::Scenes &Application::scenes() const { return _state->scene_table.scenes(); }
Application::Scenes &Application::scenes() { return _state->scene_table.scenes(); }
NilRenderInterface *Application::render_interface() const { return _state->render_interface.get(); }
Vector3 Application::last_camera_position() const
{
    return _state->render_interface ? _state->render_interface->last_camera().position : Vector3();
}
uint64_t Application::memory_in_use_at_start() const { return _state->memory_in_use_at_start; }
VariantMap &Application::data() { return *_state->data; }
bool Application::in_focus() const { return _state->in_focus; }
const std::string &Application::pending_program() const { return _state->pending_program; }
const std::string &Application::pending_level() const { return _state->pending_level; }
float Application::warning_until() const { return _state->warning_until; }

Application::Application()
    : _state(std::make_unique<State>(*this))
{
    qrn::connect_platform_services();
    _state->print_version_line();
    publish_instance();
    MemoryStatus memory;
    memory_status(memory);
    _state->memory_in_use_at_start = memory.used_physical;
    _state->create_heaps();
    // Every state's math library seeds itself from cryptrand, which mixes in
    // the game clock: handed in before the first state opens.
    script::set_game_clock_reader([] { return TimerManager::instance()->game().time(); });
    // Blended animations never move in the frame they start: they read the
    // frame number from here.
    animation::set_frame_reader([] {
        const Application *application = Application::instance();
        return application ? application->frame_count() : 0u;
    });
    // The scenes sit below the Application: they read its first pause flag
    // and wait for its render interface through these.
    ps3_name_collision::SceneManager::paused_reader = [] {
        const Application *application = Application::instance();
        return application != nullptr && application->paused();
    };
    ps3_name_collision::SceneManager::render_work_finisher = [] {
        if (const Application *application = Application::instance(); application && application->render_interface())
            application->render_interface()->synchronise(0, 0);
    };
    // So do the particle effects, which settle it and render inside its environments.
    effects_tng::EffectManager::render_interface_reader = []() -> RenderInterfaceBase * {
        const Application *application = Application::instance();
        return application != nullptr ? application->render_interface() : nullptr;
    };
    // Vehicles sit below the network: their wheels follow the shown chassis
    // on a client, which they learn through this.
    Vehicle::set_client_reader([] {
        const Network *network = Network::instance();
        return network != nullptr && network->is_client();
    });
    ScriptHost::Settings settings = ScriptHost::Settings::from_settings_file();
    settings.memory_lua_limit_mb = MemoryLimits::lua;
    _state->script_host = std::make_unique<ScriptHost>(settings, [this](LuaInterpreter &interpreter) {
        publish_globals(interpreter);
    });
    _state->set_default_render_settings();
}

// Services go in a fixed order: users before what they use, the scripts'
// interpreter after everything scripts may still reach through "Global".
Application::~Application()
{
    CrashHandler::remove_thread_information_callback(&Application::write_script_stack);
    if (ConsoleServer *console = ConsoleServer::instance()) {
        console->unregister_command("continue");
        console->unregister_command("quit");
    }
    GarbageCollector::instance().thread_queue().set_immediate(true);
    _state->scoreboards.reset();
    _state->lightmap_manager.reset();
    CutScene::destroy_all(); // while their units' blenders are still there to be let go
    _state->scene_table.clear();
    _state->world.reset();
    PhysicsEffects::EffectManager::set_camera_position_reader(nullptr); // it reads this Application
    flush_render_state(true);
    GarbageCollector::instance().thread_queue().delete_all();
    flush_render_state(false);
    _state->old_loading_environment.reset();
    _state->loading_environment.reset();
    _state->version_control.reset();
    _state->script_opt.reset();
    _state->save.reset();
    _state->physics.reset();
    _state->physics_settings.reset();
    _state->input.reset();
    _state->search.reset();
    _state->script_file_system.reset();
    if (_state->render_interface != nullptr)
        _state->render_interface->destroy_all_viewports();
    LuaRemoteDebugger::instance().detach();
    // Sets the script-shutdown flag, then closes the interpreter.
    _state->script_host.reset();
    if (_state->default_font)
        _state->engine_root->stats_text().set_font(nullptr);
    _state->default_font.reset();
    _state->video_manager.reset();
    _state->animation_manager.reset();
    _state->unit_database.reset();
    _state->mass_unit_manager.reset();
    delete FontCache::existing_instance();  // its fonts give their textures back to the texture cache
    MaterialManager::delete_program_wide(); // gives back to the caches below
    _state->global_textures.reset();
    _state->material_configurations.reset();
    _state->texture_cache.reset();
    _state->atom_batcher.reset();
    _state->render_device_resources.reset();
    _state->render_interface.reset();
    _state->mesh_dumper.reset();
    _state->script_utility.reset();
    _state->sound_world.reset();
    _state->sound_device.reset();
    _state->fx_interface.reset();
    _state->ogg_file_info.reset();
    _state->network.reset();
    _state->render_device_parameters.reset();
    _state->silhouette_texturizer.reset();
    _state->system_info.reset();
    _state->main_database.reset();
    _state->camera_shakes.reset();
    _state->camera_database.reset();
    if (Synchronizer *synchronizer = Synchronizer::existing_instance())
        synchronizer->cleanup();
    delete_first_use_singletons();
    _state->engine_root.reset();
    _state->render_state_freezer.reset();
    _state->render_caps.reset();
    _state->render_settings.reset();
    _state->data.reset();
}

void Application::delete_first_use_singletons()
{
    for (const auto &singleton : FIRST_USE_SINGLETONS) {
        singleton.destroy();
        if (teardown_watch != nullptr)
            teardown_watch(singleton.name);
    }
}

void Application::State::print_version_line()
{
    const AppEnv &env = *AppEnv::instance();
    // The user id stays empty: the server has no platform user. The line's
    // spacing is what log readers match.
    INF << "[Application] Application version " << env.version << " (data version " << env.revision << ")"
        << "(appid " << platform_app_id() << " (userid " << ")" << std::endl;
}

void Application::State::create_heaps()
{
    // The script heap comes with the script host.
    static CriticalSection physics_lock(4000);
    // 16: the physics allocator's blocks then keep their alignment when resized.
    create_limited_heap("PhysicsHeap", MemoryLimits::physics, 16, &physics_lock);
    create_limited_heap("BinkHeap", MemoryLimits::bink, 16, nullptr);
}

void Application::State::set_default_render_settings()
{
    auto &values = render_settings->values();
    values[idstring("shadow_quality")] = Variant(std::string("medium"));
    values[idstring("ssao")] = Variant::boolean(true);
    values[idstring("dof")] = Variant::boolean(true);
    values[idstring("bloom")] = Variant::boolean(true);
    values[idstring("effect_quality")] = Variant(std::string("high"));
    values[idstring("post_effect_quality")] = Variant(std::string("high"));
    values[idstring("anti_aliasing")] = Variant(std::string("disabled"));
    values[idstring("dynamic_lights")] = Variant::boolean(true);
    values[idstring("aspect_ratio")] = Variant::integer(0);
    values[idstring("brightness")] = Variant::integer(1);
    values[idstring("max_anisotropy")] = Variant::integer(8);
    values[idstring("resolution")] = vector3(800, 600, 60);
    values[idstring("fullscreen")] = Variant::boolean(false);
}

void Application::State::set_server_render_settings()
{
    auto &values = render_settings->values();
    idstring("texture_quality");  // interned, never set
    values[idstring("shadow_quality")] = Variant(std::string("disabled"));
    values[idstring("effect_quality")] = Variant(std::string("low"));
    values[idstring("post_effect_quality")] = Variant(std::string("low"));
    values[idstring("max_anisotropy")] = Variant::integer(1);
    const Vector2 resolution = render_device_parameters->resolution();
    const float refresh = static_cast<float>(render_device_parameters->refresh_rate());
    values[idstring("resolution")] = vector3(resolution.x, resolution.y, refresh);
    values[idstring("modes")] = Variant::list({vector3(resolution.x, resolution.y, refresh)});
}

LuaInterpreter &Application::interpreter() { return _state->script_host->main(); }

bool Application::init(ProgressIndicator &progress)
{
    // First, so that a crash anywhere below still writes the script stack.
    CrashHandler::add_thread_information_callback(&Application::write_script_stack);
    FontCache::instance()->set_factory(&make_font); // before anything below asks for a font
    const ContextSettings &settings = context();
    CrashInfoTable::set("Renderer", settings.threaded_renderer ? "DX9 threaded" : "DX9 normal");
    // Seven stages announced, then 33 steps reported: the count stays as
    // indicators have always been given it; the server's shows nothing.
    progress.begin(7);
    write_console("Loading...\n");

    _state->version_control = std::make_unique<VersionControlSystem>(std::make_unique<Subversion>("svn"));
    progress.step(1);
    // Checks made before this treat the caller as the main thread; from here
    // on the registry says so, and the threads started below are told apart.
    ThreadRegistry::register_thread(MAIN_THREAD);
    _state->main_thread_id = static_cast<int32_t>(platform::current_thread_id());
    _state->frame_count = 0;
    progress.step(2);
    _state->texture_cache = std::make_unique<TextureCache>();
    progress.step(3);
    _state->open_main_database();
    progress.step(4);
    progress.step(5);
    _state->material_configurations = std::make_unique<MaterialConfigurationCache>();
    _state->global_textures = std::make_unique<GlobalTextureManager>();
    progress.step(6);
    _state->system_info = std::make_unique<SystemInfo>();
    progress.step(7);
    qrn::Steam::create_and_init();   // scripts see whether the platform is there
    _state->render_device_resources = std::make_unique<RenderDeviceResourceInterface>();
    // Inactive on the server: every render-state change is ignored, so no
    // sync ever runs. It must exist before anything that notifies it.
    _state->render_state_freezer = std::make_unique<RenderStateFreezer>(DEFERRED_RENDERING);
    progress.step(8);
    // The engine root and the render interface: everything below that draws,
    // loads or makes textures reaches the device through them.
    _state->create_render_side();
    progress.step(9);

    // Asked before the sound settings are loaded, so it answers "with sound".
    _state->video_manager = std::make_unique<VideoManager>(_state->render_interface->render_device(),
                                                    !openal::DeviceInfo::instance()->uses_nil_device());
    _state->video_manager->load_pool("data/settings/video_texture_pool.xml");
    _state->old_loading_environment = std::make_unique<OldLoadingEnvironment>(_state->render_interface.get());
    _state->loading_environment = std::make_unique<LoadingEnvironment>(_state->render_interface.get());
    FileRequestManager::instance()->start_thread();
    progress.step(10);
    _state->unit_database = std::make_unique<UnitDatabase>(); // empty until step 27
    progress.step(11);
    _state->animation_manager.reset(animation::AnimationManager::instance());
    // Definitions before the machines that play them.
    _state->animation_manager->load_animation_definitions(settings.animation_def_file);
    _state->animation_manager->load_state_machines(settings.state_machine_file);
    progress.step(12);
    // Before the World and the unit types: both register their mass units with it.
    _state->mass_unit_manager = std::make_unique<MassUnitManager>();
    progress.step(13);
    // The physics effects cull from the camera unless a script names a point.
    PhysicsEffects::EffectManager::set_camera_position_reader([this] { return last_camera_position(); });
    _state->world = std::make_unique<World>(settings.textures_path + "world\\");
    LuaInterpreter &main = interpreter();
    // The script host keeps "Global" across program switches.
    script::protected_call(main.state(), [](lua_State *L) {
        lua_newtable(L);
        lua_setglobal(L, "Global");
    });
    progress.step(14);
    _state->script_opt = std::make_unique<ScriptOpt>();
    progress.step(15);
    _state->atom_batcher = std::make_unique<atombatcher::AtomBatcherManager>(data_path(settings.instance_structs_file));
    progress.step(16);
    _state->silhouette_texturizer = std::make_unique<SilhouetteTexturizer>(_state->render_interface->render_device());
    progress.step(17);
    _state->mesh_dumper = std::make_unique<MeshDumper>();
    progress.step(18);
    _state->script_utility = std::make_unique<ScriptUtility>();
    progress.step(19);
    _state->input = std::make_unique<Input>();
    _state->input->setup();
    _state->search = std::make_unique<ScriptSearch>();
    _state->script_file_system = std::make_unique<ScriptFileSystem>();
    progress.step(20);
    setup_scenes(settings.scenes_file); // the World exists: the scene named "World" is its scene
    progress.step(21);
    _state->create_sound();
    progress.step(22);

    _state->network = std::make_unique<Network>();
    const AppEnv &env = *AppEnv::instance();
    _state->network->load(!env.network_config.empty() ? env.network_config : settings.network_settings_file);
    _state->network->set_emulation(settings.simulate_bandwidth, settings.simulate_latency_min,
                            settings.simulate_latency_max, settings.simulate_packet_loss,
                            settings.simulate_out_of_order);
    Synchronizer::instance(); // the World's spawns and deletions reach it from the first on
    progress.step(23);
    // Settings loaded before Physics is made (step 28), and both before a
    // level gives the World a physics scene.
    _state->physics_settings = std::make_unique<PhysicsSettings>();
    _state->physics_settings->load(data_path(settings.physics_settings_file));
    progress.step(24);
    _state->save = std::make_unique<Save>();
    _state->saved_units = std::make_unique<SavedUnits>();
    _state->save->set_units(_state->saved_units.get());
    _state->scoreboards = std::make_unique<ScoreBoardManager>();
    progress.step(25);
    _state->lightmap_manager = std::make_unique<LightmapManager>();
    progress.step(26);
    _state->unit_database->load(settings.units_path); // types with mass register with the manager of step 13
    _state->default_font = make_engine_font();
    if (_state->default_font)
        _state->engine_root->stats_text().set_font(_state->default_font.get());
    progress.step(27);
    _state->physics = std::make_unique<Physics>();
    progress.step(28);
    if (settings.physx_effects)
        _state->fx_interface = std::make_unique<FXInterface>();
    progress.step(29);
    // Late: scenes finish their set-up once every service they reach exists.
    for (auto &[name, scene] : _state->scene_table.scenes()) {
        if (scene.scene_manager != nullptr)
            scene.scene_manager->post_init();
    }
    progress.step(30);
    if (!settings.camera_shakes_file.empty()) {
        _state->camera_shakes = std::make_unique<CameraShakeManager>();
        _state->camera_shakes->load(settings.camera_shakes_file);
    }
    progress.step(31);
    if (!settings.cameras_file.empty()) {
        _state->camera_database = std::make_unique<CameraDatabase>();
        _state->camera_database->load(settings.cameras_file);
    }
    progress.step(32);
    write_console("...done.\n\n");
    progress.step(33);
    _state->initialised = true;
    return true;
}

void Application::State::open_main_database()
{
    main_database = std::make_unique<MainDatabase>(false, VirtualFileSystem::instance(), "");
    main_database->load_compiled(context().platform_language);
}

void Application::State::create_render_side()
{
    const ContextSettings &settings = context();
    engine_root = std::make_unique<Vesko>();
    render_device_parameters =
        std::make_unique<NilRenderDeviceParameters>(REFRESH_RATE, Vector2(SCREEN_WIDTH, SCREEN_HEIGHT));
    const bool keep_materials = settings.mode == idstring("keep_materials") || settings.editor;
    render_interface = std::make_unique<NilRenderInterface>(DEFERRED_RENDERING, keep_materials);
    render_interface->init(*render_device_parameters);
    set_server_render_settings();
    fixed_step = 1.0f / static_cast<float>(render_device_parameters->refresh_rate());
    screen_width = static_cast<int32_t>(std::trunc(render_device_parameters->resolution().x));
    screen_height = static_cast<int32_t>(std::trunc(render_device_parameters->resolution().y));
    if (!settings.default_render_templates_file.empty()) {
        render_interface->begin_frame_without_drawing();
        const std::string templates = data_path(settings.default_render_templates_file);
        // Optional: without the file the server starts with no templates.
        if (VirtualFileSystem::instance()->exists(templates))
            engine_root->render_template_database().load_config(idstring(templates), 1);
        render_interface->set_shader_config(settings.default_shaders_file);
    }
}

void Application::State::create_sound()
{
    openal::DeviceInfo &device_info = *openal::DeviceInfo::instance();
    device_info.load_settings(system_info->default_sound_card());
    ogg_file_info = std::make_unique<openal::OggFileInfo>();
    sound_device = std::make_unique<openal::Device>();
    sound_world = std::make_unique<openal::EmptyWorld>(sound_device.get());
    sound_world->set_mask(0x7FFFFFFF);
    if (device_info.uses_nil_device())
        sound_device->set_setting(0);
}

void Application::setup_scenes(const std::string &path)
{
    _state->scene_table.setup(data_path(path), _state->world.get(), context().textures_path);
}

namespace {

// The classes whose objects scripts get by value or make themselves: in
// every state the Application prepares, loading states included.
void register_value_classes(lua_State *L)
{
    script::register_class_in<ScriptVector3>(L);
    script::register_class_in<ScriptGQuat>(L);
    script::register_class_in<ScriptPolar>(L);
    script::register_class_in<SlotMask>(L);
    script::register_class_in<XMLNodeIterator>(L);
    script::register_class_in<ScriptPolygon2D>(L);
    script::register_class_in<ScriptOOBB>(L);
    script::register_class_in<ScriptColor>(L);
    script::register_class_in<cameratools::SmoothPopController>(L);
    script::register_class_in<cameratools::SmootherPopController>(L);
    script::register_class_in<cameratools::FastSmootherPopController>(L);
}

// Classes scripts meet without the Application making one at start: once
// per process, for every interpreter that registers classes.
void record_classes()
{
    ScriptReference<Node>::record_class();
    ScriptReference<ps3_name_collision::Body>::record_class();
    ScriptReference<CutScene>::record_class();
    ScriptReference<effects_tng::ScriptEvent>::record_class();
    ScriptReference<openal::SoundBase>::record_class();
    ScriptReference<openal::Instance>::record_class();
    ScriptReference<openal::SilentInstance>::record_class();
    ScriptReference<openal::PlayingInstance>::record_class();
    ScriptReference<openal::WaveInstance>::record_class();
    ScriptReference<openal::SequenceInstance>::record_class();
    ScriptReference<openal::QueueInstance>::record_class();
    ScriptReference<openal::ParametricInstance>::record_class();
    ScriptReference<openal::AmbientInstance>::record_class();
    ScriptReference<openal::SoundObject>::record_class();
}

// The engine's additions to the script libraries: degree trigonometry and
// the value helpers in "math", and the tables "mvector3", "mrotation" and
// "utf8".
void open_libraries(lua_State *L)
{
    script::open_math(L);
    script::open_mvector3(L);
    script::open_mrotation(L);
    script::open_utf8(L);
}

} // namespace

void Application::publish_globals(LuaInterpreter &interpreter)
{
    lua_State *L = interpreter.state();
    const int top = lua_gettop(L);
    register_value_classes(L);
    record_classes();
    open_libraries(L);
    { Level registers_its_class; }  // the first Level made registers the class
    publish_world_levels();
    const auto publish = [&](const char *name, ScriptReferenceBase *object) {
        if (object == nullptr)
            lua_pushnil(L);
        else
            object->push(L);
        interpreter.set_global(name);
    };
    publish("Application", this);
    publish("Database", _state->main_database.get());
    publish("ScriptOpt", _state->script_opt.get());
    publish("Save", _state->save.get());
    publish("World", _state->world.get());
    publish("ScoreBoard", _state->scoreboards.get());
    // A scene of a service's name gives way to the service below.
    for (auto &[name, scene] : _state->scene_table.scenes()) {
        if (scene.scene_manager != nullptr && !scene.scene_manager->is_a(World::TYPE_ID))
            publish(name.c_str(), scene.scene_manager);
    }
    publish("Input", _state->input.get());
    publish("InputRecorder", InputRecorder::instance());
    publish("Search", _state->search.get());
    publish("File", _state->script_file_system.get());
    publish("Localizer", Localizer::instance());
    publish("Sound", _state->sound_world.get());
    publish("UnitDatabase", _state->unit_database.get());
    publish("MassUnitManager", _state->mass_unit_manager.get());
    publish("TimerManager", TimerManager::instance());
    publish("Utility", _state->script_utility.get());
    publish("Deflection", DeflectionManager::instance());
    publish("ClothManager", ClothManagerQuellan::instance());
    publish("Draw", Draw::instance());
    publish("RenderSettings", _state->render_settings.get());
    publish("RenderCaps", _state->render_caps.get());
    publish("SystemInfo", _state->system_info.get());
    publish("SoundSettings", openal::DeviceInfo::instance());
    publish("Wind", Wind::instance());
    publish("Network", _state->network.get());
    publish("Http", Http::instance());
    publish("Profiler", Profiler::instance());
    publish("LightmapManager", _state->lightmap_manager.get());
    publish("SilhouetteTexturizer", _state->silhouette_texturizer.get());
    publish("MeshDumper", _state->mesh_dumper.get());
    publish("RadiosityGenerator", nullptr);  // none on a server
    publish("RenderTemplateDatabase", _state->engine_root ? &_state->engine_root->render_template_database() : nullptr);
    publish("Benchmark", Benchmark::instance());
    publish("AnimationManager", _state->animation_manager.get());
    publish("TextureCache", _state->texture_cache.get());
    publish("GlobalTextureManager", _state->global_textures.get());
    publish("LoadingEnvironment", _state->old_loading_environment.get());
    publish("NewLoadingEnvironment", _state->loading_environment.get());
    publish("LightIntensityDB", LightIntensityDB::instance());
    lua_pushcfunction(L, &script_print);
    lua_pushvalue(L, -1);
    interpreter.set_global("print");
    interpreter.set_global("print_cmd");
    qrn::publish_script_globals(interpreter);
    lua_settop(L, top);
}

void Application::State::clear_stack() { lua_settop(script_host->main().state(), 0); }

void Application::State::call_script(const char *name, bool required)
{
    script::protected_call(script_host->main().state(), [&](lua_State *L) {
        lua_getglobal(L, name);
        if (!required && lua_isnil(L, -1)) {
            lua_pop(L, 1);
            return;
        }
        lua_call(L, 0, 0);
    });
}

void Application::State::call_script(const char *name, bool required, double time, float delta)
{
    script::protected_call(script_host->main().state(), [&](lua_State *L) {
        lua_getglobal(L, name);
        if (!required && lua_isnil(L, -1)) {
            lua_pop(L, 1);
            return;
        }
        lua_pushnumber(L, static_cast<lua_Number>(static_cast<float>(time)));
        lua_pushnumber(L, static_cast<lua_Number>(delta));
        lua_call(L, 2, 0);
    });
}

namespace {

void reset_clocks()
{
    TimerManager &timers = *TimerManager::instance();
    timers.main().reset();
    timers.wall().reset();
    timers.physics().reset();
}

// Calls "destroy" when the running program has one.
void call_destroy(lua_State *L)
{
    script::protected_call(L, [](lua_State *L) {
        lua_getglobal(L, "destroy");
        if (lua_isfunction(L, -1))
            lua_call(L, 0, 0);
        else
            lua_pop(L, 1);
    });
}

// A quit request that waits this long on one script call (an endless loop)
// ends that call; so does a second request at once.
constexpr int64_t QUIT_WAIT_LIMIT_NS = 10 * platform::MONOTONIC_FREQUENCY;
const char *const QUIT_NOT_LET_THROUGH = "Quit requested while a script did not return";

// The call a waiting request was first seen on, and when; only the quit
// signals' handler on the main thread uses them.
std::atomic<uint64_t> waited_call{0};
std::atomic<int64_t> waited_since{0};

// In a signal handler on the main thread, once a second while a quit request
// waits. A call that started after the request gets its own ten seconds.
void on_quit_waiting(int requests)
{
    const script::RunningCall call = script::running_call();
    if (call.state == nullptr)
        return;   // no script runs: the frame loop takes the request soon
    const int64_t now = platform::monotonic_nanoseconds();
    if (call.number != waited_call.load()) {
        waited_call.store(call.number);
        waited_since.store(now);
    }
    if (requests >= 2 || now - waited_since.load() >= QUIT_WAIT_LIMIT_NS)
        script::interrupt(call, QUIT_NOT_LET_THROUGH);
}

// A quit request is taken: it stops waiting, and its scripts are left alone.
bool take_quit_signal()
{
    if (!platform::quit_signal_received())
        return false;
    platform::acknowledge_quit_signal();
    return true;
}

// A script error that a quit request forced is not the script's own fault:
// the process ends on the crash path with the looping script's stack.
bool recovers_from_script_errors()
{
    return Context::instance()->script_error_recovery() && !script::interrupt_raised();
}

// Restores a flag on every way out of the program start.
template <class Restore> struct ScopeGuard {
    Restore restore;
    ~ScopeGuard() { restore(); }
};
template <class Restore> ScopeGuard(Restore) -> ScopeGuard<Restore>;

} // namespace

void Application::run()
{
    platform::install_quit_signals();
    platform::set_quit_wait_handler(&on_quit_waiting);
    _state->register_console_commands();
    const std::string &boot = context().boot_program;
    write_console(("Starting script: " + boot + "\n").c_str());
    exec_program(boot, boot);
    reset_clocks();
    AppEnv &env = *AppEnv::instance();
    while (!_state->quit) {
        ++_state->frame_count;
        Profiler::instance()->frame(true);
        try {
            frame();
        } catch (const LuaError &error) {
            if (!recovers_from_script_errors())
                throw;
            _state->wait_for_continue(error.what(), true);
        }
        if (env.quit_requested) {
            if (FileAccessLogger *logger = FileAccessLogger::instance())
                logger->close();
            quit();
        } else if (take_quit_signal() && !_state->quit) {
            quit();
        }
    }
    try {
        call_destroy(interpreter().state());
    } catch (...) {
        // The run is over; a failing "destroy" changes nothing, but one that
        // a further quit request cut short may have left its work undone.
        if (script::interrupt_raised())
            WRN << "[Application] A second quit request ended \"destroy\" before it returned" << std::endl;
    }
}

void Application::exec_program(const std::string &program, const std::string &context_name)
{
    static bool first_start = true;
    // The boot program's culling commands apply at once: its scene is
    // built before any flush could replay them.
    CullingManager::set_program_starting(true);
    ScopeGuard culling{[] { CullingManager::set_program_starting(false); }};
    _state->loading_environment->set_defer_start(false);
    FileRequestManager::set_program_executing(true);
    ScopeGuard hold{[] { FileRequestManager::set_program_executing(false); }};
    _state->mass_unit_manager->set_level_name(context_name);
    FileRequestManager::instance()->flush();
    call_destroy(interpreter().state());

    AppEnv &env = *AppEnv::instance();
    if (env.file_access_log_mode == AppEnv::FILE_ACCESS_LOG_BOOT) {
        env.quit_requested = true;
    } else if (env.file_access_log_mode == AppEnv::FILE_ACCESS_LOG_LEVEL) {
        if (first_start) {
            first_start = false;
        } else {
            if (FileAccessLogger *logger = FileAccessLogger::instance())
                logger->open(env.executable_directory + "_file_access_log.xml");
            env.quit_requested = true;
        }
    }
    if (program != context_name) {
        if (FileAccessLogger *logger = FileAccessLogger::instance())
            logger->log_boundary("level", program);
    }

    _state->render_interface->synchronise(0, 0);
    _state->starting_program = true;
    _state->render_interface->set_loading_mode(true);
    ScopeGuard starting{[this] {
        if (_state->starting_program) {
            _state->starting_program = false;
            _state->render_interface->set_loading_mode(false);
        }
    }};
    for (auto &[name, scene] : _state->scene_table.scenes()) {
        if (!scene.loading_scene && scene.scene_manager != nullptr)
            scene.scene_manager->clear();
    }
    _state->sound_world->clear_listeners();
    _state->sound_world->reset();
    Wind::instance()->set_enabled(false);
    _state->lightmap_manager->hard_reset();
    flush_render_state(true);
    DeleteQueue &garbage = GarbageCollector::instance().thread_queue();
    garbage.delete_all();
    garbage.set_immediate(true);
    ScopeGuard immediate{[&garbage] { garbage.set_immediate(false); }};
    flush_render_state(false);
    _state->pause_requested = false;
    _state->apply_pause();
    _state->frame_count = 0;
    reset_clocks();
    _state->input->reset();
    _state->search->clear();

    _state->running_program = program;
    Context::instance()->set_current_program(context_name);
    // Programs run from their compiled file; the loader takes source text
    // there as well.
    const std::string script = program_file(program);
    _state->program_path.clear();
    if (VirtualFileSystem *files = VirtualFileSystem::instance()) {
        const std::string system = files->system_path(script);
        const size_t skip = env.start_directory.size();
        if (system.size() > skip)
            _state->program_path = system.substr(skip);
    }

    garbage.set_immediate(false);
    ScriptMemory::set_program_loading(true);
    ScopeGuard setup{[] { ScriptMemory::set_program_loading(false); }};
    if (LinearFileManager *linear = LinearFileManager::instance(); linear != nullptr && program != context_name)
        linear->mount({{"boot_common", ""}, {context_name, "level"}});
    _state->reset_interpreter(script);
    _state->starting_program = false;
    _state->render_interface->set_loading_mode(false);

    for (bool done = false; !done && !_state->quit;) {
        try {
            _state->call_script("init", true);
            done = true;
        } catch (const LuaError &error) {
            if (!recovers_from_script_errors())
                throw;
            _state->wait_for_continue(error.what(), false);
        }
    }
    _state->world->unit_manager()->refresh_units(); // what init spawned and moved
    ScriptMemory::set_program_loading(false);
    INF << "[Application:exec_program] Program " << program << " started and running" << std::endl;
    _state->loading_environment->stop();
    _state->loading_environment->set_defer_start(true);
}

void Application::State::reset_interpreter(const std::string &script_file)
{
    // The remote debugger lets go of the state before it is closed, and
    // takes the new one before its program runs: with remote debugging on,
    // the first attach waits for the client and its breakpoints.
    LuaRemoteDebugger &debugger = LuaRemoteDebugger::instance();
    debugger.detach();
    script_host->start_program([&](LuaInterpreter &interpreter) {
        debugger.attach(interpreter.state());
        interpreter.dofile(script_file);
        lua_settop(interpreter.state(), 0);
    });
}

bool Application::frame()
{
    _state->clear_stack();
    reap_children();
    FileRequestManager &streamer = *FileRequestManager::instance();
    streamer.run_callbacks();
    _state->apply_pause(); // a pause asked for last frame holds from this frame's first step
    // A program whose "init" calls exec is followed by the next one in this
    // same frame, before the clocks step.
    while (!_state->pending_program.empty()) {
        const std::string program = _state->pending_program;
        _state->pending_program.clear();
        _state->loading_environment->start_pending();
        exec_program(program, _state->pending_level);
        _state->clear_stack();
    }
    if (!_state->save->pending_load().empty()) {
        _state->render_interface->synchronise(0, 0); // what the load replaces is drawn no more
        _state->save->run_pending_load();
    }

    TimerManager &timers = *TimerManager::instance();
    timers.update();
    _state->frame_pacer.step(timers.wall().delta_time());
    const bool update = _state->frame_pacer.update();
    const bool render = _state->frame_pacer.render();
    const double game_time = timers.game().time();
    const float game_delta = timers.game().delta_time();

    if (update) {
        _state->script_host->update();
        if (ConsoleServer *console = ConsoleServer::instance())
            console->update();
        _state->clear_stack();
        _state->input->update();
        _state->clear_stack();
        SteamGameServer_RunCallbacks();   // the one pump of platform events
        _state->clear_stack();
        CutScene::update_all(); // paused too: its clock stands still then, the bindings are still tidied
    }
    _state->engine_root->debug_line_object(UNPAUSED_LINES).clear();
    _state->engine_root->debug_line_buffer().update(game_delta);
    if (update && !_state->paused) {
        for (uint32_t index : {GENERAL_LINES, FRAME_LINES, SCREEN_LINES}) {
            LineObject3D &lines = _state->engine_root->debug_line_object(index);
            lines.clear();
            lines.set_accepts_lines(true);
        }
        _state->age_debug_shapes();
        _state->search->update();
        Wind::instance()->update(game_delta, last_camera_position());  // gusts spread from where the camera is
        _state->input->fire_triggers();
        _state->clear_stack();
        _state->call_script("update", true, game_time, game_delta);
        _state->clear_stack();
        _state->world->update(game_delta);
        if (Context::current_settings().update_extensions_last)
            _state->world->update_extensions(float(game_time), game_delta);
        for (auto &[name, scene] : _state->scene_table.scenes()) {
            if (scene.scene_manager != nullptr && scene.scene_manager != _state->world.get() && !scene.loading_scene)
                scene.scene_manager->update(game_delta);
        }
        _state->call_script("end_update", false, game_time, game_delta);
        _state->clear_stack();
        _state->sound_world->post_update();
    }
    if (update && _state->paused) {
        // The lines of the last running frame stay while the game is paused.
        _state->engine_root->debug_line_object(GENERAL_LINES).set_accepts_lines(false);
        _state->engine_root->debug_line_object(FRAME_LINES).set_accepts_lines(false);
        LineObject3D &screen = _state->engine_root->debug_line_object(SCREEN_LINES);
        screen.clear();
        screen.set_accepts_lines(true);
        Draw::instance()->set_ageing(false);  // paused shapes stay until the game runs on
        _state->search->update();
        _state->input->fire_triggers();
        _state->clear_stack();
        _state->call_script("paused_update", true, timers.main().time(), timers.main().delta_time());
        _state->clear_stack();
        // A zero step: physics takes no step and nothing moves by time, but
        // what the paused scripts did (spawns, placements, deletions, queued
        // calls) still reaches the units' scene models and the World's scene.
        _state->world->update(0.0f);
        for (auto &[name, scene] : _state->scene_table.scenes()) {
            if (scene.scene_manager != nullptr && scene.scene_manager != _state->world.get() && !scene.loading_scene)
                scene.scene_manager->update(game_delta);
        }
        _state->call_script("paused_end_update", false, game_time, game_delta);
    }
    if (_state->paused && _state->warning_until != 0.0f) {
        _state->age_debug_shapes();  // the warning runs out while the game is paused
        if (static_cast<float>(timers.wall_running().time()) > _state->warning_until)
            _state->warning_until = 0.0f;
    }
    if (update && AppEnv::instance()->show_overlay)
        _state->draw_overlay();
    if (render) {
        _state->call_script("render", true);
        _state->clear_stack();
        _state->render_interface->synchronise(1, 0);
        _state->script_host->collection_window([] { flush_render_state(true); });
        GarbageCollector::instance().thread_queue().delete_all();
        flush_render_state(false);
        // A deferred environment's flush has synced the effects already.
        if (const RenderingEnvironment *environment = RenderingEnvironment::instance();
            environment == nullptr || !environment->deferred())
            _state->world->effect_manager().sync(0);
        _state->render_interface->end_frame();
        _state->texture_cache->update();
        _state->world->effect_manager().end_frame(); // last: the effects thread starts the next pass
    }
    _state->sound_device->update(game_delta);
    _state->sound_world->update(game_delta);
    if (LinearFileManager *linear = LinearFileManager::instance())
        linear->unload_unused(true);
    if (update) {
        VTune::instance()->poll_remote_control();
        _state->update_network();
        _state->clear_stack();
        DeferredRelease::flush();
        _state->clear_stack();
        _state->refresh_debug_flags();
        _state->call_script("end_frame", false, game_time, game_delta);
        _state->clear_stack();
    }
    return false;
}

void Application::State::age_debug_shapes()
{
    Draw &draw = *Draw::instance();
    draw.drawer().update();
    draw.set_ageing(true);
}

void Application::State::draw_overlay()
{
    TimerManager &timers = *TimerManager::instance();
    FrameOverlay::instance().draw(Draw::instance()->drawer(), paused, timers.wall().delta_time(),
                                  static_cast<float>(timers.wall().time()));
}

void Application::warn(const std::string &text, float seconds)
{
    draw_warning(Draw::instance()->drawer(), text, seconds);
    const float now = static_cast<float>(TimerManager::instance()->wall_running().time());
    _state->warning_until = std::max(_state->warning_until, now + seconds);
}

void Application::State::apply_pause()
{
    if (paused == pause_requested)
        return;
    TimerManager &timers = *TimerManager::instance();
    if (pause_requested) {
        timers.pausable().pause();
        timers.game_animation().pause();
    } else {
        timers.pausable().play();
        timers.game_animation().play();
    }
    paused = pause_requested;
}

void Application::quit()
{
    if (AppEnv::instance()->exit_detect) {
        INF << "<quit>\n";
        flush_log_channels_and_wait();
    }
    _state->quit = true;
}

void Application::exec(const std::string &program, const std::string &context_name)
{
    const std::string level = context_name.empty() ? program : context_name;
    INF << "[Application:script_exec] Changing script to: " << program << " context: " << level << std::endl;
    _state->pending_program = program;
    _state->pending_level = level;
}

void Application::State::wait_for_continue(const std::string &error, bool render)
{
    // Beside the crash receivers' blocks when a user folder takes the
    // writes; a run from a checkout leaves nothing in it.
    const std::string log = AppEnv::instance()->uses_user_folder ? crash_log_path() : "crashlog.txt";
    append_crash_log_block(log, error.c_str(), "");
    continue_requested = false;
    ERR << error << std::endl;
    ERR << "Fix the bug, reload the scripts and 'continue'." << std::endl;
    if (loading_environment != nullptr) {
        loading_environment->request_stop();
        flush_render_state(true);
    }
    // "continue" and "quit" come from the console; a quit signal ends the
    // wait as well, so that the run can tear down.
    while (!continue_requested && !quit) {
        run_reduced_frame(error, render);
        if (take_quit_signal())
            application.quit();
        else
            FramePacer::sleep_milliseconds(10);
    }
    if (loading_environment != nullptr) {
        loading_environment->stop();
        loading_environment->set_defer_start(true);
    }
}

void Application::State::run_reduced_frame(const std::string &, bool render)
{
    clear_stack();
    Profiler::instance()->frame(true);
    TimerManager::instance()->update();
    if (ConsoleServer *console = ConsoleServer::instance())
        console->update();
    if (render) {
        render_interface->synchronise(1, 0);
        flush_render_state(true);
        GarbageCollector::instance().thread_queue().delete_all();
        flush_render_state(false);
        render_interface->end_frame();
    }
    DeferredRelease::flush();
}

bool &Application::debug_flag(idstring name) { return _state->debug_flags.flag(name); }

void Application::State::refresh_debug_flags() { debug_flags.refresh(application.interpreter().state()); }

void Application::State::update_network()
{
    network->update();
    Http::instance()->update();
}

void Application::State::register_console_commands()
{
    ConsoleServer *console = ConsoleServer::instance();
    if (console == nullptr)
        return;
    console->register_owned_command("continue", "Resumes the scripts after a script error", this,
                                    &State::console_continue);
    console->register_owned_command("quit", "Ends the server after the current frame", this, &State::console_quit);
}

void Application::State::console_continue(const std::string &, const std::string &) { continue_requested = true; }

void Application::State::console_quit(const std::string &, const std::string &) { application.quit(); }

std::string Application::revision(const std::string &path) { return VersionControlSystem::current().revision(path); }

std::string Application::log(const std::string &path, const std::string &from, const std::string &to)
{
    return VersionControlSystem::current().log(path, from, to);
}

float Application::fps() const
{
    const float step = _state->frame_pacer.smoothed_step();
    return step > 0.0f ? 1.0f / step : 0.0f;
}

void Application::set_scene_layer_setup(idstring scene, idstring layer_setup)
{
    _state->scene_table.set_layer_setup(scene, layer_setup);
}

} // namespace vko

namespace vko {

void Application::write_script_stack(uint32_t thread_id, std::ostream &stream)
{
    // The crash handler asks on the crashing thread itself.
    if (thread_id != platform::current_thread_id())
        return;
    lua_State *L = LuaInterpreter::state_of_current_thread();
    if (L == nullptr)
        return;
    write_script_stack_table(LuaDebugger(L).stack_trace(1), stream);
}

} // namespace vko
