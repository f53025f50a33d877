/*
 * Runs a loading script and its scene on a separate thread and interpreter. A request is held in
 * State until start_pending builds an interpreter for it, loads the script and starts the thread;
 * thread_main then calls init once and update on every tick until the stop flag is set or a call
 * fails. No lock guards the State they share: start_pending fills it before the thread exists, and
 * stop clears it after the thread has finished. What the script can reach is set by
 * register_script_api, which registers classes, trims some of their tables and then binds the
 * global objects.
 */
#include "loading/loadingenvironment.h"

#include "input/controller.h"
#include "input/emptykeyboard.h"
#include "input/emptymouse.h"
#include "input/input.h"
#include "input/xboxcontroller.h"
#include "loading/loadingthread.h"
#include "render/applicationviewport.h"
#include "render/renderinterfacebase.h"
#include "scene/scenemanager.h"
#include "scene/scenetable.h"
#include "settings/datapath.h"
#include "utility/localizer.h"
#include "utility/scriptprint.h"

#include "openal/device.h"
#include "openal/emptyworld.h"
#include "openal/soundbase.h"
#include "openal/soundinstance.h"
#include "openal/soundobject.h"

#include "veskox/clock/stopwatch.h"
#include "veskox/render/model.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/object3d.h"
#include "veskox/scene/renderstatefreezer.h"
#include "veskox/script/garbagecollector.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/luaerror.h"
#include "veskox/script/luaremotedebugger.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptcolor.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptmath.h"
#include "veskox/script/scriptpolar.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/scriptutf8.h"
#include "veskox/script/scriptvalue.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/sound/soundinstance.h"
#include "veskox/streaming/filerequestmanager.h"
#include "veskox/streaming/linearfilemanager.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "lua.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace vko {

namespace {

// The lines its checks report; scripts and logs have seen them.
const char SOURCE[] = "loading_environment";
constexpr int ALREADY_RUNNING_LINE = 100;
constexpr int NOT_A_LOADING_SCENE_LINE = 105;

constexpr auto TICK = std::chrono::milliseconds(33);
constexpr auto MAX_TICK_LAG = 10 * TICK;
constexpr double REQUEST_STOP_WAIT_SECONDS = 0.5;
constexpr int32_t SCENE_VIEWPORT_TYPE = 1;
constexpr int32_t ALL_SOUNDS = 0x7FFFFFFF;

// Keys every class table has; keep_methods leaves them.
const char *const CLASS_KEYS[] = {"__index", "__gc",         "__eq",     "script_reference", "script_value",
                                  "type_name", "type_id",    "alive",    "key",              "__tostring",
                                  "tostring",  "extension",  "set_extension", "__properties", "__property_writers"};

bool listed(const char *key, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (std::strcmp(key, name) == 0)
            return true;
    }
    return false;
}

// Sets to nil every string key of the global class table for which drop
// answers true.
template <class Drop> void drop_methods(lua_State *L, const char *class_name, Drop &&drop)
{
    const int top = lua_gettop(L);
    lua_getglobal(L, class_name);
    if (lua_istable(L, -1)) {
        const int table = lua_gettop(L);
        // The names are gathered first, so the table does not change while lua_next walks it. They
        // are copies, because the string lua_tostring points to may be collected once its key is
        // gone.
        std::vector<std::string> doomed;
        for (lua_pushnil(L); lua_next(L, table) != 0; lua_pop(L, 1)) {
            // The type test has to come first: lua_tostring turns a number key into a string in
            // place, and lua_next would then lose its position.
            if (lua_type(L, -2) == LUA_TSTRING && drop(lua_tostring(L, -2)))
                doomed.emplace_back(lua_tostring(L, -2));
        }
        for (const std::string &key : doomed) {
            lua_pushnil(L);
            lua_setfield(L, table, key.c_str());
        }
    }
    lua_settop(L, top);
}

