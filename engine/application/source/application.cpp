#include "application.h"

#include "appenv.h"
#include "context.h"
#include "crashlog.h"
#include "fonts/fontfactory.h"
#include "progressindicator.h"

#include "animation/animationmanager.h"
#include "animation/cutscene.h"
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
#include "network/scoreboardmanager.h"
#include "physics/body.h"
#include "physics/clothmanagerquellan.h"
#include "physics/deflectionmanager.h"
#include "physics/physics.h"
#include "physics/physicseffects.h"
#include "physics/physicssettings.h"
#include "physics/slotmask.h"
#include "particlesystem/scriptevent.h"
#include "render/draw.h"
#include "render/frameoverlay.h"
#include "render/layermanager.h"
#include "render/lightmapmanager.h"
#include "render/meshdumper.h"
#include "render/nilrenderinterface.h"
#include "render/silhouettetexturizer.h"
#include "scene/level.h"
#include "scene/massunitmanager.h"
#include "scene/save.h"
#include "scene/underlay.h"
#include "texturecache.h"
#include "utility/localizer.h"
#include "utility/scriptopt.h"
#include "utility/scriptutility.h"
#include "utility/systeminfo.h"
#include "world/unitdatabase.h"
#include "world/wind.h"
#include "world/world.h"

#include "openal/device.h"
#include "openal/deviceinfo.h"
#include "openal/emptyworld.h"
#include "openal/oggfileinfo.h"
#include "openal/soundbase.h"
#include "openal/soundinstance.h"
#include "openal/soundobject.h"

#include "qrn/steam.h"

#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/config/subversion.h"
#include "veskox/config/versioncontrolsystem.h"
#include "veskox/crash/crashhandler.h"
#include "veskox/crash/crashinfo.h"
#include "veskox/script/luadebugger.h"
#include "veskox/script/luaremotedebugger.h"
#include "veskox/script/interpreter.h"
#include "veskox/crash/systeminfo.h"
#include "veskox/files/scriptfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/fonts/font.h"
#include "veskox/fonts/fontcache.h"
#include "veskox/memory/memorylimits.h"
#include "veskox/profiling/benchmark.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/profiling/profiler.h"
#include "veskox/profiling/statstext.h"
#include "veskox/profiling/vtune.h"
#include "veskox/render/atombatchermanager.h"
#include "veskox/render/globaltexturemanager.h"
#include "veskox/render/lineobject3d.h"
#include "render/materialconfigurationcache.h"
#include "veskox/render/renderdevice.h"
#include "veskox/render/renderdeviceresourceinterface.h"
#include "veskox/render/renderstatefreezer.h"
#include "veskox/render/videomanager.h"
#include "veskox/scene/lightintensitydb.h"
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
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"
#include "veskox/xml/compiledpath.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlnode.h"

#include "veskox/console/consoleserver.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/scriptmemory.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/garbagecollector.h"
#include "veskox/utility/referencecounted.h"

#include "platform/clock.h"
#include "platform/signals.h"

#include <atomic>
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

// The place the scene-element check reports, as the game's tools know it.
constexpr const char *SCENE_CHECK_SOURCE = "scene";
constexpr int SCENE_CHECK_LINE = 40;

void write_console(const char *text) { std::fwrite(text, 1, std::char_traits<char>::length(text), stdout); }

Variant vector3(float x, float y, float z) { return Variant(ScriptVector3(Vector3(x, y, z))); }

const ContextSettings &context() { return Context::instance()->settings(); }

// The ids scripts and services use for the platform user; the server has
// no logged-on user and no platform utilities.
uint32_t platform_app_id() { return 0; }

// Engine paths are kept with '\'; the virtual file system takes them
// without the leading one.
std::string data_path(const std::string &path)
{
    std::string result = path;
    for (char &c : result) {
        if (c == '\\')
            c = '/';
    }
    while (!result.empty() && result.front() == '/')
        result.erase(result.begin());
    return result;
}

// The frame's two flushes: with statics after the render callback, without
// once the render interface's frame work is done.
void flush_render_state(bool with_statics)
{
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->flush(with_statics);
}

} // namespace

