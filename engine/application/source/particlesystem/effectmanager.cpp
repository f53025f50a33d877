#include "particlesystem/effectmanager.h"

#include "particlesystem/effectworld.h"
#include "particlesystem/particlesystem.h"
#include "physics/physxfluidmanager.h"
#include "render/namedvaluestack.h"
#include "render/renderinterfacebase.h"
#include "settings/context.h"
#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/profiling/profiler.h"
#include "veskox/render/billboardproducer.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/weakpointer.h"
#include "veskox/threads/autoresetevent.h"
#include "veskox/threads/manualresetevent.h"
#include "veskox/time/timer.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace effects_tng {

namespace {

// Effect tools match the refused thread by this source and line.
constexpr const char *SOURCE = "engine/application/source/particlesystem/particlesystem_manager";
constexpr int THREAD_LINE = 81;
constexpr const char *DEFINITION_SOURCE = "engine/application/source/particlesystem/particlesystem";
constexpr int USES_ITSELF_LINE = 1020;

constexpr const char *THREAD_NAME = "vkoEffects";
// The render interface's environment the render data is submitted in.
const vko::idstring LOADING_ENVIRONMENT("loading_environment");

// Pauses before wait_for_thread blocks: the locks' spin count, a few tens
// of microseconds, in which a pass about to end is caught without a wake.
constexpr int SPIN_LIMIT = 4000;

EffectManager::ThreadCreator &thread_creator()
{
    static EffectManager::ThreadCreator creator;
    return creator;
}

vko::ThreadManager::ThreadId create_thread(void *manager)
{
    if (const EffectManager::ThreadCreator &creator = thread_creator())
        return creator(THREAD_NAME, &EffectManager::thread_main, manager, vko::ThreadManager::PRIORITY_NORMAL);
    return vko::ThreadManager::instance()->create_thread(THREAD_NAME, &EffectManager::thread_main, manager,
                                                        vko::ThreadManager::PRIORITY_NORMAL, 0);
}

RenderInterfaceBase *render_interface()
{
    return EffectManager::render_interface_reader != nullptr ? EffectManager::render_interface_reader() : nullptr;
}

const vko::idstring &effect_type()
{
    static const vko::idstring effect("effect");
    return effect;
}

// A definition's failure, its text naming the definition. A definition
// that uses a failing one passes this on as it came: the text names the
// one that failed, not its user.
class DefinitionError : public vko::DataError {
public:
    using DataError::DataError;
};

// What a definition is called in its failures: its entry's file, or for a
// node handed in, its name.
std::string definition_label(vko::idstring name, bool from_database)
{
    if (from_database) {
        const vko::DatabaseEntry *entry = vko::MainDatabase::lookup(effect_type(), name);
        if (entry != nullptr && entry->valid())
            return entry->describe();
    }
    return "Effect " + name.s();
}

// Called in a handler: raises what a definition's reading raised as the
// definition's DataError. Running out of memory and script errors leave as
// they came, and so does a used definition's failure.
[[noreturn]] void raise_as_definition_error(vko::idstring name, bool from_database)
{
    try {
        throw;
    } catch (const DefinitionError &) {
        throw;
    } catch (const vko::OOMException &) {
        throw;
    } catch (const vko::ScriptFailure &) {
        throw;
    } catch (const vko::ErrorWithCStack &error) {
        throw DefinitionError(definition_label(name, from_database) + ": " + error.what());
    } catch (const std::range_error &error) { // a file that ends early
        throw DefinitionError(definition_label(name, from_database) + ": " + error.what());
    }
}

} // namespace

