#include "physics/physicsscene.h"

#include "physics/body.h"
#include "physics/constraintmanager.h"
#include "physics/physics.h"
#include "physics/physicsqueue.h"
#include "physics/physicssettings.h"
#include "physics/physxfluidmanager.h"
#include "platform/physx/joint.h"
#include "settings/context.h"
#include "veskox/crash/processorinfo.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace vko {

std::function<void(const char *)> PhysicsScene::teardown_watch;

namespace {

// Where the timing checks have always been reported from, and the lines they
// report: tools that handle these errors match on them, so each is named once.
constexpr const char *TIMING_SOURCE = "scene";
constexpr int STEP_LENGTH_LINE = 159;
constexpr int MAX_STEPS_LINE = 161;

constexpr uint32_t SIMULATE_ON_SEPARATE_THREAD = 0x4;
constexpr uint32_t ENABLE_MULTITHREAD = 0x8;
constexpr uint32_t DISABLE_SCENE_MUTEX = 0x40;
constexpr float CENTIMETRES = 0.01f;

PhysicsScene *_active = nullptr;

float tweak(const char *name, float default_value)
{
    PhysicsSettings *settings = PhysicsSettings::instance();
    return settings != nullptr ? settings->tweak(idstring(name), default_value) : default_value;
}

void tell_teardown(const char *stage)
{
    if (PhysicsScene::teardown_watch)
        PhysicsScene::teardown_watch(stage);
}

void read_flag(const char *key, uint32_t flag, uint32_t &flags)
{
    std::string value;
    if (ConfigFile::try_get_string(key, value)) // a missing key leaves the flag
        flags = value == "true" ? flags | flag : flags & ~flag;
}

// The thread keys of the configuration; read and kept, as the layer
// simulates on the calling thread.
void read_thread_keys(px::SceneDesc &desc)
{
    const uint32_t cores = uint32_t(ProcessorInfo::instance().cores.size());
    if (cores < 3)
        return;
    read_flag("nx_simulate_separate_thread", SIMULATE_ON_SEPARATE_THREAD, desc.flags);
    read_flag("nx_enable_multithread", ENABLE_MULTITHREAD, desc.flags);
    desc.sim_thread_mask = uint32_t(ConfigFile::get_int("nx_sim_thread_mask", 0));
    desc.internal_thread_count = std::max(uint32_t(ConfigFile::get_int("nx_internal_thread_count", 0)), cores);
    desc.thread_mask = uint32_t(ConfigFile::get_int("nx_thread_mask", 0));
    desc.background_thread_count = std::max(uint32_t(ConfigFile::get_int("nx_background_thread_count", 0)), cores);
    desc.background_thread_mask = uint32_t(ConfigFile::get_int("nx_background_thread_mask", 0));
}

px::SceneDesc scene_desc(PhysicsScene &self, const px::Vec3 &upper, const px::Vec3 &lower, bool multithreaded)
{
    px::SceneDesc desc;
    desc.gravity = {0.0f, 0.0f, -9.81f};
    desc.user_notify = &self;
    desc.user_contact_report = &self;
    desc.max_timestep = 1.0f / 60.0f;
    desc.max_iter = 8;
    desc.time_step_method = px::TIMESTEP_FIXED;
    desc.max_bounds.min = lower * CENTIMETRES;
    desc.max_bounds.max = upper * CENTIMETRES;
    desc.flags = SIMULATE_ON_SEPARATE_THREAD | DISABLE_SCENE_MUTEX;
    desc.up_axis = 2;
    desc.subdivision_level = 7;
    desc.static_structure = 4;
    desc.dynamic_structure = 3;
    desc.dynamic_tree_rebuild_rate_hint = 100;
    desc.solver_batch_size = 32;
    if (!multithreaded)
        desc.flags &= ~SIMULATE_ON_SEPARATE_THREAD;
    else
        read_thread_keys(desc);
    return desc;
}

} // namespace

