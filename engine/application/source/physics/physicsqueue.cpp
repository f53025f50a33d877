#include "physics/physicsqueue.h"

#include "physics/physics.h"
#include "platform/physx/scene.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cmath>
#include <ostream>
#include <sstream>
#include <utility>

namespace vko {

namespace {

// Where the queue's checks have always been reported from, and the lines they
// report: tools that handle these errors match on them, so each is named once.
constexpr const char *QUEUE_SOURCE = "physics";
constexpr int BAD_VALUE_LINE = 27;
constexpr int UNKNOWN_ITEM_LINE = 114;

bool nice(const px::Vec3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool nice(const px::Quat &q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w); }
bool nice(const px::Pose &p) { return nice(p.M.row[0]) && nice(p.M.row[1]) && nice(p.M.row[2]) && nice(p.t); }

template <class V> void check(const V &v, const char *operand)
{
    if (!nice(v))
        raise_assertion(QUEUE_SOURCE, BAD_VALUE_LINE, "vko::nice(v)", std::string("bad ") + operand);
}

void skipped(const PhysicsQueue::Item &item)
{
    WRN << "[PhysicsQueue] Item " << item.kind << " skipped: its object was released" << std::endl;
}

// Whether everything the kind acts on is still there: an object released
// since the item was made (or never given) skips the item.
bool targets_alive(const PhysicsQueue::Item &item)
{
    using Q = PhysicsQueue;
    switch (item.kind) {
    case Q::RELEASE_CONVEX_MESH: case Q::RELEASE_TRIANGLE_MESH: return item.with.mesh.alive();
    case Q::LOAD_D6_DESC: return item.with.d6.joint.alive() && item.with.d6.desc != nullptr;
    case Q::SET_MOTOR_TORQUE: case Q::SET_BRAKE_TORQUE: case Q::SET_STEER_ANGLE: case Q::SET_GROUP:
    case Q::SET_GROUPS_MASK: case Q::SET_SPHERE_RADIUS: case Q::SET_CAPSULE_RADIUS: case Q::SET_CAPSULE_RADIUS_2:
    case Q::SET_LATERAL_TIRE_FUNCTION: case Q::SET_LONGITUDAL_TIRE_FUNCTION: case Q::SET_MATERIAL:
        return item.shape.alive();
    case Q::CLOTH_ATTACH_TO_SHAPE: case Q::CLOTH_ATTACH_VERTEX_TO_SHAPE: case Q::CLOTH_DETACH_FROM_SHAPE:
        return item.cloth.alive() && item.shape.alive();
    case Q::CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION: case Q::CLOTH_ATTACH_TO_COLLIDING_SHAPES: case Q::CLOTH_FREE_VERTEX:
    case Q::CLOTH_SET_EXTERNAL_ACCELERATION: case Q::CLOTH_ADD_FORCE_AT_VERTEX: case Q::CLOTH_ADD_FORCE_AT_POS:
    case Q::CLOTH_TEAR_VERTEX: case Q::CLOTH_RAISE_FLAGS: case Q::CLOTH_CLEAR_FLAGS: case Q::CLOTH_WAKE_UP:
    case Q::CLOTH_SET_VALID_BOUNDS:
        return item.cloth.alive();
    case Q::RELEASE_SHAPE: return item.actor.alive() && item.shape.alive();
    case Q::RELEASE_ACTOR: return item.actor.alive() && item.with.scene != nullptr;
    case Q::CREATE_SHAPE: return item.actor.alive() && item.with.shape_desc != nullptr;
    default: return item.actor.alive();
    }
}

} // namespace

PhysicsQueue::PhysicsQueue() = default;
PhysicsQueue::~PhysicsQueue() = default;

void PhysicsQueue::add(const Item &item)
{
    if (_direct)
        execute(item);
    else
        _items.push_back(item);
}

void PhysicsQueue::run()
{
    if (_running_now) // an item fetched a scene: this run goes on with the rest
        return;
    _running_now = true;
    try {
        run_rounds();
    } catch (...) {
        _running_now = false;
        throw;
    }
    _running_now = false;
    _owned.clear();
}

void PhysicsQueue::run_rounds()
{
    while (!_items.empty()) {
        _running.swap(_items); // what a round adds lands in _items and runs in the next round, in order
        size_t done = 0;
        try {
            for (; done < _running.size(); ++done)
                execute(_running[done]);
        } catch (...) {
            // The failed item is dropped; those after it stay queued, ahead of any added meanwhile.
            _items.insert(_items.begin(), _running.begin() + ptrdiff_t(done) + 1, _running.end());
            _running.clear();
            throw;
        }
        _running.clear();
    }
}

void PhysicsQueue::execute_on_cloth(const Item &item, px::Cloth &cloth)
{
    const Values &v = item.with.values;
    const auto vertex = uint32_t(v.integer_a); // a negative one names no vertex
    switch (item.kind) {
    case CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION: cloth.attach_vertex_to_global_position(vertex, v.vector_a); break;
    case CLOTH_ATTACH_TO_SHAPE: cloth.attach_to_shape(*item.shape.get(), uint32_t(v.integer_a)); break;
    case CLOTH_ATTACH_TO_COLLIDING_SHAPES: cloth.attach_to_colliding_shapes(uint32_t(v.integer_a)); break;
    case CLOTH_ATTACH_VERTEX_TO_SHAPE:
        cloth.attach_vertex_to_shape(vertex, *item.shape.get(), v.vector_a, uint32_t(v.integer_b));
        break;
    case CLOTH_FREE_VERTEX: cloth.free_vertex(vertex); break;
    case CLOTH_DETACH_FROM_SHAPE: cloth.detach_from_shape(*item.shape.get()); break;
    case CLOTH_SET_EXTERNAL_ACCELERATION: cloth.set_external_acceleration(v.vector_a); break;
    case CLOTH_ADD_FORCE_AT_VERTEX: cloth.add_force_at_vertex(v.vector_a, vertex, v.integer_b); break;
    case CLOTH_ADD_FORCE_AT_POS: cloth.add_force_at_pos(v.vector_a, v.float_a, v.float_b, v.integer_a); break;
    case CLOTH_TEAR_VERTEX:
        if (!cloth.tear_vertex(vertex, v.vector_a))
            WRN << "[PhysicsQueue] Cloth vertex " << v.integer_a << " not torn: the cloth has no room for more vertices"
                << std::endl;
        break;
    default: break;
    }
}

void PhysicsQueue::execute(const Item &item)
{
    if (item.kind < 1 || item.kind > 49) {
        std::ostringstream text;
        text << "Unknown item in physics queue " << item.kind;
        raise_assertion(QUEUE_SOURCE, UNKNOWN_ITEM_LINE, "false", text.str());
    }
    if (!targets_alive(item)) {
        skipped(item);
        return;
    }
    px::Actor *actor = item.actor.get();
    px::Shape *shape = item.shape.get();
    px::Cloth *cloth = item.cloth.get();
    const Values &v = item.with.values;
    const auto mode = px::ForceMode(v.integer_a);
    switch (item.kind) {
    case MOVE_GLOBAL_POSE: actor->move_global_pose(item.with.pose); break;
    case ADD_FORCE: actor->add_force(v.vector_a, mode, v.wake); break;
    case ADD_FORCE_AT_POS: actor->add_force_at_pos(v.vector_a, v.vector_b, mode, true); break;
    case ADD_TORQUE: actor->add_torque(v.vector_a, mode, true); break;
    case WAKE_UP: actor->wake_up(v.float_a); break;
    case SET_MOTOR_TORQUE: if (auto *w = shape->wheel()) w->motor_torque = v.float_a; break;
    case SET_BRAKE_TORQUE: if (auto *w = shape->wheel()) w->brake_torque = v.float_a; break;
    case SET_STEER_ANGLE: if (auto *w = shape->wheel()) w->steer_angle = v.float_a; break;
    case SET_LINEAR_VELOCITY: actor->set_linear_velocity(v.vector_a); break;
    case SET_ANGULAR_VELOCITY: actor->set_angular_velocity(v.vector_a); break;
    case SET_GLOBAL_POSITION: actor->set_global_position(v.vector_a); break;
    case SET_GLOBAL_ORIENTATION_QUAT: actor->set_global_orientation_quat(item.with.quaternion); break;
    case MOVE_GLOBAL_POSITION: actor->move_global_position(v.vector_a); break;
    case MOVE_GLOBAL_ORIENTATION_QUAT: actor->move_global_orientation_quat(item.with.quaternion); break;
    case SET_GLOBAL_POSE: actor->set_global_pose(item.with.pose); break;
    case SET_CMASS_OFFSET_LOCAL_POSITION: {
        px::Pose pose = actor->c_mass_local_pose();
        pose.t = v.vector_a;
        actor->set_c_mass_offset_local_pose(pose);
        break;
    }
    case RELEASE_SHAPE: actor->release_shape(*shape); break;
    case SET_GROUP: shape->set_group(uint16_t(v.integer_a)); break;
    case SET_GROUPS_MASK: shape->set_groups_mask(item.with.groups_mask); break;
    case RELEASE_ACTOR: item.with.scene->release_actor(*actor); break;
    case RELEASE_CONVEX_MESH:
    case RELEASE_TRIANGLE_MESH: {
        px::Mesh *mesh = item.with.mesh.get();
        Physics *physics = Physics::instance();
        if (physics == nullptr) // no scene can simulate without it
            px::Mesh::release(mesh);
        else if (item.kind == RELEASE_CONVEX_MESH)
            physics->release_convex_mesh(*static_cast<px::ConvexMesh *>(mesh));
        else
            physics->release_triangle_mesh(*static_cast<px::TriangleMesh *>(mesh));
        break;
    }
    case SET_SPHERE_RADIUS:
    case SET_CAPSULE_RADIUS:
    case SET_CAPSULE_RADIUS_2: shape->set_radius(v.float_a); break;
    case CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION:
    case CLOTH_ATTACH_TO_SHAPE:
    case CLOTH_ATTACH_TO_COLLIDING_SHAPES:
    case CLOTH_ATTACH_VERTEX_TO_SHAPE:
    case CLOTH_FREE_VERTEX:
    case CLOTH_DETACH_FROM_SHAPE:
    case CLOTH_SET_EXTERNAL_ACCELERATION:
    case CLOTH_ADD_FORCE_AT_VERTEX:
    case CLOTH_ADD_FORCE_AT_POS:
    case CLOTH_TEAR_VERTEX: execute_on_cloth(item, *cloth); break;
    case SET_LATERAL_TIRE_FUNCTION: if (auto *w = shape->wheel()) w->lateral_tire_force_function = item.with.tire_function; break;
    case SET_LONGITUDAL_TIRE_FUNCTION: if (auto *w = shape->wheel()) w->longitudal_tire_force_function = item.with.tire_function; break;
    case PUT_TO_SLEEP: actor->put_to_sleep(); break;
    case RAISE_ACTOR_FLAG: actor->raise_actor_flag(px::ActorFlag(v.integer_a)); break;
    case CLEAR_ACTOR_FLAG: actor->clear_actor_flag(px::ActorFlag(v.integer_a)); break;
    case CLOTH_RAISE_FLAGS: cloth->set_flags(cloth->flags() | uint32_t(v.integer_a)); break;
    case CLOTH_CLEAR_FLAGS: cloth->set_flags(cloth->flags() & ~uint32_t(v.integer_a)); break;
    case CLOTH_WAKE_UP: cloth->wake_up(v.float_a); break;
    case CREATE_SHAPE: actor->create_shape(*item.with.shape_desc); break;
    case RAISE_BODY_FLAG: actor->raise_body_flag(px::BodyFlag(v.integer_a)); break;
    case CLEAR_BODY_FLAG: actor->clear_body_flag(px::BodyFlag(v.integer_a)); break;
    case SET_MATERIAL: shape->set_material_index(uint16_t(v.integer_a)); break;
    case LOAD_D6_DESC: item.with.d6.joint.get()->load_from_desc(*item.with.d6.desc); break;
    case CLOTH_SET_VALID_BOUNDS: cloth->set_valid_bounds(item.with.bounds); break;
    }
}

namespace {

void aim(PhysicsQueue::Item &item, px::Actor &actor) { item.actor = actor.handle(); }
void aim(PhysicsQueue::Item &item, px::Shape &shape) { item.shape = shape.handle(); }
void aim(PhysicsQueue::Item &item, px::Cloth &cloth) { item.cloth = cloth.handle(); }

// The fills of the operations on one object with at most one value.
template <class Target> auto only(Target &target)
{
    return [&target](PhysicsQueue::Item &item) { aim(item, target); };
}

template <class Target> auto with_float(Target &target, float value)
{
    return [&target, value](PhysicsQueue::Item &item) {
        aim(item, target);
        item.with.values.float_a = value;
    };
}

template <class Target> auto with_vector(Target &target, const px::Vec3 &value)
{
    return [&target, value](PhysicsQueue::Item &item) {
        aim(item, target);
        item.with.values.vector_a = value;
    };
}

template <class Target> auto with_int(Target &target, int32_t value)
{
    return [&target, value](PhysicsQueue::Item &item) {
        aim(item, target);
        item.with.values.integer_a = value;
    };
}

} // namespace

// Each operation checks its operands, then fills its item where the item
// stays: at the end of the list, or, when items act at once, on the stack
// (what it sets off may put more items at once). A record made elsewhere
// and copied in cost more than the change itself.
template <class Fill> void PhysicsQueue::put(int32_t kind, Fill &&fill)
{
    if (_direct) {
        Item now{};
        now.kind = kind;
        fill(now);
        return execute(now);
    }
    Item &item = _items.emplace_back();
    item.kind = kind;
    fill(item);
}

void PhysicsQueue::move_global_pose(px::Actor &actor, const px::Pose &pose)
{
    check(pose, "pose");
    put(MOVE_GLOBAL_POSE, [&](Item &item) {
        aim(item, actor);
        item.with.pose = pose;
    });
}

void PhysicsQueue::add_force(px::Actor &actor, const px::Vec3 &force, int32_t mode, bool wake)
{
    check(force, "force");
    put(ADD_FORCE, [&](Item &item) {
        aim(item, actor);
        item.with.values.vector_a = force;
        item.with.values.integer_a = mode;
        item.with.values.wake = wake;
    });
}

void PhysicsQueue::add_force_at_pos(px::Actor &actor, const px::Vec3 &force, const px::Vec3 &position, int32_t mode)
{
    check(force, "force");
    check(position, "position");
    put(ADD_FORCE_AT_POS, [&](Item &item) {
        aim(item, actor);
        item.with.values.vector_a = force;
        item.with.values.integer_a = mode;
        item.with.values.vector_b = position;
    });
}

void PhysicsQueue::add_torque(px::Actor &actor, const px::Vec3 &torque, int32_t mode)
{
    check(torque, "torque");
    put(ADD_TORQUE, [&](Item &item) {
        aim(item, actor);
        item.with.values.vector_a = torque;
        item.with.values.integer_a = mode;
    });
}

void PhysicsQueue::wake_up(px::Actor &actor, float wake_counter) { put(WAKE_UP, with_float(actor, wake_counter)); }
void PhysicsQueue::set_motor_torque(px::Shape &wheel, float torque) { put(SET_MOTOR_TORQUE, with_float(wheel, torque)); }
void PhysicsQueue::set_brake_torque(px::Shape &wheel, float torque) { put(SET_BRAKE_TORQUE, with_float(wheel, torque)); }
void PhysicsQueue::set_steer_angle(px::Shape &wheel, float angle) { put(SET_STEER_ANGLE, with_float(wheel, angle)); }

void PhysicsQueue::set_linear_velocity(px::Actor &actor, const px::Vec3 &velocity)
{
    check(velocity, "velocity");
    put(SET_LINEAR_VELOCITY, with_vector(actor, velocity));
}

void PhysicsQueue::set_angular_velocity(px::Actor &actor, const px::Vec3 &velocity)
{
    check(velocity, "angular velocity");
    put(SET_ANGULAR_VELOCITY, with_vector(actor, velocity));
}

void PhysicsQueue::set_global_position(px::Actor &actor, const px::Vec3 &position)
{
    check(position, "position");
    put(SET_GLOBAL_POSITION, with_vector(actor, position));
}

void PhysicsQueue::set_global_orientation_quat(px::Actor &actor, const px::Quat &orientation)
{
    check(orientation, "orientation");
    put(SET_GLOBAL_ORIENTATION_QUAT, [&](Item &item) {
        aim(item, actor);
        item.with.quaternion = orientation;
    });
}

void PhysicsQueue::set_global_pose(px::Actor &actor, const px::Pose &pose)
{
    check(pose, "pose");
    put(SET_GLOBAL_POSE, [&](Item &item) {
        aim(item, actor);
        item.with.pose = pose;
    });
}

void PhysicsQueue::set_cmass_offset_local_position(px::Actor &actor, const px::Vec3 &position)
{
    check(position, "position");
    put(SET_CMASS_OFFSET_LOCAL_POSITION, with_vector(actor, position));
}

void PhysicsQueue::release_shape(px::Actor &actor, px::Shape &shape)
{
    put(RELEASE_SHAPE, [&](Item &item) {
        aim(item, actor);
        item.shape = shape.handle();
    });
}

void PhysicsQueue::set_group(px::Shape &shape, int32_t group) { put(SET_GROUP, with_int(shape, group)); }

void PhysicsQueue::set_groups_mask(px::Shape &shape, const px::GroupsMask &mask)
{
    put(SET_GROUPS_MASK, [&](Item &item) {
        aim(item, shape);
        item.with.groups_mask = mask;
    });
}

void PhysicsQueue::release_actor(px::Scene &scene, px::Actor &actor)
{
    put(RELEASE_ACTOR, [&](Item &item) {
        aim(item, actor);
        item.with.scene = &scene;
    });
}

void PhysicsQueue::release_convex_mesh(px::ConvexMesh &mesh)
{
    put(RELEASE_CONVEX_MESH, [&](Item &item) {
        item.with.mesh = mesh.handle();
    });
}

void PhysicsQueue::release_triangle_mesh(px::TriangleMesh &mesh)
{
    put(RELEASE_TRIANGLE_MESH, [&](Item &item) {
        item.with.mesh = mesh.handle();
    });
}

void PhysicsQueue::set_sphere_radius(px::Shape &shape, float radius) { put(SET_SPHERE_RADIUS, with_float(shape, radius)); }
void PhysicsQueue::set_capsule_radius(px::Shape &shape, float radius) { put(SET_CAPSULE_RADIUS, with_float(shape, radius)); }

void PhysicsQueue::cloth_attach_vertex_to_global_position(px::Cloth &cloth, int32_t vertex, const px::Vec3 &position)
{
    check(position, "position");
    put(CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = position;
        item.with.values.integer_a = vertex;
    });
}