// In the order of the manager's construction. Each word the two threads
// exchange sits on a cache line of its own.
struct EffectManager::State {
    vko::WeakPointer<vko::Timer> timer; // held weakly: a script's timer may go first
    alignas(64) std::atomic<float> time_step{0.0f};
    Definitions definitions;
    vko::WindData wind;
    int32_t current_camera_list = 0;
    std::vector<EffectCamera> script_cameras;
    std::vector<EffectCamera> camera_lists[2];
    bool has_thread = true;
    vko::ThreadManager::ThreadId thread = 0;
    alignas(64) std::atomic<uint8_t> exit_requested{0};
    alignas(64) std::atomic<uint8_t> ready{1};
    std::unique_ptr<vko::AutoResetEvent> work_event;
    vko::ManualResetEvent exited_event;
    alignas(64) std::atomic<uint8_t> update_enabled{1};
    alignas(64) std::atomic<uint8_t> rendering_enabled{1};
    alignas(64) std::atomic<uint8_t> spawns_enabled{1};
    ParticleSystem threaded{true, 0};
    ParticleSystem synchronous{false, 1};
    std::vector<ParticleSystem *> systems{&threaded, &synchronous};
    // The fade-out margin the atom reader derives: clamp(0.2 x d, 100, 5000).
    float fade_out_margin_scale = 0.2f;
    float fade_out_margin_min = 100.0f;
    float fade_out_margin_max = 5000.0f;
    bool updated_this_frame = false;

    bool synced_this_frame = false;
    // Set by the thread as it leaves its loop, after its last pass.
    alignas(64) std::atomic<uint8_t> left_loop{0};
    // What wait_for_thread blocks on once its spin is over.
    std::mutex ready_mutex;
    std::condition_variable ready_changed;
    float last_good_step = 0.0f;
    bool timer_gone_reported = false;
    bool bad_step_reported = false;

    // A thread that left its loop in the middle of a pass (asked to while
    // it worked) never marks itself ready: waiting for it would hang.
    bool settled() const { return ready.load() != 0 || left_loop.load() != 0; }
    // Wakes a blocked wait_for_thread; the lock orders the store before its
    // check of the words, so the wake is never lost.
    void wake_waiters()
    {
        { const std::lock_guard<std::mutex> lock(ready_mutex); }
        ready_changed.notify_all();
    }
    float read_step();
};

float EffectManager::State::read_step()
{
    vko::Timer *clock = timer.get();
    if (clock == nullptr) {
        if (!timer_gone_reported)
            vko::ERR << "[EffectManager] The effects' timer is gone: the last good step stays" << std::endl;
        timer_gone_reported = true;
        return last_good_step;
    }
    const float step = clock->delta_time();
    if (!std::isfinite(step)) {
        if (!bad_step_reported)
            vko::ERR << "[EffectManager] The effects' timer gave a step that is not finite: the last good step stays"
                     << std::endl;
        bad_step_reported = true;
        return last_good_step;
    }
    bad_step_reported = false;
    last_good_step = step;
    return step;
}

bool EffectManager::thread_allowed(bool multithreaded, size_t cores) { return multithreaded && cores >= 3; }

void EffectManager::set_thread_creator(ThreadCreator creator) { thread_creator() = std::move(creator); }

EffectManager::EffectManager() : _state(std::make_unique<State>())
{
    State &s = *_state;
    s.timer.assign(&vko::TimerManager::instance()->game());
    for (ParticleSystem *system : s.systems)
        system->set_manager(this);
    const bool can_start = thread_creator() || vko::ThreadManager::instance() != nullptr;
    s.has_thread = can_start && thread_allowed(Context::current_settings().effects_multithreaded,
                                               vko::ProcessorInfo::instance().cores.size());
    if (!s.has_thread)
        return;
    s.work_event = std::make_unique<vko::AutoResetEvent>();
    // Ready once the thread first waits: a pass that end_frame started
    // before that would be marked ready at once and run unwaited for.
    s.ready.store(0);
    s.thread = create_thread(this);
    if (s.thread == 0)
        vko::raise_assertion(SOURCE, THREAD_LINE, "_thread != INVALID_THREAD_ID", "Failure to create effects thread");
    wait_for_thread();
}

EffectManager::~EffectManager()
{
    State &s = *_state;
    if (s.has_thread) {
        s.exit_requested.store(1);
        s.work_event->set();
        s.exited_event.wait();
        if (vko::ThreadManager *threads = vko::ThreadManager::instance())
            threads->wait_for_thread(s.thread); // reaped the thread manager's way
        s.work_event.reset();
    }
    try {
        unload_unused({});
    } catch (const std::exception &error) { // destructors never throw
        vko::ERR << "[EffectManager] " << error.what() << std::endl;
    }
}