Application::Application()
    : _render_settings(std::make_unique<VariantMap>()), _render_caps(std::make_unique<VariantMap>()),
      _data(std::make_unique<VariantMap>())
{
    print_version_line();
    publish_instance();
    MemoryStatus memory;
    memory_status(memory);
    _memory_in_use_at_start = memory.used_physical;
    create_heaps();
    ScriptHost::Settings settings = ScriptHost::Settings::from_settings_file();
    settings.memory_lua_limit_mb = MemoryLimits::lua;
    _script_host = std::make_unique<ScriptHost>(settings, [this](LuaInterpreter &interpreter) {
        publish_globals(interpreter);
    });
    set_default_render_settings();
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
    _scoreboards.reset();
    _lightmap_manager.reset();
    _scenes.clear();
    _scene_objects.clear();
    _world.reset();
    flush_render_state(true);
    GarbageCollector::instance().thread_queue().delete_all();
    flush_render_state(false);
    _old_loading_environment.reset();
    _loading_environment.reset();
    _version_control.reset();
    _script_opt.reset();
    _save.reset();
    _physics.reset();
    _physics_settings.reset();
    _input.reset();
    _search.reset();
    _script_file_system.reset();
    if (_render_interface != nullptr)
        _render_interface->destroy_all_viewports();
    LuaRemoteDebugger::instance().detach();
    // Sets the script-shutdown flag, then closes the interpreter.
    _script_host.reset();
    if (_default_font)
        _engine_root->stats_text().set_font(nullptr);
    _default_font.reset();
    _video_manager.reset();
    _animation_manager.reset();
    _unit_database.reset();
    _mass_unit_manager.reset();
    delete FontCache::existing_instance();  // its fonts give their textures back to the texture cache
    _global_textures.reset();
    _material_configurations.reset();
    _texture_cache.reset();
    _atom_batcher.reset();
    _render_device_resources.reset();
    _render_interface.reset();
    _mesh_dumper.reset();
    _script_utility.reset();
    _sound_world.reset();
    _sound_device.reset();
    _fx_interface.reset();
    _ogg_file_info.reset();
    _network.reset();
    _render_device_parameters.reset();
    _silhouette_texturizer.reset();
    _system_info.reset();
    _main_database.reset();
    _camera_shakes.reset();
    _camera_database.reset();
    _engine_root.reset();
    _render_state_freezer.reset();
    _render_caps.reset();
    _render_settings.reset();
    _data.reset();
    // The services made on first use; each clears its instance pointer.
    delete Http::existing_instance();
    delete Wind::existing_instance();
    delete DeflectionManager::existing_instance();
    delete Draw::existing_instance();
    delete ClothManagerQuellan::existing_instance();
    delete Localizer::existing_instance();
    delete InputRecorder::existing_instance();
    delete Benchmark::existing_instance();
}

void Application::print_version_line()
{
    const AppEnv &env = *AppEnv::instance();
    // The user id stays empty: the server has no platform user. The line's
    // spacing is what log readers match.
    INF << "[Application] Application version " << env.version << " (data version " << env.revision << ")"
        << "(appid " << platform_app_id() << " (userid " << ")" << std::endl;
    _fixed_step = 1.0f / 60.0f;
    _screen_width = 640;
    _screen_height = 480;
}

void Application::create_heaps()
{
    // The script heap comes with the script host.
    static CriticalSection physics_lock(4000);
    // 16: the physics allocator's blocks then keep their alignment when resized.
    create_limited_heap("PhysicsHeap", MemoryLimits::physics, 16, &physics_lock);
    create_limited_heap("BinkHeap", MemoryLimits::bink, 16, nullptr);
}