void PhysicsQueue::cloth_attach_to_shape(px::Cloth &cloth, px::Shape &shape, int32_t flags)
{
    put(CLOTH_ATTACH_TO_SHAPE, [&](Item &item) {
        aim(item, cloth);
        item.with.values.integer_a = flags;
        item.shape = shape.handle();
    });
}

void PhysicsQueue::cloth_attach_to_colliding_shapes(px::Cloth &cloth, int32_t flags)
{
    put(CLOTH_ATTACH_TO_COLLIDING_SHAPES, [&](Item &item) {
        aim(item, cloth);
        item.with.values.integer_a = flags;
    });
}

void PhysicsQueue::cloth_attach_vertex_to_shape(px::Cloth &cloth, int32_t vertex, px::Shape &shape,
                                                const px::Vec3 &local_position, int32_t flags)
{
    check(local_position, "position");
    put(CLOTH_ATTACH_VERTEX_TO_SHAPE, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = local_position;
        item.with.values.integer_a = vertex;
        item.shape = shape.handle();
        item.with.values.integer_b = flags;
    });
}

void PhysicsQueue::cloth_free_vertex(px::Cloth &cloth, int32_t vertex) { put(CLOTH_FREE_VERTEX, with_int(cloth, vertex)); }

void PhysicsQueue::cloth_detach_from_shape(px::Cloth &cloth, px::Shape &shape)
{
    put(CLOTH_DETACH_FROM_SHAPE, [&](Item &item) {
        aim(item, cloth);
        item.shape = shape.handle();
    });
}