bool EffectManager::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || type_id == vko::CanHaveWeakPointer::TYPE_ID;
}

bool EffectManager::has_effect(vko::idstring name) const { return _state->definitions.count(name) != 0; }

void EffectManager::load(vko::idstring name, bool reload)
{
    if (has_effect(name) && !reload)
        return;
    vko::Node node;
    try {
        vko::Database::get_entry(effect_type(), name, node);
    } catch (const vko::ArgumentError &) {
        throw; // no such entry: the text names it, and the name is the caller's
    } catch (...) {
        raise_as_definition_error(name, true); // a file that does not parse
    }
    load_definition(node, name, reload, true);
}

void EffectManager::load_node(const vko::Node &node, vko::idstring name, bool reload)
{
    load_definition(node, name, reload, false);
}

void EffectManager::load_definition(const vko::Node &node, vko::idstring name, bool reload, bool from_database)
{
    State &s = *_state;
    wait_for_thread();
    run_threaded_frame_once();
    if (RenderInterfaceBase *renderer = render_interface())
        renderer->synchronise(0, 0);
    std::unique_ptr<EffectMold> previous;
    const auto found = s.definitions.find(name);
    if (found != s.definitions.end()) {
        if (!reload)
            return;
        previous = std::move(found->second); // kept, and what runs on it, until the new one has read
    }
    // Registered before it is read, so that a definition naming itself is not loaded again.
    EffectMold &mold = *(s.definitions[name] = std::make_unique<EffectMold>());
    try {
        mold.parse(node, *this);
        if (uses_itself(name)) // spawning it would never end
            vko::raise_assertion(DEFINITION_SOURCE, USES_ITSELF_LINE, "!uses_itself",
                                 "Effect " + name.s() + " uses itself");
    } catch (...) {
        if (previous) // a failed reload loses nothing
            s.definitions[name] = std::move(previous);
        else
            s.definitions.erase(name); // nothing half-read stays
        raise_as_definition_error(name, from_database);
    }
    if (previous) {
        for (ParticleSystem *system : s.systems)
            system->forget_mold(*previous); // nothing runs or waits on the old mold once it goes
    }
}

float EffectManager::fade_out_margin(float distance) const
{
    const State &s = *_state;
    return std::clamp(s.fade_out_margin_scale * distance, s.fade_out_margin_min, s.fade_out_margin_max);
}

bool EffectManager::uses_itself(vko::idstring name) const
{
    const auto start = _state->definitions.find(name);
    if (start == _state->definitions.end() || (start->second->uses.empty() && start->second->random_uses.empty()))
        return false; // most definitions use none: no walk
    std::set<vko::idstring> seen;
    std::vector<vko::idstring> open{name};
    while (!open.empty()) {
        const auto found = _state->definitions.find(open.back());
        open.pop_back();
        if (found == _state->definitions.end())
            continue;
        std::vector<vko::idstring> next = found->second->uses;
        for (const std::vector<vko::idstring> &members : found->second->random_uses)
            next.insert(next.end(), members.begin(), members.end());
        for (vko::idstring used : next) {
            if (used == name)
                return true;
            if (seen.insert(used).second)
                open.push_back(used);
        }
    }
    return false;
}

bool EffectManager::alive(EffectId id) const
{
    for (const ParticleSystem *system : _state->systems) {
        if (system->owns(id))
            return system->alive_ids().count(id) != 0;
    }
    return false;
}

void EffectManager::set_update_enabled(bool enabled) { _state->update_enabled.store(enabled ? 1 : 0); }
void EffectManager::set_rendering_enabled(bool enabled) { _state->rendering_enabled.store(enabled ? 1 : 0); }
void EffectManager::set_spawns_enabled(bool enabled) { _state->spawns_enabled.store(enabled ? 1 : 0); }
bool EffectManager::update_enabled() const { return _state->update_enabled.load() != 0; }
bool EffectManager::rendering_enabled() const { return _state->rendering_enabled.load() != 0; }
bool EffectManager::spawns_enabled() const { return _state->spawns_enabled.load() != 0; }

void EffectManager::clear_all()
{
    wait_for_thread();
    if (RenderInterfaceBase *renderer = render_interface())
        renderer->synchronise(0, 0); // nothing the render side holds of the effects is drawn again
    for (ParticleSystem *system : _state->systems)
        system->clear();
}