void Application::set_default_render_settings()
{
    auto &values = _render_settings->values();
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

void Application::set_server_render_settings()
{
    auto &values = _render_settings->values();
    idstring("texture_quality");  // interned, never set
    values[idstring("shadow_quality")] = Variant(std::string("disabled"));
    values[idstring("effect_quality")] = Variant(std::string("low"));
    values[idstring("post_effect_quality")] = Variant(std::string("low"));
    values[idstring("max_anisotropy")] = Variant::integer(1);
    const Vector2 resolution = _render_device_parameters->resolution();
    const float refresh = static_cast<float>(_render_device_parameters->refresh_rate());
    values[idstring("resolution")] = vector3(resolution.x, resolution.y, refresh);
    values[idstring("modes")] = Variant::list({vector3(resolution.x, resolution.y, refresh)});
}

LuaInterpreter &Application::interpreter() { return _script_host->main(); }

bool Application::init(ProgressIndicator &progress)
{
    CrashHandler::add_thread_information_callback(&Application::write_script_stack);
    FontCache::instance()->set_factory(&make_font);
    const ContextSettings &settings = context();
    CrashInfoTable::set("Renderer", settings.threaded_renderer ? "DX9 threaded" : "DX9 normal");
    progress.begin(7);
    write_console("Loading...\n");

    _version_control = std::make_unique<VersionControlSystem>(std::make_unique<Subversion>("svn"));
    progress.step(1);
    ThreadRegistry::register_thread(MAIN_THREAD);
    _main_thread_id = static_cast<int32_t>(platform::current_thread_id());
    _frame_count = 0;
    progress.step(2);
    _texture_cache = std::make_unique<TextureCache>();
    progress.step(3);
    open_main_database();
    progress.step(4);
    progress.step(5);
    _material_configurations = std::make_unique<MaterialConfigurationCache>();
    _global_textures = std::make_unique<GlobalTextureManager>();
    progress.step(6);
    _system_info = std::make_unique<SystemInfo>();
    progress.step(7);
    _render_device_resources = std::make_unique<RenderDeviceResourceInterface>();
    _render_state_freezer = std::make_unique<RenderStateFreezer>(DEFERRED_RENDERING);
    progress.step(8);
    create_render_side();
    progress.step(9);

    _video_manager = std::make_unique<VideoManager>(_render_interface->render_device(),
                                                    openal::DeviceInfo::instance()->has_device());
    _video_manager->load_pool("data/settings/video_texture_pool.xml");
    _old_loading_environment = std::make_unique<OldLoadingEnvironment>(_render_interface.get());
    _loading_environment = std::make_unique<LoadingEnvironment>(_render_interface.get());
    FileRequestManager::instance()->start_thread();
    progress.step(10);
    _unit_database = std::make_unique<UnitDatabase>();
    progress.step(11);
    _animation_manager = std::make_unique<animation::AnimationManager>();
    _animation_manager->load_definitions(settings.animation_def_file);
    _animation_manager->load_state_machines(settings.state_machine_file);
    progress.step(12);
    _mass_unit_manager = std::make_unique<MassUnitManager>();
    progress.step(13);
    _world = std::make_unique<World>(settings.textures_path + "world\\");
    LuaInterpreter &main = interpreter();
    // The script host keeps "Global" across program switches.
    script::protected_call(main.state(), [](lua_State *L) {
        lua_newtable(L);
        lua_setglobal(L, "Global");
    });
    progress.step(14);
    _script_opt = std::make_unique<ScriptOpt>();
    progress.step(15);
    _atom_batcher = std::make_unique<atombatcher::AtomBatcherManager>(data_path(settings.instance_structs_file));
    progress.step(16);
    _silhouette_texturizer = std::make_unique<SilhouetteTexturizer>(_render_interface->render_device());
    progress.step(17);
    _mesh_dumper = std::make_unique<MeshDumper>();
    progress.step(18);
    _script_utility = std::make_unique<ScriptUtility>();
    progress.step(19);
    _input = std::make_unique<Input>();
    _input->setup_without_devices();
    _search = std::make_unique<ScriptSearch>();
    _script_file_system = std::make_unique<ScriptFileSystem>();
    progress.step(20);
    setup_scenes(settings.scenes_file);
    progress.step(21);
    create_sound();
    progress.step(22);

    _network = std::make_unique<Network>();
    const AppEnv &env = *AppEnv::instance();
    _network->load(!env.network_config.empty() ? env.network_config : settings.network_settings_file);
    _network->set_emulation(settings.simulate_bandwidth, settings.simulate_latency_min,
                            settings.simulate_latency_max, settings.simulate_packet_loss,
                            settings.simulate_out_of_order);
    progress.step(23);
    _physics_settings = std::make_unique<PhysicsSettings>();
    _physics_settings->load(data_path(settings.physics_settings_file));
    progress.step(24);
    _save = std::make_unique<Save>();
    _scoreboards = std::make_unique<ScoreBoardManager>();
    progress.step(25);
    _lightmap_manager = std::make_unique<LightmapManager>();
    progress.step(26);
    _unit_database->load(settings.units_path);
    _default_font = make_engine_font();
    if (_default_font)
        _engine_root->stats_text().set_font(_default_font.get());
    progress.step(27);
    _physics = std::make_unique<Physics>();
    progress.step(28);
    if (settings.physx_effects)
        _fx_interface = std::make_unique<PhysicsEffects>();
    progress.step(29);
    for (auto &[name, scene] : _scenes) {
        if (scene.scene_manager != nullptr)
            scene.scene_manager->post_init();
    }
    progress.step(30);
    if (!settings.camera_shakes_file.empty()) {
        _camera_shakes = std::make_unique<CameraShakeManager>();
        _camera_shakes->load(settings.camera_shakes_file);
    }
    progress.step(31);
    if (!settings.cameras_file.empty()) {
        _camera_database = std::make_unique<CameraDatabase>();
        _camera_database->load(settings.cameras_file);
    }
    progress.step(32);
    write_console("...done.\n\n");
    progress.step(33);
    _initialised = true;
    return true;
}

void Application::open_main_database()
{
    _main_database = std::make_unique<MainDatabase>(false, VirtualFileSystem::instance(), "");
    _main_database->load_compiled(context().platform_language);
}

void Application::create_render_side()
{
    const ContextSettings &settings = context();
    _engine_root = std::make_unique<Vesko>();
    _render_device_parameters =
        std::make_unique<NilRenderDeviceParameters>(REFRESH_RATE, Vector2(SCREEN_WIDTH, SCREEN_HEIGHT));
    const bool keep_materials = settings.mode == idstring("keep_materials") || settings.editor;
    _render_interface = std::make_unique<NilRenderInterface>(DEFERRED_RENDERING, keep_materials);
    _render_interface->init(*_render_device_parameters);
    set_server_render_settings();
    _fixed_step = 1.0f / static_cast<float>(_render_device_parameters->refresh_rate());
    _screen_width = static_cast<int32_t>(std::trunc(_render_device_parameters->resolution().x));
    _screen_height = static_cast<int32_t>(std::trunc(_render_device_parameters->resolution().y));
    if (!settings.default_render_templates_file.empty()) {
        _render_interface->begin_frame_without_drawing();
        const std::string templates = data_path(settings.default_render_templates_file);
        // Optional: without the file the server starts with no templates.
        if (VirtualFileSystem::instance()->exists(templates))
            _engine_root->render_template_database().load_config(idstring(templates), 1);
        _render_interface->set_shader_config(settings.default_shaders_file);
    }
}

void Application::create_sound()
{
    openal::DeviceInfo &device_info = *openal::DeviceInfo::instance();
    device_info.read_settings();
    _ogg_file_info = std::make_unique<openal::OggFileInfo>();
    _sound_device = std::make_unique<openal::Device>();
    _sound_world = std::make_unique<openal::EmptyWorld>(_sound_device.get());
    _sound_world->set_mask(0x7FFFFFFF);
    if (!device_info.has_device())
        _sound_device->set_setting(0);
}

void Application::Scene::load(const XMLNode &node)
{
    const XMLText *layer = node.find_parameter(idstring("layer_setup"));
    if (layer == nullptr) {
        raise_assertion(SCENE_CHECK_SOURCE, SCENE_CHECK_LINE, "node.has_parameter(ID(layer_setup))",
                        "Scene is lacking layer setup tag. (" + node.file() + "(" + std::to_string(node.line()) +
                            "))");
    }
    layer_setup = node.parameter_idstring(idstring("layer_setup"), idstring());
    node.read_bool(loading_scene, idstring("loading_scene"));
    if (node.has_parameter(idstring("pre_clear_flags")))
        pre_clear_flags = LayerManager::parse_clear_flags(node.parameter_or(idstring("pre_clear_flags"), ""));
    if (node.has_parameter(idstring("post_clear_flags")))
        post_clear_flags = LayerManager::parse_clear_flags(node.parameter_or(idstring("post_clear_flags"), ""));
}

void Application::setup_scenes(const std::string &path)
{
    Scene &world = _scenes[idstring("World")];
    world = Scene();
    world.scene_manager = _world.get();

    XMLDocument document;
    document.parse_from_file(data_path(path), 0);
    if (document.name() != idstring("scenes"))
        throw ErrorWithCStack("[Application::setup_scenes] Failed loading scene config file!");
    const std::string &textures = context().textures_path;
    for (XMLNode *node : document.children(XMLNode::ELEMENT)) {
        if (node->name() == idstring("world")) {
            _scenes[idstring("World")].load(*node);
            continue;
        }
        if (node->name() != idstring("scene") || !node->has_parameter(idstring("name")) ||
            !node->has_parameter(idstring("type")))
            continue;
        const std::string name = node->parameter_or(idstring("name"), "");
        const idstring type = node->parameter_idstring(idstring("type"), idstring());
        std::unique_ptr<ps3_name_collision::SceneManager> object;
        if (type == idstring("scene"))
            object = std::make_unique<ps3_name_collision::SceneManager>(textures + name + "\\");
        else if (type == idstring("underlay"))
            object = std::make_unique<Underlay>(textures + name + "\\");
        else  // every user of the table expects a scene object
            throw ErrorWithCStack("[Application::setup_scenes] Unknown scene type: " + std::string(type.c_str()));
        Scene &scene = _scenes[idstring(name.c_str())];
        scene = Scene();
        scene.scene_manager = object.get();
        _scene_objects.push_back(std::move(object));
        scene.load(*node);
    }
}

int script_print(lua_State *L)
{
    const std::string line = joined_tostrings(L, 1);
    INF << line << std::endl;
    return 0;
}

std::string program_file(const std::string &program)
{
    return data_path(compiled_file_path(context().data_path + program + ".lua", PLATFORM_WIN32));
}

std::string joined_tostrings(lua_State *L, int first)
{
    const int count = lua_gettop(L);
    std::string line;
    lua_getglobal(L, "tostring");
    for (int i = first; i <= count; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t length = 0;
        const char *text = lua_tolstring(L, -1, &length);
        if (text == nullptr)
            luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > first)
            line += '\t';
        line.append(text, length);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return line;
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
    const auto publish = [&](const char *name, ScriptReferenceBase *object) {
        if (object == nullptr)
            lua_pushnil(L);
        else
            object->push(L);
        interpreter.set_global(name);
    };
    publish("Application", this);
    publish("Database", _main_database.get());
    publish("ScriptOpt", _script_opt.get());
    publish("Save", _save.get());
    publish("World", _world.get());
    publish("ScoreBoard", _scoreboards.get());
    // A scene of a service's name gives way to the service below.
    for (auto &[name, scene] : _scenes) {
        if (scene.scene_manager != nullptr && !scene.scene_manager->is_a(World::TYPE_ID))
            publish(name.c_str(), scene.scene_manager);
    }
    publish("Input", _input.get());
    publish("InputRecorder", InputRecorder::instance());
    publish("Search", _search.get());
    publish("File", _script_file_system.get());
    publish("Localizer", Localizer::instance());
    publish("Sound", _sound_world.get());
    publish("UnitDatabase", _unit_database.get());
    publish("MassUnitManager", _mass_unit_manager.get());
    publish("TimerManager", TimerManager::instance());
    publish("Utility", _script_utility.get());
    publish("Deflection", DeflectionManager::instance());
    publish("ClothManager", ClothManagerQuellan::instance());
    publish("Draw", Draw::instance());
    publish("RenderSettings", _render_settings.get());
    publish("RenderCaps", _render_caps.get());
    publish("SystemInfo", _system_info.get());
    publish("SoundSettings", openal::DeviceInfo::instance());
    publish("Wind", Wind::instance());
    publish("Network", _network.get());
    publish("Http", Http::instance());
    publish("Profiler", Profiler::instance());
    publish("LightmapManager", _lightmap_manager.get());
    publish("SilhouetteTexturizer", _silhouette_texturizer.get());
    publish("MeshDumper", _mesh_dumper.get());
    publish("RadiosityGenerator", nullptr);  // none on a server
    publish("RenderTemplateDatabase", _engine_root ? &_engine_root->render_template_database() : nullptr);
    publish("Benchmark", Benchmark::instance());
    publish("AnimationManager", _animation_manager.get());
    publish("TextureCache", _texture_cache.get());
    publish("GlobalTextureManager", _global_textures.get());
    publish("LoadingEnvironment", _old_loading_environment.get());
    publish("NewLoadingEnvironment", _loading_environment.get());
    publish("LightIntensityDB", LightIntensityDB::instance());
    lua_pushcfunction(L, &script_print);
    lua_pushvalue(L, -1);
    interpreter.set_global("print");
    interpreter.set_global("print_cmd");
    qrn::publish_script_globals(interpreter);
    lua_settop(L, top);
}

void Application::clear_stack() { lua_settop(interpreter().state(), 0); }

void Application::call_script(const char *name, bool required)
{
    script::protected_call(interpreter().state(), [&](lua_State *L) {
        lua_getglobal(L, name);
        if (!required && lua_isnil(L, -1)) {
            lua_pop(L, 1);
            return;
        }
        lua_call(L, 0, 0);
    });
}

void Application::call_script(const char *name, bool required, double time, float delta)
{
    script::protected_call(interpreter().state(), [&](lua_State *L) {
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
    register_console_commands();
    const std::string &boot = context().boot_program;
    write_console(("Starting script: " + boot + "\n").c_str());
    exec_program(boot, boot);
    reset_clocks();
    AppEnv &env = *AppEnv::instance();
    while (!_quit) {
        ++_frame_count;
        Profiler::instance()->frame(true);
        try {
            frame();
        } catch (const LuaError &error) {
            if (!recovers_from_script_errors())
                throw;
            wait_for_continue(error.what(), true);
        }
        if (env.quit_requested) {
            if (FileAccessLogger *logger = FileAccessLogger::instance())
                logger->close();
            quit();
        } else if (take_quit_signal() && !_quit) {
            quit();
        }
    }
    try {
        call_destroy(interpreter().state());
    } catch (...) {
        // the run is over; a failing "destroy" changes nothing
    }
}

void Application::exec_program(const std::string &program, const std::string &context_name)
{
    static bool first_start = true;
    _loading_environment->set_defer_start(false);
    FileRequestManager::set_program_executing(true);
    ScopeGuard hold{[] { FileRequestManager::set_program_executing(false); }};
    _mass_unit_manager->set_level(context_name);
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

    _render_interface->synchronise(0, 0);
    _starting_program = true;
    _render_interface->set_loading_mode(true);
    ScopeGuard starting{[this] {
        if (_starting_program) {
            _starting_program = false;
            _render_interface->set_loading_mode(false);
        }
    }};
    for (auto &[name, scene] : _scenes) {
        if (!scene.loading_scene && scene.scene_manager != nullptr)
            scene.scene_manager->clear();
    }
    _sound_world->clear_listeners();
    _sound_world->reset();
    Wind::instance()->set_enabled(false);
    _lightmap_manager->hard_reset();
    flush_render_state(true);
    DeleteQueue &garbage = GarbageCollector::instance().thread_queue();
    garbage.delete_all();
    garbage.set_immediate(true);
    ScopeGuard immediate{[&garbage] { garbage.set_immediate(false); }};
    flush_render_state(false);
    _pause_requested = false;
    apply_pause();
    _frame_count = 0;
    reset_clocks();
    _input->reset();
    _search->clear();

    _running_program = program;
    Context::instance()->set_current_program(context_name);
    // Programs run from their compiled file; the loader takes source text
    // there as well.
    const std::string script = program_file(program);
    _program_path.clear();
    if (VirtualFileSystem *files = VirtualFileSystem::instance()) {
        const std::string system = files->system_path(script);
        const size_t skip = env.start_directory.size();
        if (system.size() > skip)
            _program_path = system.substr(skip);
    }

    garbage.set_immediate(false);
    ScriptMemory::set_program_loading(true);
    ScopeGuard setup{[] { ScriptMemory::set_program_loading(false); }};
    if (LinearFileManager *linear = LinearFileManager::instance(); linear != nullptr && program != context_name)
        linear->mount({{"boot_common", ""}, {context_name, "level"}});
    reset_interpreter(script);
    _starting_program = false;
    _render_interface->set_loading_mode(false);

    for (bool done = false; !done && !_quit;) {
        try {
            call_script("init", true);
            done = true;
        } catch (const LuaError &error) {
            if (!recovers_from_script_errors())
                throw;
            wait_for_continue(error.what(), false);
        }
    }
    ScriptMemory::set_program_loading(false);
    INF << "[Application:exec_program] Program " << program << " started and running" << std::endl;
    _loading_environment->stop();
    _loading_environment->set_defer_start(true);
}

void Application::reset_interpreter(const std::string &script_file)
{
    // The remote debugger lets go of the state before it is closed, and
    // takes the new one before its program runs: with remote debugging on,
    // the first attach waits for the client and its breakpoints.
    LuaRemoteDebugger &debugger = LuaRemoteDebugger::instance();
    debugger.detach();
    _script_host->start_program([&](LuaInterpreter &interpreter) {
        debugger.attach(interpreter.state());
        interpreter.dofile(script_file);
        lua_settop(interpreter.state(), 0);
    });
}

bool Application::frame()
{
    clear_stack();
    reap_children();
    FileRequestManager &streamer = *FileRequestManager::instance();
    streamer.run_callbacks();
    apply_pause();
    while (!_pending_program.empty()) {
        const std::string program = _pending_program;
        _pending_program.clear();
        _loading_environment->start_pending();
        exec_program(program, _pending_level);
        clear_stack();
    }

    TimerManager &timers = *TimerManager::instance();
    timers.update();
    _frame_pacer.step(timers.wall().delta_time());
    const bool update = _frame_pacer.update();
    const bool render = _frame_pacer.render();
    const double game_time = timers.game().time();
    const float game_delta = timers.game().delta_time();

    if (update) {
        _script_host->update();
        if (ConsoleServer *console = ConsoleServer::instance())
            console->update();
        clear_stack();
        _input->update();
        clear_stack();
    }
    _engine_root->debug_line_object(UNPAUSED_LINES).clear();
    _engine_root->debug_line_buffer().update(game_delta);
    if (update && !_paused) {
        for (uint32_t index : {GENERAL_LINES, FRAME_LINES, SCREEN_LINES}) {
            LineObject3D &lines = _engine_root->debug_line_object(index);
            lines.clear();
            lines.set_accepts_lines(true);
        }
        age_debug_shapes();
        _search->update();
        call_script("update", true, game_time, game_delta);
        clear_stack();
        _world->update(game_delta);
        for (auto &[name, scene] : _scenes) {
            if (scene.scene_manager != nullptr && scene.scene_manager != _world.get() && !scene.loading_scene)
                scene.scene_manager->update(game_delta);
        }
        call_script("end_update", false, game_time, game_delta);
        clear_stack();
        _sound_world->post_update();
    }
    if (update && _paused) {
        // The lines of the last running frame stay while the game is paused.
        _engine_root->debug_line_object(GENERAL_LINES).set_accepts_lines(false);
        _engine_root->debug_line_object(FRAME_LINES).set_accepts_lines(false);
        LineObject3D &screen = _engine_root->debug_line_object(SCREEN_LINES);
        screen.clear();
        screen.set_accepts_lines(true);
        Draw::instance()->set_ageing(false);  // paused shapes stay until the game runs on
        _search->update();
        call_script("paused_update", true, timers.main().time(), timers.main().delta_time());
        clear_stack();
        _world->update(0.0f);
        for (auto &[name, scene] : _scenes) {
            if (scene.scene_manager != nullptr && scene.scene_manager != _world.get() && !scene.loading_scene)
                scene.scene_manager->update(game_delta);
        }
        call_script("paused_end_update", false, game_time, game_delta);
    }
    if (_paused && _warning_until != 0.0f) {
        age_debug_shapes();  // the warning runs out while the game is paused
        if (static_cast<float>(timers.wall_running().time()) > _warning_until)
            _warning_until = 0.0f;
    }
    if (update && AppEnv::instance()->show_overlay)
        draw_overlay();
    if (render) {
        call_script("render", true);
        clear_stack();
        _render_interface->synchronise(1, 0);
        _script_host->collection_window([] { flush_render_state(true); });
        GarbageCollector::instance().thread_queue().delete_all();
        flush_render_state(false);
        _render_interface->end_frame();
        _texture_cache->update();
    }
    _sound_device->update(game_delta);
    _sound_world->update(game_delta);
    if (LinearFileManager *linear = LinearFileManager::instance())
        linear->unload_unused(true);
    if (update) {
        VTune::instance()->poll_remote_control();
        update_network();
        clear_stack();
        DeferredRelease::flush();
        clear_stack();
        refresh_debug_flags();
        call_script("end_frame", false, game_time, game_delta);
        clear_stack();
    }
    return false;
}

void Application::age_debug_shapes()
{
    Draw &draw = *Draw::instance();
    draw.drawer().update();
    draw.set_ageing(true);
}

void Application::draw_overlay()
{
    TimerManager &timers = *TimerManager::instance();
    FrameOverlay::instance().draw(Draw::instance()->drawer(), _paused, timers.wall().delta_time(),
                                  static_cast<float>(timers.wall().time()));
}

void Application::apply_pause()
{
    if (_paused == _pause_requested)
        return;
    TimerManager &timers = *TimerManager::instance();
    if (_pause_requested) {
        timers.pausable().pause();
        timers.game_animation().pause();
    } else {
        timers.pausable().play();
        timers.game_animation().play();
    }
    _paused = _pause_requested;
}

void Application::quit()
{
    if (AppEnv::instance()->exit_detect) {
        INF << "<quit>\n";
        flush_log_channels_and_wait();
    }
    _quit = true;
}

void Application::exec(const std::string &program, const std::string &context_name)
{
    const std::string level = context_name.empty() ? program : context_name;
    INF << "[Application:script_exec] Changing script to: " << program << " context: " << level << std::endl;
    _pending_program = program;
    _pending_level = level;
}

void Application::wait_for_continue(const std::string &error, bool render)
{
    // Beside the crash receivers' blocks when a user folder takes the
    // writes; a run from a checkout leaves nothing in it.
    const std::string log = AppEnv::instance()->uses_user_folder ? crash_log_path() : "crashlog.txt";
    append_crash_log_block(log, error.c_str(), "");
    _continue_requested = false;
    ERR << error << std::endl;
    ERR << "Fix the bug, reload the scripts and 'continue'." << std::endl;
    if (_loading_environment != nullptr) {
        _loading_environment->request_stop();
        flush_render_state(true);
    }
    // "continue" and "quit" come from the console; a quit signal ends the
    // wait as well, so that the run can tear down.
    while (!_continue_requested && !_quit) {
        run_reduced_frame(error, render);
        if (take_quit_signal())
            quit();
        else
            FramePacer::sleep_milliseconds(10);
    }
    if (_loading_environment != nullptr) {
        _loading_environment->stop();
        _loading_environment->set_defer_start(true);
    }
}

void Application::run_reduced_frame(const std::string &, bool render)
{
    clear_stack();
    Profiler::instance()->frame(true);
    TimerManager::instance()->update();
    if (ConsoleServer *console = ConsoleServer::instance())
        console->update();
    if (render) {
        _render_interface->synchronise(1, 0);
        flush_render_state(true);
        GarbageCollector::instance().thread_queue().delete_all();
        flush_render_state(false);
        _render_interface->end_frame();
    }
    DeferredRelease::flush();
}

bool &Application::debug_flag(idstring name)
{
    std::lock_guard<std::mutex> lock(_flags_lock);
    for (auto &[flag_name, value] : _flags)
        if (flag_name == name)
            return value;
    return _flags.emplace_back(name, false).second;
}

void Application::refresh_debug_flags()
{
    lua_State *L = interpreter().state();
    // Held so that a switch asked for meanwhile does not move the walk.
    std::lock_guard<std::mutex> lock(_flags_lock);
    for (auto &[name, value] : _flags) {
        lua_getglobal(L, name.c_str());
        if (lua_isnil(L, -1)) {
            lua_pushboolean(L, 0);
            lua_setglobal(L, name.c_str());
        }
        value = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
    }
}

void Application::update_network() {}

void Application::register_console_commands()
{
    ConsoleServer *console = ConsoleServer::instance();
    if (console == nullptr)
        return;
    console->register_owned_command("continue", "Resumes the scripts after a script error", this,
                              &Application::console_continue);
    console->register_owned_command("quit", "Ends the server after the current frame", this, &Application::console_quit);
}

void Application::console_continue(const std::string &, const std::string &) { _continue_requested = true; }

void Application::console_quit(const std::string &, const std::string &) { quit(); }

std::string Application::revision(const std::string &path) { return VersionControlSystem::current().revision(path); }

std::string Application::log(const std::string &path, const std::string &from, const std::string &to)
{
    return VersionControlSystem::current().log(path, from, to);
}

float Application::fps() const
{
    const float step = _frame_pacer.smoothed_step();
    return step > 0.0f ? 1.0f / step : 0.0f;
}

void Application::set_scene_layer_setup(idstring scene, idstring layer_setup)
{
    auto found = _scenes.find(scene);
    if (found == _scenes.end()) {
        ERR << "[Application::set_scene_layer_config] Could not find scene: " << scene.c_str() << std::endl;
        return;
    }
    found->second.layer_setup = layer_setup;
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