void PhysicsQueue::cloth_set_external_acceleration(px::Cloth &cloth, const px::Vec3 &acceleration)
{
    check(acceleration, "acceleration");
    put(CLOTH_SET_EXTERNAL_ACCELERATION, with_vector(cloth, acceleration));
}

void PhysicsQueue::cloth_add_force_at_vertex(px::Cloth &cloth, const px::Vec3 &force, int32_t vertex, int32_t mode)
{
    check(force, "force");
    put(CLOTH_ADD_FORCE_AT_VERTEX, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = force;
        item.with.values.integer_a = vertex;
        item.with.values.integer_b = mode;
    });
}

void PhysicsQueue::cloth_add_force_at_pos(px::Cloth &cloth, const px::Vec3 &position, float magnitude, float radius,
                                          int32_t mode)
{
    check(position, "position");
    put(CLOTH_ADD_FORCE_AT_POS, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = position;
        item.with.values.integer_a = mode;
        item.with.values.float_a = magnitude;
        item.with.values.float_b = radius;
    });
}

void PhysicsQueue::cloth_tear_vertex(px::Cloth &cloth, int32_t vertex, const px::Vec3 &normal)
{
    check(normal, "normal");
    put(CLOTH_TEAR_VERTEX, [&](Item &item) {
        aim(item, cloth);
        item.with.values.vector_a = normal;
        item.with.values.integer_a = vertex;
    });
}