void EffectManager::unload_unused(const std::set<vko::idstring> &keep)
{
    wait_for_thread();
    clear_all(); // no atom is left to point at a mold
    Definitions &definitions = _state->definitions;
    for (auto it = definitions.begin(); it != definitions.end();)
        it = keep.count(it->first) != 0 ? std::next(it) : definitions.erase(it);
}

void EffectManager::release_lights()
{
    wait_for_thread();
    for (ParticleSystem *system : _state->systems)
        system->light_pool().release();
}

void EffectManager::wait_for_thread()
{
    State &s = *_state;
    if (!s.has_thread)
        return;
    for (int spin = 0; !s.settled(); ++spin) {
        if (spin == SPIN_LIMIT) {
            std::unique_lock<std::mutex> lock(s.ready_mutex);
            s.ready_changed.wait(lock, [&s] { return s.settled(); });
            break;
        }
        vko::platform::cpu_pause();
    }
}

uint32_t EffectManager::thread_main(void *argument)
{
    EffectManager &manager = *static_cast<EffectManager *>(argument);
    State &s = *manager._state;
    while (s.exit_requested.load() == 0) {
        s.ready.store(1);
        s.wake_waiters();
        s.work_event->wait();
        vko::Profiler::instance()->frame(true);
        manager.update_threaded_systems(); // also once more after the exit request: it signals too
    }
    s.left_loop.store(1);
    s.wake_waiters();
    s.exited_event.set();
    return 0;
}

void EffectManager::run_pass(ParticleSystem &system)
{
    system.execute_commands();
    try {
        system.simulate();
    } catch (const vko::ErrorWithCStack &error) {
        system.note_error(error.what());
    }
}

void EffectManager::update_threaded_systems()
{
    for (ParticleSystem *system : _state->systems) {
        if (system->threaded())
            run_pass(*system);
    }
}

void EffectManager::apply_threaded_commands()
{
    for (ParticleSystem *system : _state->systems) {
        if (system->threaded())
            system->apply_commands();
    }
}

void EffectManager::update()
{
    State &s = *_state;
    vko::notify_render_state(this, 0); // a threaded freezer's flush then syncs the manager
    for (ParticleSystem *system : s.systems) {
        if (system->threaded())
            continue;
        system->apply_commands();
        system->dispatch_events();
        run_pass(*system);
    }
    run_threaded_frame_once();
}

void EffectManager::run_threaded_frame_once()
{
    State &s = *_state;
    if (s.has_thread || s.updated_this_frame) // once until the frame's end, however often the World updates
        return;
    apply_threaded_commands();
    for (ParticleSystem *system : s.systems) {
        if (system->threaded())
            system->dispatch_events();
    }
    update_threaded_systems();
    s.updated_this_frame = true;
}

void EffectManager::sync(uint32_t)
{
    State &s = *_state;
    if (s.synced_this_frame) // a second application would drop the commands the first moved on
        return;
    s.synced_this_frame = true;
    wait_for_thread();
    vko::BillboardProducer::reset_frame_bytes(); // the billboards' byte cap is a frame's
    s.time_step.store(s.read_step());
    s.wind = vko::Wind::instance()->data(); // a copy: the effects simulate apart from the wind's changes
    if (s.has_thread)
        apply_threaded_commands();
    for (ParticleSystem *system : s.systems) {
        system->light_pool().apply();
        system->billboard_groups().swap();
        system->model_groups().start_frame();
    }
    s.camera_lists[s.current_camera_list].clear();
    s.current_camera_list = (s.current_camera_list + 1) % 2;
    std::vector<EffectCamera> &current = s.camera_lists[s.current_camera_list];
    current.insert(current.end(), s.script_cameras.begin(), s.script_cameras.end());
    s.script_cameras.clear();
    for (ParticleSystem *system : s.systems)
        system->report_errors();
}