PhysicsScene *PhysicsScene::active() { return _active; }

PhysicsScene::PhysicsScene(const px::Vec3 &upper, const px::Vec3 &lower)
{
    PhysicsQueue::instance()->set_direct(true); // nothing simulates yet: changes act at once
    _step_length = tweak("step_length", 1.0f / 60.0f);
    // The settings refuse others with a line; the scene keeps the bound whatever the table holds.
    const float substeps = tweak("max_substeps", 3.0f);
    _max_substeps = substeps >= 1.0f ? int32_t(std::min(substeps, float(MAX_SUBSTEPS))) : 1;
    Physics &physics = *Physics::instance();
    _scene = physics.sdk().create_scene(scene_desc(*this, upper, lower, physics.multithreaded()));
    VKO_ASSERT(_scene != nullptr, "The physics scene could not be made");
    _scene->set_timing(_step_length, uint32_t(_max_substeps), px::TIMESTEP_FIXED);
    _scene->set_group_collision_flag(1, 1, false); // minor bodies pass through each other
    _scene->set_group_collision_flag(2, 2, false);
    for (uint16_t g = 0; g <= 5; ++g) { // 4: a switched-off kept actor, 5: a body without collisions
        _scene->set_group_collision_flag(4, g, false);
        _scene->set_group_collision_flag(5, g, false);
    }
    _scene->set_actor_group_pair_flags(0, 1, px::NOTIFY_ON_START_TOUCH); // actor group 1: bodies that listen
    _scene->set_actor_group_pair_flags(1, 1, px::NOTIFY_ON_START_TOUCH);
    _scene->set_filter_ops(px::FILTEROP_OR, px::FILTEROP_OR, px::FILTEROP_SWAP_AND);
    _scene->set_filter_bool(true);
    _scene->set_filter_constant0({});
    _scene->set_filter_constant1({});
    px::CompartmentDesc rigid; // never hardware: the processor's device
    rigid.type = 0;
    rigid.device_code = 0xffff0000u;
    rigid.grid_hash_cell_size = 10.0f;
    _rigid_compartment = _scene->create_compartment(rigid);
    if (_rigid_compartment != nullptr)
        _rigid_compartment->set_timing(1.0f / 60.0f, 2, px::TIMESTEP_FIXED);
    if (Context::current_settings().physx_fluids)
        _fluid_manager = std::make_unique<PhysxFluidManager>();
    else
        _fluid_manager = std::make_unique<NilPhysxFluidManager>();
    _active = this;
}

PhysicsScene::~PhysicsScene()
{
    if (_simulating) {
        try {
            fetch_results();
        } catch (const std::exception &error) { // destructors never throw
            ERR << "[PhysicsScene] " << error.what() << std::endl;
        }
    }
    tell_teardown("fetch");
    _fluid_manager.reset();
    tell_teardown("fluids");
    for (auto &[desc, material] : _materials)
        _scene->release_material(*material);
    _materials.clear();
    tell_teardown("materials");
    Physics::instance()->sdk().release_scene(*_scene);
    tell_teardown("scene");
    if (_active == this)
        _active = nullptr;
}

void PhysicsScene::set_timings(float step_length, int32_t max_steps)
{
    VKO_CHECK_ARGUMENT_AT(TIMING_SOURCE, STEP_LENGTH_LINE, step_length > 0.0f,
                          "[PhysicsScene::set_timings]: step_length must be greater than 0");
    VKO_CHECK_ARGUMENT_AT(TIMING_SOURCE, MAX_STEPS_LINE, max_steps > 0,
                          "[PhysicsScene::set_timings]: max_steps must be greater than 0");
    VKO_CHECK_ARGUMENT(max_steps <= MAX_SUBSTEPS,
                       "[PhysicsScene::set_timings]: max_steps must be at most " << MAX_SUBSTEPS);
    _step_length = step_length;
    _max_substeps = max_steps;
    _scene->set_timing(step_length, uint32_t(max_steps), px::TIMESTEP_FIXED);
}