void PhysicsQueue::set_lateral_tire_function(px::Shape &wheel, const px::TireFunctionDesc &function)
{
    put(SET_LATERAL_TIRE_FUNCTION, [&](Item &item) {
        aim(item, wheel);
        item.with.tire_function = function;
    });
}

void PhysicsQueue::set_longitudal_tire_function(px::Shape &wheel, const px::TireFunctionDesc &function)
{
    put(SET_LONGITUDAL_TIRE_FUNCTION, [&](Item &item) {
        aim(item, wheel);
        item.with.tire_function = function;
    });
}

void PhysicsQueue::put_to_sleep(px::Actor &actor) { put(PUT_TO_SLEEP, only(actor)); }
void PhysicsQueue::raise_actor_flag(px::Actor &actor, int32_t flag) { put(RAISE_ACTOR_FLAG, with_int(actor, flag)); }
void PhysicsQueue::clear_actor_flag(px::Actor &actor, int32_t flag) { put(CLEAR_ACTOR_FLAG, with_int(actor, flag)); }
void PhysicsQueue::cloth_raise_flags(px::Cloth &cloth, int32_t flags) { put(CLOTH_RAISE_FLAGS, with_int(cloth, flags)); }
void PhysicsQueue::cloth_clear_flags(px::Cloth &cloth, int32_t flags) { put(CLOTH_CLEAR_FLAGS, with_int(cloth, flags)); }
void PhysicsQueue::cloth_wake_up(px::Cloth &cloth, float wake_counter) { put(CLOTH_WAKE_UP, with_float(cloth, wake_counter)); }