void EffectManager::render(vko::RenderDevice *device)
{
    const vko::RenderingEnvironment *environment = vko::RenderingEnvironment::instance();
    if (environment != nullptr && environment->current().camera != nullptr) {
        const vko::RenderingEnvironment::Slots &slots = environment->current();
        OccluderSet occluders;
        if (slots.occlusion_manager != nullptr) {
            occluders.manager = slots.occlusion_manager;
            occluders.volumes = slots.occlusion_manager->volumes();
        }
        record_camera(slots.camera->render_planes(), occluders, slots.camera->render_world_matrix().translation());
    }
    if (!rendering_enabled())
        return;
    RenderInterfaceBase *renderer = render_interface();
    vko::NamedValueStack *registry = renderer != nullptr ? renderer->named_value_stack() : nullptr;
    if (registry != nullptr)
        registry->push(LOADING_ENVIRONMENT);
    for (ParticleSystem *system : _state->systems) {
        system->billboard_groups().render(device);
        system->model_groups().render(device);
    }
    if (registry != nullptr)
        registry->pop_environment();
}

void EffectManager::end_frame()
{
    State &s = *_state;
    if (s.has_thread) {
        wait_for_thread(); // at once after the frame's sync; without one, the running pass ends first
        for (ParticleSystem *system : s.systems) {
            if (system->threaded())
                system->dispatch_events();
        }
    }
    s.updated_this_frame = false;
    s.synced_this_frame = false;
    if (s.has_thread && s.left_loop.load() == 0) {
        s.ready.store(0);
        s.work_event->set();
    }
}

void EffectManager::record_camera(const vko::Plane (&planes)[6], const OccluderSet &occluders,
                                  const vko::Vector3 &position)
{
    _state->camera_lists[1 - _state->current_camera_list].emplace_back(planes, occluders, position);
}

void EffectManager::add_camera(vko::Camera *camera)
{
    VKO_CHECK_ARGUMENT(camera != nullptr, "[EffectManager:add_camera] The camera is nil or gone");
    _state->script_cameras.emplace_back(camera->planes(), camera->world_matrix().translation());
}

const std::vector<EffectCamera> &EffectManager::camera_list(int32_t index) const
{
    return _state->camera_lists[index != 0 ? 1 : 0];
}
int32_t EffectManager::current_camera_list() const { return _state->current_camera_list; }
const std::vector<EffectCamera> &EffectManager::script_cameras() const { return _state->script_cameras; }

void EffectManager::set_timer(vko::Timer *timer)
{
    VKO_CHECK_ARGUMENT(timer != nullptr, "[EffectManager:set_timer] The timer is nil or gone");
    _state->timer.assign(timer);
    _state->timer_gone_reported = false;
    _state->bad_step_reported = false;
}

vko::Timer *EffectManager::get_timer() const { return _state->timer.get(); }
float EffectManager::time_step() const { return _state->time_step.load(); }
const vko::WindData &EffectManager::wind() const { return _state->wind; }
bool EffectManager::has_thread() const { return _state->has_thread; }
ParticleSystem &EffectManager::threaded_system() { return _state->threaded; }
ParticleSystem &EffectManager::synchronous_system() { return _state->synchronous; }
const std::vector<ParticleSystem *> &EffectManager::systems() const { return _state->systems; }
EffectManager::Definitions &EffectManager::definitions() { return _state->definitions; }

namespace {

Vec4 lanes(const vko::Vector3 &v) { return {v.x, v.y, v.z, 0.0f}; }

// Rows 0 to 2 without their fourth column, row 3 (0, 0, 0, 1): a rotation
// block carries no translation.
vko::Matrix4 rotation_only(const vko::Matrix4 &m)
{
    vko::Matrix4 r = m;
    for (int row = 0; row < 3; ++row)
        r.m[row][3] = 0.0f;
    r.m[3][0] = r.m[3][1] = r.m[3][2] = 0.0f;
    r.m[3][3] = 1.0f;
    return r;
}

} // namespace