// Pushes one value in either case, so a caller can go straight on to lua_setglobal; a null object
// sets the global to nil.
void push_object(lua_State *L, ScriptReferenceBase *object)
{
    if (object == nullptr)
        lua_pushnil(L);
    else
        object->push(L);
}

void log_failure(const char *what, const std::exception &error)
{
    ERR << "[LoadingEnvironment] Error in the loading script's " << what << ": " << error.what() << std::endl;
}

} // namespace

// While the thread runs, the calling side may still change pending and defer_start, which the
// thread does not touch. The interpreter, the scene and the clock fields are the thread's to use
// from its start until it has finished.
struct LoadingEnvironment::State {
    struct Request {
        std::string script;
        idstring scene;
        ScriptRef argument;
    };

    RenderInterfaceBase *render_interface = nullptr;
    LoadingThread thread;
    std::unique_ptr<LuaInterpreter> lua;
    ViewPort *viewport = nullptr;
    idstring scene_name;
    ps3_name_collision::SceneManager *loading_scene = nullptr;
    Stopwatch stopwatch;
    int64_t last_sample = 0;
    float total_time = 0.0f;
    std::unique_ptr<Request> pending;
    bool defer_start = true;
};

LoadingEnvironment::LoadingEnvironment(RenderInterfaceBase *render_interface) : _state(std::make_unique<State>())
{
    _state->render_interface = render_interface;
    if (render_interface != nullptr)
        _state->viewport = render_interface->create_viewport(SCENE_VIEWPORT_TYPE, 0.0f, 0.0f, 1.0f, 1.0f);
    publish_instance();
}

LoadingEnvironment::~LoadingEnvironment()
{
    withdraw_instance();
    try {
        stop();
    } catch (...) {
        // a destructor lets nothing out; the thread has ended either way
    }
    // The loading script may hold this viewport as LoadingViewport, so it is destroyed after the
    // stop and not before.
    if (_state->render_interface != nullptr && _state->viewport != nullptr)
        _state->render_interface->destroy_viewport(_state->viewport);
}

bool LoadingEnvironment::defer_start() const { return _state->defer_start; }
void LoadingEnvironment::set_defer_start(bool defer) { _state->defer_start = defer; }
bool LoadingEnvironment::running() const { return _state->thread.running(); }
ViewPort *LoadingEnvironment::viewport() const { return _state->viewport; }

void LoadingEnvironment::request(const std::string &script, idstring scene, lua_State *L, int argument_index)
{
    auto request = std::make_unique<State::Request>();
    request->script = script;
    request->scene = scene;
    if (argument_index > 0)
        request->argument.set(L, argument_index);
    _state->pending = std::move(request);  // the one it replaces lets go of its argument
    if (!_state->defer_start)
        start_pending();
}