void PhysicsQueue::create_shape(px::Actor &actor, const px::ShapeDesc &desc)
{
    put(CREATE_SHAPE, [&](Item &item) {
        aim(item, actor);
        item.with.shape_desc = &desc;
    });
}

void PhysicsQueue::raise_body_flag(px::Actor &actor, int32_t flag) { put(RAISE_BODY_FLAG, with_int(actor, flag)); }
void PhysicsQueue::clear_body_flag(px::Actor &actor, int32_t flag) { put(CLEAR_BODY_FLAG, with_int(actor, flag)); }
void PhysicsQueue::set_material(px::Shape &shape, int32_t material_index) { put(SET_MATERIAL, with_int(shape, material_index)); }

void PhysicsQueue::load_d6_desc(px::Joint &joint, const px::D6JointDesc &desc)
{
    _owned.push_back(std::make_unique<px::D6JointDesc>(desc)); // lives until the next run, also when run at once
    put(LOAD_D6_DESC, [&](Item &item) {
        item.with.d6.joint = joint.handle();
        item.with.d6.desc = _owned.back().get();
    });
}

void PhysicsQueue::cloth_set_valid_bounds(px::Cloth &cloth, const px::Bounds3 &bounds)
{
    check(bounds.min, "bounds");
    check(bounds.max, "bounds");
    put(CLOTH_SET_VALID_BOUNDS, [&](Item &item) {
        aim(item, cloth);
        item.with.bounds = bounds;
    });
}


} // namespace vko