EffectId EffectManager::spawn_effect(vko::idstring name, const vko::Vector3 &position, const vko::GQuat &rotation,
                                     const vko::Vector3 &velocity, vko::Object3D *parent, float quality,
                                     bool force_synch)
{
    State &s = *_state;
    if (s.spawns_enabled.load() == 0)
        return NO_EFFECT; // no counter moves
    const auto found = s.definitions.find(name);
    if (found == s.definitions.end()) {
        vko::ERR << "[EffectManager] Effect " << name.s() << " is not loaded" << std::endl;
        return NO_EFFECT;
    }
    ParticleSystem &system = force_synch ? s.synchronous : s.threaded;
    const EffectId id = system.take_id();
    vko::Matrix4 local;
    rotation.to_matrix(local);
    EffectTransform block;
    block.velocity = lanes(velocity); // the world's, never turned by the parent
    vko::GQuat world_rotation = rotation;
    if (parent != nullptr) {
        const vko::Matrix4 &frame = parent->world_matrix();
        vko::GQuat turn;
        turn.from_matrix(frame); // a scaled parent must not stretch the offset
        block.position = lanes(frame.translation() + turn.rotate(position));
        block.rotation = rotation_only(local * frame);
        world_rotation.from_matrix(block.rotation);
        system.new_attachments().emplace_back(parent, id, position, local);
    } else {
        block.position = lanes(position);
        block.rotation = local;
    }
    const EffectWorld *world = EffectWorld::instance();
    if (vko::PhysxFluidManagerInterface *fluids = world != nullptr ? world->physx_fluid_manager() : nullptr) {
        if (fluids->has_emitter(name)) // beside the effect, not addressed by its id
            fluids->spawn_emitter(name, {block.position[0], block.position[1], block.position[2]}, world_rotation);
    }
    push_command(Command(id, found->second.get(), block, quality));
    return id;
}

void EffectManager::push_command(const Command &command)
{
    for (ParticleSystem *system : _state->systems) {
        if (reaches_every_system(command.kind) || system->owns(command.effect_id))
            system->commands().push_back(command);
    }
}

void EffectManager::set_quality(float quality)
{
    if (Context *context = Context::instance())
        context->set_effects_quality(quality);
}

vko::Matrix4 normal_matrix(const vko::Vector3 &n)
{
    const float v[3] = {n.x, n.y, n.z};
    const int i = std::fabs(n.x) > std::fabs(n.y) ? 0 : 1; // y when they are equal
    const int m = 1 - i;
    const int s = std::fabs(n.z) < std::fabs(v[m]) ? 2 : m;
    const int j = 3 - s - i;
    float across[3];
    across[s] = 0.0f;
    across[i] = v[j];
    across[j] = -v[i];
    vko::Matrix4 matrix;
    const vko::Vector3 x = vko::Vector3(across[0], across[1], across[2]).normalized(); // zero below 0.0001
    matrix.set_row(0, x);
    matrix.set_row(1, cross(n, x));
    matrix.set_row(2, n);
    return matrix;
}

vko::GQuat rotation_from_normal(const vko::Vector3 &normal)
{
    vko::GQuat rotation;
    rotation.from_matrix(normal_matrix(normal)); // each row normalised first
    return rotation;
}

} // namespace effects_tng