void PhysicsScene::update(float dt)
{
    const float limit = float(_max_substeps) * _step_length;
    // A long frame is cut to the steps allowed: the world runs slow instead of falling ever further behind.
    _accumulator = std::clamp(_accumulator + dt, 0.0f, std::max(limit, 0.0f));
    if (!(_step_length > 0.0f)) { // a bad tweak: no steps rather than a division by zero
        _steps = 0;
        return;
    }
    _steps = int32_t(_accumulator / _step_length);
    _accumulator -= float(_steps) * _step_length;
}

void PhysicsScene::step()
{
    if (_steps < 1)
        return;
    if (_simulating)
        fetch_results();
    _pending_remainder = _accumulator; // published with the results it belongs to
    PhysicsQueue::instance()->set_direct(false); // until the fetch, changes wait in the queue
    _scene->simulate(float(_steps) * _step_length);
    _scene->flush_stream();
    _simulating = true;
    if (!Physics::instance()->multithreaded())
        fetch_results();
}

void PhysicsScene::fetch_results()
{
    if (_simulating) {
        uint32_t error = 0;
        _scene->fetch_results(px::PRIMARY_FINISHED, true, &error);
        _scene->fetch_results(px::RIGID_BODY_FINISHED, true, &error);
        _published_remainder = _pending_remainder;
        _simulating = false;
        if (error != 0)
            ERR << "[PhysX] fetchResults error " << error << std::endl;
    }
    // Joints broken in the fetch are disabled now that it has returned, so
    // their release never fetches inside a fetch.
    std::vector<px::Handle<px::Joint>> broken;
    broken.swap(_broken_joints);
    for (const px::Handle<px::Joint> &joint : broken)
        if (px::Joint *j = joint.get(); j != nullptr && ConstraintManager::instance() != nullptr)
            ConstraintManager::instance()->joint_broken(*j);
    _fluid_manager->update();
    PhysicsQueue &queue = *PhysicsQueue::instance();
    queue.run();
    queue.set_direct(true);
}

bool PhysicsScene::MaterialKeyLess::operator()(const px::MaterialDesc &a, const px::MaterialDesc &b) const
{
    return std::memcmp(&a, &b, sizeof(px::MaterialDesc)) < 0;
}

uint16_t PhysicsScene::material_index(const px::MaterialDesc &desc)
{
    auto found = _materials.find(desc); // byte for byte: the description has no padding
    if (found != _materials.end())
        return found->second->index();
    if (_simulating)
        fetch_results();
    px::Material *material = _scene->create_material(desc);
    VKO_ASSERT(material != nullptr, "A physics material could not be made");
    _materials.emplace(desc, material);
    return material->index();
}

void PhysicsScene::set_gravity(const px::Vec3 &gravity) { _scene->set_gravity(gravity * CENTIMETRES); }

bool PhysicsScene::on_joint_break(px::Joint &joint)
{
    _broken_joints.push_back(joint.handle()); // by handle: it may be gone by the time the fetch returns
    return false; // the layer keeps it; the manager lets go of it after the fetch
}

// The bodies' side of these waits for the bodies. A report may be stale by
// the time it arrives; only an actor still in the reported state is passed on.
void PhysicsScene::on_wake(px::Actor **actors, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (ps3_name_collision::Body *body = ps3_name_collision::Body::of(actors[i]);
            body != nullptr && !actors[i]->is_sleeping())
            body->on_wake();
}

void PhysicsScene::on_sleep(px::Actor **actors, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (ps3_name_collision::Body *body = ps3_name_collision::Body::of(actors[i]);
            body != nullptr && actors[i]->is_sleeping())
            body->on_sleep();
}

void PhysicsScene::on_contact_notify(px::ContactPair &pair, uint32_t)
{
    ps3_name_collision::Body::contact(pair);
}

} // namespace vko