void LoadingEnvironment::start_pending()
{
    State &s = *_state;
    if (s.pending == nullptr)
        return;
    // Asks started() and not running(): the event lives until finish drops it, so a thread that is
    // detached but not yet reaped also bars a new start.
    if (s.thread.started())
        raise_assertion(SOURCE, ALREADY_RUNNING_LINE, "!_shutdown_event", "LoadingEnvironment already running!");
    s.scene_name = s.pending->scene;
    // A name the table lacks raises nothing; a scene that is found without the loading tag does.
    if (const SceneTable *table = SceneTable::instance()) {
        const auto found = table->scenes().find(s.scene_name);
        if (found != table->scenes().end()) {
            if (!found->second.loading_scene)
                raise_assertion(SOURCE, NOT_A_LOADING_SCENE_LINE, "scenes[_scene_name].loading_scene",
                                "Scene used in LoadingEnvironment has to be tagged as a loading scene.");
            s.loading_scene = found->second.scene_manager;
        }
    }
    // The clock starts before the script is loaded, so the first update's time step also covers
    // the load and init. If those take 0.2 s, the first call is about update(0.2, 0.2).
    s.stopwatch.sample(s.last_sample);
    s.total_time = 0.0f;
    if (FileRequestManager *streamer = FileRequestManager::instance())
        streamer->flush();

    auto lua = std::make_unique<LuaInterpreter>(LOADING_THREAD, true, false, false,
                                                LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
    lua_State *L = lua->state();
    // Reads loading_scene and the viewport out of the state for the globals Scene and
    // LoadingViewport, so both must be set by now.
    register_script_api(L, this);
    const ScriptRef &argument = s.pending->argument;
    // A deferred request can outlast the interpreter that made it. The lookup goes by state and
    // version, and when it answers null the script runs without arg.
    if (LuaInterpreter *source = argument.valid() ? LuaInterpreter::find(argument.main_state(), argument.version())
                                                  : nullptr) {
        // The value goes over by way of the two stacks and is bound as arg before dofile, so that
        // the file's top-level code can already read it.
        argument.push(source->state());
        source->copy_value(*lua, true);
        lua->set_global("arg");
    }
    // A script that fails to load takes its interpreter with it; the
    // request stays for the next try.
    lua->dofile(program_file(s.pending->script));
    lua_settop(L, 0);
    s.lua = std::move(lua);

    if (s.render_interface != nullptr)
        s.render_interface->synchronise(0, 0);
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->flush(false);
    // The script has loaded, so the request is used up. Its argument is released here, on the
    // calling thread, and not on the loading one.
    s.pending.reset();
    if (!s.thread.start(&LoadingEnvironment::thread_main, this))
        s.lua.reset();
}

void LoadingEnvironment::stop()
{
    State &s = *_state;
    if (!s.thread.running())
        return;
    s.thread.detach_running();
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->flush(true);
    s.thread.finish();
    // Comes after finish, because the thread uses the interpreter until it winds down.
    s.lua.reset();
    s.loading_scene = nullptr;
    if (SoundWorld *sound = SoundWorld::instance())
        sound->set_mask(ALL_SOUNDS);
}

void LoadingEnvironment::request_stop()
{
    // Leaves running() true even when the thread has ended in time, so a later stop still does the
    // clean-up.
    if (_state->thread.running())
        _state->thread.request_stop(REQUEST_STOP_WAIT_SECONDS);
}

uint32_t LoadingEnvironment::thread_main(void *argument)
{
    auto *self = static_cast<LoadingEnvironment *>(argument);
    State &s = *self->_state;
    lua_State *L = s.lua->state();
    ThreadRegistry::register_thread(LOADING_THREAD);
    LuaInterpreter::set_loading_state(L);
    LuaRemoteDebugger &debugger = LuaRemoteDebugger::instance();
    debugger.attach(L);
    // Returns after a stop request or a failed script call alike, and the clean-up below runs for
    // both. After a failure running() stays true until the owner calls stop.
    self->run_ticks();
    if (s.render_interface != nullptr)
        s.render_interface->synchronise(0, 0);
    GarbageCollector::instance().loading_queue().delete_all();
    LuaInterpreter::set_loading_state(nullptr);
    debugger.detach();
    ThreadRegistry::unregister_thread(LOADING_THREAD);
    // Has to come last: it lets the wait in LoadingThread::finish go on, after which the owner
    // frees the interpreter.
    s.thread.signal_finished();
    return 0;
}

void LoadingEnvironment::run_ticks()
{
    State &s = *_state;
    try {
        // init is not optional: without it lua_call would call nil, and that error ends the thread
        // before its first tick.
        script::protected_call(s.lua->state(), [](lua_State *L) {
            lua_getglobal(L, "init");
            lua_call(L, 0, 0);
        });
    } catch (const std::exception &error) {
        log_failure("init", error);
        return;
    }
    // Ticks keep to their deadlines, so that a slow tick does not slow the
    // screen down; a stall of more than ten ticks is not made up in a burst.
    auto next = std::chrono::steady_clock::now();
    // The flag is read once per tick, so a stop may have to wait for one whole update and the
    // sleep after it.
    while (!s.thread.stop_requested()) {
        try {
            update();
        } catch (const std::exception &error) {
            log_failure("update", error);
            return;
        }
        next += TICK;
        const auto now = std::chrono::steady_clock::now();
        // After a 100 ms tick from a deadline at 0, next is 33 and the lag 67 ms, so sleep_until
        // returns at once and short ticks run back to back until they have caught up. After a 400
        // ms stall the lag is 367 ms, over the limit of 330, so next becomes 400 and the missed
        // ticks are dropped.
        if (now - next > MAX_TICK_LAG)
            next = now;
        std::this_thread::sleep_until(next);
    }
}

void LoadingEnvironment::update()
{
    State &s = *_state;
    int64_t now = 0;
    s.stopwatch.sample(now);
    const float dt = static_cast<float>(s.stopwatch.seconds_between(now, s.last_sample));
    s.last_sample = now;
    s.total_time += dt;
    lua_State *L = s.lua->state();
    lua_settop(L, 0);
    s.lua->gc_step();
    // Controllers are updated before the script's update, which therefore sees this tick's input.
    if (Input *input = Input::instance())
        input->update_real_controllers();
    const float total = s.total_time;
    // An error leaves update here: the scene, the device and the renderer get no further step in
    // this tick, and run_ticks ends the loop.
    script::protected_call(L, [total, dt](lua_State *state) {
        lua_getglobal(state, "update");
        lua_pushnumber(state, static_cast<lua_Number>(total));
        lua_pushnumber(state, static_cast<lua_Number>(dt));
        lua_call(state, 2, 0);
    });
    // After the script, so that what it changed in this tick is part of the scene's step.
    if (s.loading_scene != nullptr)
        s.loading_scene->update(dt);
    if (openal::Device *device = openal::Device::instance())
        device->update(dt);
    if (s.render_interface != nullptr)
        s.render_interface->synchronise(1, 0);
    GarbageCollector::instance().loading_queue().delete_all();
    if (RenderStateFreezer *freezer = RenderStateFreezer::instance())
        freezer->flush_loading_thread();
    if (s.render_interface != nullptr)
        s.render_interface->end_frame();
}

void LoadingEnvironment::remove_methods(lua_State *L, const char *class_name, std::initializer_list<const char *> names)
{
    drop_methods(L, class_name, [&](const char *key) { return listed(key, names); });
}

void LoadingEnvironment::keep_methods(lua_State *L, const char *class_name, std::initializer_list<const char *> names)
{
    drop_methods(L, class_name, [&](const char *key) {
        // Without this list, trimming a class to a few methods would also take __index and __gc,
        // and with them method lookup and the clean-up of its objects.
        for (const char *kept : CLASS_KEYS) {
            if (std::strcmp(key, kept) == 0)
                return false;
        }
        return !listed(key, names);
    });
}

namespace {

template <class Controller> void register_controller_class(lua_State *L)
{
    script::register_class_in<Controller>(L);
    LoadingEnvironment::remove_methods(L, ScriptBinding<Controller>::NAME,
                                       {"add_trigger", "add_release_trigger", "remove_trigger", "clear_triggers"});
}

} // namespace

void LoadingEnvironment::register_script_api(lua_State *L, LoadingEnvironment *environment)
{
    const int top = lua_gettop(L);
    script::register_class_in<ScriptVector3>(L);
    script::register_class_in<ScriptGQuat>(L);
    script::register_class_in<ScriptPolar>(L);
    script::register_class_in<ScriptColor>(L);
    script::open_math(L);
    script::open_mvector3(L);
    script::open_mrotation(L);
    script::open_utf8(L);

    script::register_class_in<ps3_name_collision::SceneManager>(L);
    script::register_class_in<::SceneViewPort>(L);
    script::register_class_in<Camera>(L);
    script::register_class_in<Object3D>(L);
    script::register_class_in<Model>(L);

    script::register_class_in<Input>(L);
    // Goes by the global name, so it must run while Input still names the class table; further
    // down the same global is given the Input object. The same holds for Localizer.
    keep_methods(L, "Input", {"num_controllers", "num_real_controllers", "controller", "controller_index", "keyboard",
                              "mouse", "any_input"});
    // Triggers are set up from the main state only: their calls run on the
    // main thread. The keyboard and the mouse need classes here for
    // Input:keyboard() and Input:mouse() to answer.
    register_controller_class<InputController>(L);
    register_controller_class<EmptyKeyboard>(L);
    register_controller_class<EmptyMouse>(L);
    // No game pad is ever made, so its class stays out of every other state.
    if (!script::has_class_table(L, ScriptReference<XboxController>::class_index()))
        XboxController::register_script_class(L);

    script::register_class_in<openal::EmptyWorld>(L);
    script::register_class_in<openal::SoundObject>(L);
    keep_methods(L, "SoundObject", {"play"});
    script::register_class_in<openal::Instance>(L);
    script::register_class_in<openal::SilentInstance>(L);
    script::register_class_in<openal::PlayingInstance>(L);
    script::register_class_in<openal::WaveInstance>(L);
    script::register_class_in<openal::SequenceInstance>(L);
    script::register_class_in<openal::QueueInstance>(L);
    script::register_class_in<openal::ParametricInstance>(L);
    script::register_class_in<openal::AmbientInstance>(L);
    script::register_class_in<SoundInstance>(L);
    script::register_class_in<openal::SoundBase>(L);

    Localizer *localizer = Localizer::instance();
    script::register_class_in<Localizer>(L);
    keep_methods(L, "Localizer", {"lookup", "set_post_processor"});

    LinearFileManager::register_script_functions(L);
    lua_pushcfunction(L, &script_print);
    lua_setglobal(L, "print");
    // A null environment is allowed and gives nil for both Scene and LoadingViewport.
    State *s = environment != nullptr ? environment->_state.get() : nullptr;
    push_object(L, s != nullptr ? s->loading_scene : nullptr);
    lua_setglobal(L, "Scene");
    // The cast answers null when there is no viewport or it is not a script object, and the global
    // is then nil.
    push_object(L, s != nullptr ? dynamic_cast<ScriptReferenceBase *>(s->viewport) : nullptr);
    lua_setglobal(L, "LoadingViewport");
    push_object(L, Input::instance());
    lua_setglobal(L, "Input");
    lua_pushnil(L);  // no sound object ever fills the slot
    lua_setglobal(L, "Sound");
    push_object(L, localizer);
    lua_setglobal(L, "Localizer");
    lua_settop(L, top);
}

namespace {

// start(script, scene[, argument])
int script_start(lua_State *L, LoadingEnvironment &environment)
{
    // Index 1 is the environment itself, so the script's own arguments begin at 2. The stack
    // height decides whether there is an argument to pass: an explicit nil at index 4 still counts
    // as given, and a missing one gives 0.
    environment.request(script::Arg<std::string>::read(L, 2), script::Arg<idstring>::read(L, 3), L,
                        lua_gettop(L) >= 4 ? 4 : 0);
    return 0;
}

// viewport() -> SceneViewPort or nil
int script_viewport(lua_State *L, LoadingEnvironment &environment)
{
    push_object(L, dynamic_cast<ScriptReferenceBase *>(environment.viewport()));
    return 1;
}

} // namespace

void ScriptBinding<LoadingEnvironment>::methods(ScriptMethods<LoadingEnvironment> &m)
{
    m.custom<&script_start>("start");                // start(script, scene[, argument])
    m.method<&LoadingEnvironment::stop>("stop");     // stop()
    m.method<&LoadingEnvironment::running>("running");  // running() -> boolean
    m.custom<&script_viewport>("viewport");          // viewport() -> SceneViewPort or nil
}

} // namespace vko