namespace vko {

namespace {

// A definition that fails its checks is an error of the call, which the
// script can catch; the server runs on.
int script_load(lua_State *L, effects_tng::EffectManager &self)
{
    const idstring name = script::Arg<idstring>::read(L, 2);
    const bool reload = lua_toboolean(L, 3) != 0;
    return script::as_script_error([&] {
        self.load(name, reload);
        return 0;
    });
}

int script_load_node(lua_State *L, effects_tng::EffectManager &self)
{
    const Node *node = script::Arg<Node *>::read(L, 2);
    const idstring name = script::Arg<idstring>::read(L, 3);
    const bool reload = lua_toboolean(L, 4) != 0;
    VKO_CHECK_ARGUMENT(node != nullptr, "[EffectManager:load_node] The node is nil or gone");
    return script::as_script_error([&] {
        self.load_node(*node, name, reload);
        return 0;
    });
}

bool finite(const Vector3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The value of a key of the table at index 2, pushed; popped by the caller.
template <class Value> bool field(lua_State *L, const char *key, Value &out)
{
    lua_getfield(L, 2, key);
    const bool present = !lua_isnil(L, -1);
    if (present)
        out = script::Arg<Value>::read(L, lua_gettop(L)); // readers may push: no relative index
    lua_pop(L, 1);
    return present;
}

// The keys are read in the order of the spawn table; "normal" only when
// there is no "rotation". A name without a definition is the call's error
// and queues nothing.
int script_spawn(lua_State *L, effects_tng::EffectManager &self)
{
    VKO_CHECK_ARGUMENT(lua_istable(L, 2), "[EffectManager:spawn] The parameters are no table");
    lua_getfield(L, 2, "effect");
    const idstring name = script::Arg<idstring>::read(L, lua_gettop(L));
    lua_pop(L, 1);
    lua_getfield(L, 2, "parent");
    Object3D *parent = script::Arg<Object3D *>::read(L, lua_gettop(L)); // a dead handle or another class: none
    lua_pop(L, 1);
    ScriptVector3 position, normal, velocity;
    ScriptGQuat rotation(GQuat::identity());
    field(L, "position", position);
    if (!field(L, "rotation", rotation) && field(L, "normal", normal)) {
        VKO_CHECK_ARGUMENT(finite(normal), "[EffectManager:spawn] The normal is not finite");
        rotation = ScriptGQuat(effects_tng::rotation_from_normal(normal));
    }
    field(L, "velocity", velocity);
    bool force_synch = false;
    field(L, "force_synch", force_synch);
    float quality = Context::current_settings().effects_quality;
    if (field(L, "custom_quality", quality))
        VKO_CHECK_ARGUMENT(std::isfinite(quality) && quality >= 0.0f,
                           "[EffectManager:spawn] The custom quality is negative or not finite");
    VKO_CHECK_ARGUMENT(finite(position), "[EffectManager:spawn] The position is not finite");
    VKO_CHECK_ARGUMENT(std::isfinite(rotation.x) && std::isfinite(rotation.y) && std::isfinite(rotation.z) &&
                           std::isfinite(rotation.w),
                       "[EffectManager:spawn] The rotation is not finite");
    VKO_CHECK_ARGUMENT(finite(velocity), "[EffectManager:spawn] The velocity is not finite");
    if (self.spawns_enabled())
        VKO_CHECK_ARGUMENT(self.has_effect(name), "[EffectManager] Effect " << name.s() << " is not loaded");
    lua_pushnumber(L, static_cast<lua_Number>(
                          self.spawn_effect(name, position, rotation, velocity, parent, quality, force_synch)));
    return 1;
}

int script_set_quality(lua_State *L, effects_tng::EffectManager &self)
{
    const float quality = script::Arg<float>::read(L, 2);
    VKO_CHECK_ARGUMENT(std::isfinite(quality) && quality >= 0.0f,
                       "[EffectManager:set_quality] The quality is negative or not finite");
    self.set_quality(quality);
    return 0;
}

} // namespace

void ScriptBinding<effects_tng::EffectManager>::methods(ScriptMethods<effects_tng::EffectManager> &m)
{
    using effects_tng::EffectManager;
    // set_update_enabled(enabled)
    m.method<&EffectManager::set_update_enabled>("set_update_enabled");
    // set_rendering_enabled(enabled)
    m.method<&EffectManager::set_rendering_enabled>("set_rendering_enabled");
    // set_spawns_enabled(enabled)
    m.method<&EffectManager::set_spawns_enabled>("set_spawns_enabled");
    // alive(id) -> bool, of the effect: it stands in for the handle's own alive
    m.method<&EffectManager::alive>("alive");
    // set_timer(timer)
    m.method<&EffectManager::set_timer>("set_timer");
    // get_timer() -> Timer or nil
    m.method<&EffectManager::get_timer>("get_timer");
    // add_camera(camera)
    m.method<&EffectManager::add_camera>("add_camera");
    // load(name [, reload]): nil names the empty name
    m.custom<&script_load>("load");
    // load_node(node, name [, reload])
    m.custom<&script_load_node>("load_node");
    // has_effect(name) -> bool
    m.method<&EffectManager::has_effect>("has_effect");
    // spawn{effect = name [, parent = object, position = Vector3, rotation = Rotation, normal = Vector3,
    //       velocity = Vector3, force_synch = bool, custom_quality = number]} -> id
    m.custom<&script_spawn>("spawn");
    // set_quality(quality): the context's, for later spawns
    m.custom<&script_set_quality>("set_quality");
}

} // namespace vko
