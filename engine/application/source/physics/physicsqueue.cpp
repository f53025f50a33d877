#include "physics/physicsqueue.h"

#include "physics/physics.h"
#include "platform/physx/scene.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cmath>
#include <ostream>
#include <sstream>

namespace vko {

namespace {

// Where the queue's checks have always been reported from.
constexpr const char *QUEUE_SOURCE = "physics";

bool nice(const px::Vec3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool nice(const px::Quat &q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w); }
bool nice(const px::Pose &p) { return nice(p.M.row[0]) && nice(p.M.row[1]) && nice(p.M.row[2]) && nice(p.t); }

template <class V> void check(const V &v, const char *operand)
{
    if (!nice(v))
        raise_assertion(QUEUE_SOURCE, __LINE__, "vko::nice(v)", std::string("bad ") + operand);
}

void skipped(const PhysicsQueue::Item &item)
{
    WRN << "[PhysicsQueue] Item " << item.kind << " skipped: its object was released" << std::endl;
}

PhysicsQueue::Item make(int32_t kind) { PhysicsQueue::Item item; item.kind = kind; return item; }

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
    for (size_t i = 0; i < _items.size(); ++i) // by index: items may be added while it runs
        execute(Item(_items[i]));
    _items.clear();
    _owned.clear();
}

void PhysicsQueue::execute(const Item &item)
{
    if (item.kind < 1 || item.kind > 49) {
        std::ostringstream text;
        text << "Unknown item in physics queue " << item.kind;
        raise_assertion(QUEUE_SOURCE, __LINE__, "false", text.str());
    }
    px::Actor *actor = item.actor.get();
    px::Shape *shape = item.shape.get();
    px::Cloth *cloth = item.cloth.get();
    const bool needs_actor = item.actor.generation() != 0, needs_shape = item.shape.generation() != 0,
               needs_cloth = item.cloth.generation() != 0, needs_joint = item.joint.generation() != 0;
    if ((needs_actor && actor == nullptr) || (needs_shape && shape == nullptr) || (needs_cloth && cloth == nullptr) ||
        (needs_joint && !item.joint.alive())) {
        skipped(item);
        return;
    }
    const auto mode = px::ForceMode(item.integer_a);
    switch (item.kind) {
    case MOVE_GLOBAL_POSE: actor->move_global_pose(item.pose); break;
    case ADD_FORCE: actor->add_force(item.vector_a, mode, item.wake); break;
    case ADD_FORCE_AT_POS: actor->add_force_at_pos(item.vector_a, item.vector_b, mode, true); break;
    case ADD_TORQUE: actor->add_torque(item.vector_a, mode, true); break;
    case WAKE_UP: actor->wake_up(item.float_a); break;
    case SET_MOTOR_TORQUE: if (auto *w = shape->wheel()) w->motor_torque = item.float_a; break;
    case SET_BRAKE_TORQUE: if (auto *w = shape->wheel()) w->brake_torque = item.float_a; break;
    case SET_STEER_ANGLE: if (auto *w = shape->wheel()) w->steer_angle = item.float_a; break;
    case SET_LINEAR_VELOCITY: actor->set_linear_velocity(item.vector_a); break;
    case SET_ANGULAR_VELOCITY: actor->set_angular_velocity(item.vector_a); break;
    case SET_GLOBAL_POSITION: actor->set_global_position(item.vector_a); break;
    case SET_GLOBAL_ORIENTATION_QUAT: actor->set_global_orientation_quat(item.quaternion); break;
    case MOVE_GLOBAL_POSITION: actor->move_global_position(item.vector_a); break;
    case MOVE_GLOBAL_ORIENTATION_QUAT: actor->move_global_orientation_quat(item.quaternion); break;
    case SET_GLOBAL_POSE: actor->set_global_pose(item.pose); break;
    case SET_CMASS_OFFSET_LOCAL_POSITION: {
        px::Pose pose = actor->c_mass_local_pose();
        pose.t = item.vector_a;
        actor->set_c_mass_offset_local_pose(pose);
        break;
    }
    case RELEASE_SHAPE: actor->release_shape(*shape); break;
    case SET_GROUP: shape->set_group(uint16_t(item.integer_a)); break;
    case SET_GROUPS_MASK: shape->set_groups_mask(item.groups_mask); break;
    case RELEASE_ACTOR: item.scene->release_actor(*actor); break;
    case RELEASE_CONVEX_MESH:
    case RELEASE_TRIANGLE_MESH: {
        px::Mesh *mesh = (item.kind == RELEASE_CONVEX_MESH ? item.convex_mesh : item.triangle_mesh).get();
        if (mesh == nullptr)
            skipped(item);
        else if (item.kind == RELEASE_CONVEX_MESH)
            Physics::instance()->release_convex_mesh(*static_cast<px::ConvexMesh *>(mesh));
        else
            Physics::instance()->release_triangle_mesh(*static_cast<px::TriangleMesh *>(mesh));
        break;
    }
    case SET_SPHERE_RADIUS:
    case SET_CAPSULE_RADIUS:
    case SET_CAPSULE_RADIUS_2: shape->set_radius(item.float_a); break;
    // The layer's cloths keep values only: there are no particles to pin,
    // attach, push or tear.
    case CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION:
    case CLOTH_ATTACH_TO_SHAPE:
    case CLOTH_ATTACH_TO_COLLIDING_SHAPES:
    case CLOTH_ATTACH_VERTEX_TO_SHAPE:
    case CLOTH_FREE_VERTEX:
    case CLOTH_DETACH_FROM_SHAPE:
    case CLOTH_ADD_FORCE_AT_VERTEX:
    case CLOTH_ADD_FORCE_AT_POS:
    case CLOTH_TEAR_VERTEX: break;
    case CLOTH_SET_EXTERNAL_ACCELERATION: cloth->values().external_acceleration = item.vector_a; break;
    case SET_LATERAL_TIRE_FUNCTION: if (auto *w = shape->wheel()) w->lateral_tire_force_function = item.tire_function; break;
    case SET_LONGITUDAL_TIRE_FUNCTION: if (auto *w = shape->wheel()) w->longitudal_tire_force_function = item.tire_function; break;
    case PUT_TO_SLEEP: actor->put_to_sleep(); break;
    case RAISE_ACTOR_FLAG: actor->raise_actor_flag(px::ActorFlag(item.integer_a)); break;
    case CLEAR_ACTOR_FLAG: actor->clear_actor_flag(px::ActorFlag(item.integer_a)); break;
    case CLOTH_RAISE_FLAGS: cloth->set_flags(cloth->flags() | uint32_t(item.integer_a)); break;
    case CLOTH_CLEAR_FLAGS: cloth->set_flags(cloth->flags() & ~uint32_t(item.integer_a)); break;
    case CLOTH_WAKE_UP: cloth->values().wake_up_counter = item.float_a; break;
    case CREATE_SHAPE: actor->create_shape(*item.shape_desc); break;
    case RAISE_BODY_FLAG: actor->raise_body_flag(px::BodyFlag(item.integer_a)); break;
    case CLEAR_BODY_FLAG: actor->clear_body_flag(px::BodyFlag(item.integer_a)); break;
    case SET_MATERIAL: shape->set_material_index(uint16_t(item.integer_a)); break;
    case LOAD_D6_DESC: item.joint.get()->load_from_desc(*item.joint_desc); break;
    case CLOTH_SET_VALID_BOUNDS: cloth->set_valid_bounds(item.bounds); break;
    }
}

void PhysicsQueue::move_global_pose(px::Actor &actor, const px::Pose &pose)
{
    check(pose, "pose");
    Item item = make(MOVE_GLOBAL_POSE);
    item.actor = actor.handle();
    item.pose = pose;
    add(item);
}

void PhysicsQueue::add_force(px::Actor &actor, const px::Vec3 &force, int32_t mode, bool wake)
{
    check(force, "force");
    Item item = make(ADD_FORCE);
    item.actor = actor.handle();
    item.vector_a = force;
    item.integer_a = mode;
    item.wake = wake;
    add(item);
}

void PhysicsQueue::add_force_at_pos(px::Actor &actor, const px::Vec3 &force, const px::Vec3 &position, int32_t mode)
{
    check(force, "force");
    check(position, "position");
    Item item = make(ADD_FORCE_AT_POS);
    item.actor = actor.handle();
    item.vector_a = force;
    item.vector_b = position;
    item.integer_a = mode;
    add(item);
}

void PhysicsQueue::add_torque(px::Actor &actor, const px::Vec3 &torque, int32_t mode)
{
    check(torque, "torque");
    Item item = make(ADD_TORQUE);
    item.actor = actor.handle();
    item.vector_a = torque;
    item.integer_a = mode;
    add(item);
}

namespace {

PhysicsQueue::Item actor_item(int32_t kind, px::Actor &actor)
{
    PhysicsQueue::Item item = make(kind);
    item.actor = actor.handle();
    return item;
}

PhysicsQueue::Item shape_item(int32_t kind, px::Shape &shape)
{
    PhysicsQueue::Item item = make(kind);
    item.shape = shape.handle();
    return item;
}

PhysicsQueue::Item cloth_item(int32_t kind, px::Cloth &cloth)
{
    PhysicsQueue::Item item = make(kind);
    item.cloth = cloth.handle();
    return item;
}

template <class T> PhysicsQueue::Item with_float(PhysicsQueue::Item item, T value)
{
    item.float_a = value;
    return item;
}

template <class T> PhysicsQueue::Item with_int(PhysicsQueue::Item item, T value)
{
    item.integer_a = int32_t(value);
    return item;
}

PhysicsQueue::Item with_vector(PhysicsQueue::Item item, const px::Vec3 &v, const char *operand)
{
    check(v, operand);
    item.vector_a = v;
    return item;
}

} // namespace

void PhysicsQueue::wake_up(px::Actor &actor, float wake_counter) { add(with_float(actor_item(WAKE_UP, actor), wake_counter)); }
void PhysicsQueue::set_motor_torque(px::Shape &wheel, float torque) { add(with_float(shape_item(SET_MOTOR_TORQUE, wheel), torque)); }
void PhysicsQueue::set_brake_torque(px::Shape &wheel, float torque) { add(with_float(shape_item(SET_BRAKE_TORQUE, wheel), torque)); }
void PhysicsQueue::set_steer_angle(px::Shape &wheel, float angle) { add(with_float(shape_item(SET_STEER_ANGLE, wheel), angle)); }

void PhysicsQueue::set_linear_velocity(px::Actor &actor, const px::Vec3 &velocity)
{
    add(with_vector(actor_item(SET_LINEAR_VELOCITY, actor), velocity, "velocity"));
}

void PhysicsQueue::set_angular_velocity(px::Actor &actor, const px::Vec3 &velocity)
{
    add(with_vector(actor_item(SET_ANGULAR_VELOCITY, actor), velocity, "angular velocity"));
}

void PhysicsQueue::set_global_position(px::Actor &actor, const px::Vec3 &position)
{
    add(with_vector(actor_item(SET_GLOBAL_POSITION, actor), position, "position"));
}

void PhysicsQueue::set_global_orientation_quat(px::Actor &actor, const px::Quat &orientation)
{
    check(orientation, "orientation");
    Item item = actor_item(SET_GLOBAL_ORIENTATION_QUAT, actor);
    item.quaternion = orientation;
    add(item);
}

void PhysicsQueue::set_global_pose(px::Actor &actor, const px::Pose &pose)
{
    check(pose, "pose");
    Item item = actor_item(SET_GLOBAL_POSE, actor);
    item.pose = pose;
    add(item);
}

void PhysicsQueue::set_cmass_offset_local_position(px::Actor &actor, const px::Vec3 &position)
{
    add(with_vector(actor_item(SET_CMASS_OFFSET_LOCAL_POSITION, actor), position, "position"));
}

void PhysicsQueue::release_shape(px::Actor &actor, px::Shape &shape)
{
    Item item = actor_item(RELEASE_SHAPE, actor);
    item.shape = shape.handle();
    add(item);
}

void PhysicsQueue::set_group(px::Shape &shape, int32_t group) { add(with_int(shape_item(SET_GROUP, shape), group)); }

void PhysicsQueue::set_groups_mask(px::Shape &shape, const px::GroupsMask &mask)
{
    Item item = shape_item(SET_GROUPS_MASK, shape);
    item.groups_mask = mask;
    add(item);
}

void PhysicsQueue::release_actor(px::Scene &scene, px::Actor &actor)
{
    Item item = actor_item(RELEASE_ACTOR, actor);
    item.scene = &scene;
    add(item);
}

void PhysicsQueue::release_convex_mesh(px::ConvexMesh &mesh)
{
    Item item = make(RELEASE_CONVEX_MESH);
    item.convex_mesh = mesh.handle();
    add(item);
}

void PhysicsQueue::release_triangle_mesh(px::TriangleMesh &mesh)
{
    Item item = make(RELEASE_TRIANGLE_MESH);
    item.triangle_mesh = mesh.handle();
    add(item);
}

void PhysicsQueue::set_sphere_radius(px::Shape &shape, float radius) { add(with_float(shape_item(SET_SPHERE_RADIUS, shape), radius)); }
void PhysicsQueue::set_capsule_radius(px::Shape &shape, float radius) { add(with_float(shape_item(SET_CAPSULE_RADIUS, shape), radius)); }

void PhysicsQueue::cloth_attach_vertex_to_global_position(px::Cloth &cloth, int32_t vertex, const px::Vec3 &position)
{
    add(with_int(with_vector(cloth_item(CLOTH_ATTACH_VERTEX_TO_GLOBAL_POSITION, cloth), position, "position"), vertex));
}

void PhysicsQueue::cloth_attach_to_shape(px::Cloth &cloth, px::Shape &shape, int32_t flags)
{
    Item item = with_int(cloth_item(CLOTH_ATTACH_TO_SHAPE, cloth), flags);
    item.shape = shape.handle();
    add(item);
}

void PhysicsQueue::cloth_attach_to_colliding_shapes(px::Cloth &cloth, int32_t flags)
{
    add(with_int(cloth_item(CLOTH_ATTACH_TO_COLLIDING_SHAPES, cloth), flags));
}

void PhysicsQueue::cloth_attach_vertex_to_shape(px::Cloth &cloth, int32_t vertex, px::Shape &shape,
                                                const px::Vec3 &local_position, int32_t flags)
{
    Item item = with_int(with_vector(cloth_item(CLOTH_ATTACH_VERTEX_TO_SHAPE, cloth), local_position, "position"), vertex);
    item.shape = shape.handle();
    item.integer_b = flags;
    add(item);
}

void PhysicsQueue::cloth_free_vertex(px::Cloth &cloth, int32_t vertex) { add(with_int(cloth_item(CLOTH_FREE_VERTEX, cloth), vertex)); }

void PhysicsQueue::cloth_detach_from_shape(px::Cloth &cloth, px::Shape &shape)
{
    Item item = cloth_item(CLOTH_DETACH_FROM_SHAPE, cloth);
    item.shape = shape.handle();
    add(item);
}

void PhysicsQueue::cloth_set_external_acceleration(px::Cloth &cloth, const px::Vec3 &acceleration)
{
    add(with_vector(cloth_item(CLOTH_SET_EXTERNAL_ACCELERATION, cloth), acceleration, "acceleration"));
}

void PhysicsQueue::cloth_add_force_at_vertex(px::Cloth &cloth, const px::Vec3 &force, int32_t vertex, int32_t mode)
{
    Item item = with_int(with_vector(cloth_item(CLOTH_ADD_FORCE_AT_VERTEX, cloth), force, "force"), vertex);
    item.integer_b = mode;
    add(item);
}

void PhysicsQueue::cloth_add_force_at_pos(px::Cloth &cloth, const px::Vec3 &position, float magnitude, float radius,
                                          int32_t mode)
{
    Item item = with_int(with_vector(cloth_item(CLOTH_ADD_FORCE_AT_POS, cloth), position, "position"), mode);
    item.float_a = magnitude;
    item.float_b = radius;
    add(item);
}

void PhysicsQueue::cloth_tear_vertex(px::Cloth &cloth, int32_t vertex, const px::Vec3 &normal)
{
    add(with_int(with_vector(cloth_item(CLOTH_TEAR_VERTEX, cloth), normal, "normal"), vertex));
}

void PhysicsQueue::set_lateral_tire_function(px::Shape &wheel, const px::TireFunctionDesc &function)
{
    Item item = shape_item(SET_LATERAL_TIRE_FUNCTION, wheel);
    item.tire_function = function;
    add(item);
}

void PhysicsQueue::set_longitudal_tire_function(px::Shape &wheel, const px::TireFunctionDesc &function)
{
    Item item = shape_item(SET_LONGITUDAL_TIRE_FUNCTION, wheel);
    item.tire_function = function;
    add(item);
}

void PhysicsQueue::put_to_sleep(px::Actor &actor) { add(actor_item(PUT_TO_SLEEP, actor)); }
void PhysicsQueue::raise_actor_flag(px::Actor &actor, int32_t flag) { add(with_int(actor_item(RAISE_ACTOR_FLAG, actor), flag)); }
void PhysicsQueue::clear_actor_flag(px::Actor &actor, int32_t flag) { add(with_int(actor_item(CLEAR_ACTOR_FLAG, actor), flag)); }
void PhysicsQueue::cloth_raise_flags(px::Cloth &cloth, int32_t flags) { add(with_int(cloth_item(CLOTH_RAISE_FLAGS, cloth), flags)); }
void PhysicsQueue::cloth_clear_flags(px::Cloth &cloth, int32_t flags) { add(with_int(cloth_item(CLOTH_CLEAR_FLAGS, cloth), flags)); }
void PhysicsQueue::cloth_wake_up(px::Cloth &cloth, float wake_counter) { add(with_float(cloth_item(CLOTH_WAKE_UP, cloth), wake_counter)); }

void PhysicsQueue::create_shape(px::Actor &actor, const px::ShapeDesc &desc)
{
    Item item = actor_item(CREATE_SHAPE, actor);
    item.shape_desc = &desc;
    add(item);
}

void PhysicsQueue::raise_body_flag(px::Actor &actor, int32_t flag) { add(with_int(actor_item(RAISE_BODY_FLAG, actor), flag)); }
void PhysicsQueue::clear_body_flag(px::Actor &actor, int32_t flag) { add(with_int(actor_item(CLEAR_BODY_FLAG, actor), flag)); }
void PhysicsQueue::set_material(px::Shape &shape, int32_t material_index) { add(with_int(shape_item(SET_MATERIAL, shape), material_index)); }

void PhysicsQueue::load_d6_desc(px::Joint &joint, const px::D6JointDesc &desc)
{
    _owned.push_back(std::make_unique<px::D6JointDesc>(desc)); // lives until the next run, also when run at once
    Item item = make(LOAD_D6_DESC);
    item.joint = joint.handle();
    item.joint_desc = _owned.back().get();
    add(item);
}

void PhysicsQueue::cloth_set_valid_bounds(px::Cloth &cloth, const px::Bounds3 &bounds)
{
    check(bounds.min, "bounds");
    check(bounds.max, "bounds");
    Item item = cloth_item(CLOTH_SET_VALID_BOUNDS, cloth);
    item.bounds = bounds;
    add(item);
}

} // namespace vko
