#include "physics/body.h"

#include "physics/builder.h"
#include "physics/constraintmanager.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "physics/pose.h"
#include "physics/shapedrawing.h"
#include "physics/wind.h"
#include "platform/physx/joint.h"
#include "settings/context.h"
#include "veskox/math/nice.h"
#include "veskox/render/renderableobject3d.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/luaerror.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ostream>

namespace ps3_name_collision {

using namespace vko;

namespace {

// Where the body's checks have always been reported from, and their lines.
constexpr const char *SOURCE = "body";
constexpr int LINE_RELEASE_LISTENER = 1136;
constexpr int LINE_SECOND_CACHE = 283;
constexpr int LINE_BODY_DESC = 211;
constexpr int LINE_SWEEP_SHAPE = 218;
constexpr int LINE_ACTOR_DESC = 232;
constexpr int LINE_CREATE = 245;

constexpr float CM = 0.01f;
constexpr float WAKE_COUNTER = 20.0f * 0.02f;
constexpr float NO_MASS_IMPACT = 100000.0f; // a massless (static) body meets as a very heavy one

float g_time = 0.0f;
float g_step = 0.0f;
Vector3 g_world_min{-FLT_MAX, -FLT_MAX, -FLT_MAX};
Vector3 g_world_max{FLT_MAX, FLT_MAX, FLT_MAX};

px::Vec3 to_px(const Vector3 &v, float scale = 1.0f) { return {v.x * scale, v.y * scale, v.z * scale}; }
Vector3 from_px(const px::Vec3 &v, float scale = 1.0f) { return {v.x * scale, v.y * scale, v.z * scale}; }

px::Pose pose_of(const Matrix4 &m) { return to_nx_pose(m); }

Matrix4 matrix_of(const px::Mat33 &rotation, const Vector3 &position)
{
    px::Pose pose;
    pose.M = rotation;
    Matrix4 m = to_rotation_matrix4(pose);
    m.set_translation(position);
    return m;
}

GQuat rotation_of(const Matrix4 &m)
{
    GQuat q;
    q.from_matrix(m);
    return q;
}

px::Quat to_px(const GQuat &q)
{
    Matrix4 m;
    q.to_matrix(m);
    return pose_of(m).M.to_quat();
}

// Objects work out their world transform lazily; the body reads it fresh.
const Matrix4 &world_of(Object3D &object)
{
    if (object.parent() != nullptr)
        object.update_with_ancestors();
    else if (object.dirty())
        object.update_animation(); // a root: no chain to walk
    return object.world_matrix();
}

uint32_t version_of(Object3D &object)
{
    world_of(object);
    return object.transform_version();
}

bool inside_world(const Vector3 &p)
{
    return p.x >= g_world_min.x && p.y >= g_world_min.y && p.z >= g_world_min.z && p.x <= g_world_max.x &&
           p.y <= g_world_max.y && p.z <= g_world_max.z;
}

// In this order: a set position followed by a set velocity reaches the actor so.
void queue_state(px::Actor &actor, const Vector3 &position, const GQuat &rotation, const Vector3 &velocity,
                 const Vector3 &angular_velocity)
{
    PhysicsQueue &q = *PhysicsQueue::instance();
    q.set_global_position(actor, to_px(position, CM));
    q.set_global_orientation_quat(actor, to_px(rotation));
    q.set_linear_velocity(actor, to_px(velocity, CM));
    q.set_angular_velocity(actor, to_px(angular_velocity));
}

bool blank(idstring name) { return name == idstring(); }

bool running_as_editor()
{
    Context *context = Context::instance();
    return context != nullptr && context->settings().editor;
}

bool components_within(const GQuat &d, float tolerance)
{
    return std::fabs(d.x) <= tolerance && std::fabs(d.y) <= tolerance && std::fabs(d.z) <= tolerance &&
           std::fabs(d.w) <= tolerance;
}

// Compares as q - q' when the w's agree in sign, else q + q' (q and -q are one turn).
bool quats_within(const GQuat &a, const GQuat &b, float tolerance)
{
    return components_within((a.w >= 0.0f) == (b.w >= 0.0f) ? a - b : a + b, tolerance);
}

// The network's rule: directly only when the w product is above 0, so a w of 0 compares against -q.
bool received_rotation_within(const GQuat &received, const GQuat &current, float tolerance)
{
    return components_within(received.w * current.w > 0.0f ? received - current : received + current, tolerance);
}

bool vectors_within(const Vector3 &a, const Vector3 &b, float tolerance)
{
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

float tweak(const char *name, float default_value)
{
    PhysicsSettings *settings = PhysicsSettings::instance();
    return settings != nullptr ? settings->tweak(idstring(name), default_value) : default_value;
}

PhysicsQueue &queue() { return *PhysicsQueue::instance(); }

// The ring of enabled pooled bodies, oldest first.
struct BodyPool {
    std::vector<WeakPointer<Body>> ring;
    int32_t enabled = 0;
    int32_t users = 0;

    static int32_t limit()
    {
        PhysicsSettings *settings = PhysicsSettings::instance();
        if (settings == nullptr)
            return INT32_MAX;
        const int32_t level = settings->physics_quality();
        return level == 0 ? settings->pool_low_size() : level == 2 ? settings->pool_high_size() : settings->pool_size();
    }
};
BodyPool *g_pool = nullptr;

void hide_renderables(Object3D *object)
{
    if (object == nullptr)
        return;
    if (object->is_kind_of(RenderableObject3D::TYPE_ID))
        static_cast<RenderableObject3D *>(object)->set_visibility(false);
    for (Object3D *child : object->children())
        hide_renderables(child);
}

void pool_register(Body &body)
{
    g_pool->enabled++;
    g_pool->ring.emplace_back(&body);
    const int32_t limit = BodyPool::limit();
    while (g_pool->enabled > limit && !g_pool->ring.empty()) {
        Body *oldest = g_pool->ring.front().get();
        g_pool->ring.erase(g_pool->ring.begin());
        if (oldest == nullptr || oldest->actor() == nullptr)
            continue;
        hide_renderables(oldest->root_object());
        oldest->update_enabled(Body::OWN_BIT, false, true);
    }
}

} // namespace

const BodyShapes::Entry *BodyShapes::find(idstring name) const
{
    for (const Entry &entry : shapes)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

void Body::set_frame(float time, float step)
{
    g_time = time;
    g_step = step;
}

float Body::frame_time() { return g_time; }
float Body::frame_step() { return g_step; }

void Body::set_world_bounds(const Vector3 &min, const Vector3 &max)
{
    g_world_min = min;
    g_world_max = max;
}

Body::Body(PhysicsScene &scene, BodyShapes shapes, const BodyTemplate &tmpl, Object3D *root, bool phantom)
    : _scene(&scene), _shapes(std::move(shapes)), _template(tmpl), _root(root), _phantom(phantom)
{
    _tag = _template.tag;
    switch (_template.motion) {
    case BodyTemplate::MOTION_FIXED: _motion = FIXED; break;
    case BodyTemplate::MOTION_EDITABLE: _motion = running_as_editor() ? KEYFRAMED : FIXED; break;
    case BodyTemplate::MOTION_KEYFRAMED: _motion = KEYFRAMED; break;
    default: _motion = DYNAMIC; break;
    }
    if (_root != nullptr) {
        _position = _previous_position = world_of(*_root).translation();
        _rotation = _previous_rotation = rotation_of(world_of(*_root));
    }
    if (!blank(_template.collision_effect))
        add_contact_listener();
    if (!blank(_template.collision_script_tag))
        add_contact_listener();
    _pooled = (_template.flags & BodyTemplate::POOLED) != 0;
    if (_pooled) {
        if (g_pool == nullptr)
            g_pool = new BodyPool;
        g_pool->users++;
    }
}

Body::~Body()
{
    if (_pooled) {
        if (_actor != nullptr)
            g_pool->enabled--;
        if (--g_pool->users == 0) {
            delete g_pool;
            g_pool = nullptr;
        }
    }
    for (px::Actor *actor : {_actor, _cached_actor}) {
        if (actor == nullptr)
            continue;
        actor->user_data = nullptr;
        queue().release_actor(_scene->scene(), *actor);
    }
}

std::string Body::where() const
{
    return std::string(name().c_str()) + " in " + (_owner != nullptr ? _owner->name().c_str() : "");
}

int32_t Body::first_shape_enabled_at_start() const
{
    for (size_t i = 0; i < _shapes.shapes.size(); ++i)
        if (_shapes.shapes[i].enabled_at_start)
            return int32_t(i);
    return -1;
}

bool Body::caching_allowed() const
{
    return tweak("disable_with_groups", 1.0f) != 0.0f && !_pooled &&
           (_template.flags & BodyTemplate::HARDWARE) == 0 &&
           !(_template.motion == BodyTemplate::MOTION_EDITABLE && running_as_editor());
}

uint16_t Body::shape_group() const
{
    const uint32_t f = _template.flags;
    if ((f & BodyTemplate::NO_COLLISION) != 0 && (f & BodyTemplate::COLLIDES_WITH_CLOTH) == 0)
        return 5;
    return (f & BodyTemplate::MINOR_BODY) != 0 ? 1 : 0;
}

bool Body::update_enabled(uint32_t bits, bool on, bool restore_velocity)
{
    _enable_bits = on ? _enable_bits | bits : _enable_bits & ~bits;
    const bool want = (_enable_bits & (OWN_BIT | OWNER_BIT)) == (OWN_BIT | OWNER_BIT);
    if (want && _actor == nullptr) {
        const bool carry = restore_velocity && _motion == DYNAMIC && _root != nullptr && _last_step > 0.00001f;
        create_actor();
        if (_actor != nullptr && carry)
            carry_object_motion();
    } else if (!want && _actor != nullptr) {
        if (_root != nullptr) { // remember where the object was, for the velocity on re-enabling
            _previous_position = _position = world_of(*_root).translation();
            _previous_rotation = _rotation = rotation_of(world_of(*_root));
        }
        release_actor();
    } else {
        return _owner != nullptr && _owner->refresh_model_active();
    }
    if (_owner != nullptr)
        _owner->mark_model_constraints_dirty(); // an actor came or went: joints follow
    return _owner != nullptr && _owner->refresh_model_active();
}

// How the object moved while the body was off becomes the actor's motion.
void Body::carry_object_motion()
{
    queue().set_linear_velocity(*_actor, to_px((_position - _previous_position) * (1.0f / _last_step), CM));
    const GQuat turn = _rotation * _previous_rotation.conjugate();
    if (turn.length_squared() > 0.0f && std::fabs(turn.w) / turn.length() < 0.9999f) {
        Vector3 axis;
        float angle = 0.0f;
        turn.to_axis_angle(axis, angle);
        queue().set_angular_velocity(*_actor, to_px(axis * (angle / _last_step)));
    }
    _position = world_of(*_root).translation();
    _rotation = rotation_of(world_of(*_root));
}

void Body::create_actor()
{
    if (_actor != nullptr || _scene == nullptr) // between levels a body has no scene to stand in
        return;
    if (_cached_actor != nullptr) {
        _actor = _cached_actor;
        _cached_actor = nullptr;
        apply_collision_state(true);
        detach_root_object();
        if (_pooled)
            pool_register(*this);
        return;
    }
    px::ActorDesc desc;
    desc.global_pose = _root != nullptr ? pose_of(world_of(*_root)) : px::Pose{};
    desc.name = _template.name.c_str();
    px::BodyDesc body;
    const bool moving = _motion != FIXED && _template.motion != BodyTemplate::MOTION_EDITABLE;
    if (moving) {
        body.solver_iteration_count = uint32_t(std::clamp(_template.solver_iteration_count, 1, 255));
        body.linear_damping = _template.lin_damping;
        body.angular_damping = _template.ang_damping;
        body.max_angular_velocity = _template.max_angular_velocity;
        if (_template.sleep_energy_given) {
            body.sleep_energy_threshold = _template.sleep_energy;
        } else {
            body.sleep_linear_velocity = _template.sleep_linear_velocity;
            body.sleep_angular_velocity = _template.sleep_angular_velocity;
        }
        if ((_template.flags & BodyTemplate::ACTIVATE_ON_SPAWN) == 0)
            body.wake_up_counter = 0.0f;
        if (_motion == KEYFRAMED)
            body.flags |= px::BODY_KINEMATIC;
        desc.body = &body;
    }
    const uint32_t f = _template.flags;
    if ((f & BodyTemplate::NO_COLLISION) != 0 && (f & BodyTemplate::COLLIDES_WITH_CLOTH) == 0)
        desc.flags |= (f & (BodyTemplate::FINDABLE | BodyTemplate::COLLIDES_WITH_MOVER)) != 0
                          ? px::ACTOR_DISABLE_RESPONSE
                          : px::ACTOR_DISABLE_COLLISION;
    px::MaterialDesc material;
    material.static_friction = material.dynamic_friction = _template.friction;
    material.restitution = _template.restitution;
    material.static_friction_v = material.dynamic_friction_v = 0.0f;
    if (_template.anisotropic_friction != _template.friction) {
        material.static_friction_v = material.dynamic_friction_v = _template.anisotropic_friction;
        material.flags |= px::MATERIAL_ANISOTROPIC;
        const Vector3 &d = _template.friction_direction;
        const float length = d.length();
        material.dir_of_anisotropy = length < 0.0001f ? px::Vec3{} : to_px(d, 1.0f / length);
    }
    const uint16_t material_index = _scene->material_index(material);
    const px::GroupsMask mask = update_collision_filter();
    bool all_meshes = !_shapes.shapes.empty();
    for (const BodyShapes::Entry &entry : _shapes.shapes) {
        const bool mesh = entry.desc->type() == px::SHAPE_MESH;
        if (mesh && _motion == DYNAMIC)
            return; // a moving triangle mesh is not simulated
        all_meshes = all_meshes && mesh;
        desc.shapes.push_back(entry.desc);
    }
    if (moving) {
        if (all_meshes) {
            body.mass = 1.0f;
            body.mass_space_inertia = {1.0f, 1.0f, 1.0f};
        } else {
            desc.density = 1.0f; // the shapes' own densities and masses weigh the actor
        }
        if (!body.is_valid())
            raise_assertion(SOURCE, LINE_BODY_DESC, "body.isValid()", where());
    }
    const int32_t sweep_shape = _template.sweep ? first_shape_enabled_at_start() : -1;
    if (_template.sweep && sweep_shape < 0)
        raise_assertion(SOURCE, LINE_SWEEP_SHAPE, "sweep_shape < n", "No shapes to sweep");
    if (!moving && desc.shapes.empty())
        return;
    desc.user_data = this;
    if (!desc.is_valid())
        raise_assertion(SOURCE, LINE_ACTOR_DESC, "_actor_desc.isValid()", where());
    if (_motion == DYNAMIC && _shapes.total_mass == 0.0f)
        return;
    if (_scene->simulating())
        _scene->fetch_results();
    _actor = _scene->scene().create_actor(desc);
    if (_actor == nullptr)
        raise_assertion(SOURCE, LINE_CREATE, "_actor", "Cannot create body " + where());
    if (sweep_shape >= 0 && moving)
        _actor->set_ccd_motion_threshold(float(int32_t(tweak("sweep_velocity", 150.0f))) * CM);
    for (uint32_t i = 0; i < _actor->shape_count(); ++i) { // the shared descriptions stay untouched
        px::Shape &shape = *_actor->shape(i);
        shape.set_group(shape_group());
        shape.set_material_index(material_index);
        shape.set_groups_mask(mask);
        shape.set_name(_shapes.shapes[i].name.c_str());
    }
    detach_root_object();
    ignore_pairs_of_unit();
    if (_contact_listener_count > 0)
        _actor->set_group(1);
    if (_pooled)
        pool_register(*this);
    vko::ShapeBuilder::release_disabled_shapes(*_actor, _shapes);
    replay_shape_overrides();
}

void Body::release_actor()
{
    if (_actor == nullptr)
        return;
    if (caching_allowed()) {
        if (_cached_actor != nullptr)
            raise_assertion(SOURCE, LINE_SECOND_CACHE, "_fixed_actor_cache == 0", "");
        apply_collision_state(false);
        _cached_actor = _actor;
    } else {
        _actor->user_data = nullptr;
        queue().release_actor(_scene->scene(), *_actor);
    }
    _actor = nullptr;
    reattach_root_object();
    if (_pooled)
        g_pool->enabled--;
}

void Body::leave_scene()
{
    if (_scene == nullptr)
        return;
    if (_actor != nullptr) {
        reattach_root_object();
        if (_pooled)
            g_pool->enabled--;
    }
    for (px::Actor *actor : {_actor, _cached_actor}) {
        if (actor == nullptr)
            continue;
        actor->user_data = nullptr;
        queue().release_actor(_scene->scene(), *actor); // runs before the scene goes: it fetches first
    }
    _actor = _cached_actor = nullptr;
    _scene = nullptr;
}

void Body::enter_scene(PhysicsScene &scene)
{
    _scene = &scene;
    update_enabled(0, true, false); // the switches as they stand decide
}

void Body::queue_actor_flags(bool on)
{
    const uint32_t f = _template.flags;
    if (!on) {
        queue().raise_actor_flag(*_actor, px::ACTOR_DISABLE_COLLISION);
        return;
    }
    queue().clear_actor_flag(*_actor, px::ACTOR_DISABLE_COLLISION);
    queue().clear_actor_flag(*_actor, px::ACTOR_DISABLE_RESPONSE);
    if ((f & BodyTemplate::NO_COLLISION) != 0 && (f & BodyTemplate::COLLIDES_WITH_CLOTH) == 0)
        queue().raise_actor_flag(*_actor, (f & (BodyTemplate::FINDABLE | BodyTemplate::COLLIDES_WITH_MOVER)) != 0
                                              ? px::ACTOR_DISABLE_RESPONSE
                                              : px::ACTOR_DISABLE_COLLISION);
}

void Body::apply_collision_state(bool on)
{
    if (_actor == nullptr)
        return;
    const px::GroupsMask mask = on ? update_collision_filter() : px::GroupsMask{8, 0, 0, 0};
    const uint16_t group = on ? shape_group() : 4;
    if (_motion == DYNAMIC) {
        if (on)
            queue().clear_body_flag(*_actor, px::BODY_KINEMATIC);
        else
            queue().raise_body_flag(*_actor, px::BODY_KINEMATIC);
    }
    queue_actor_flags(on);
    for (uint32_t i = 0; i < _actor->shape_count(); ++i) {
        queue().set_group(*_actor->shape(i), group);
        queue().set_groups_mask(*_actor->shape(i), mask);
    }
    if (_motion != FIXED && _root != nullptr)
        queue().set_global_pose(*_actor, pose_of(world_of(*_root)));
}

void Body::set_motion(int32_t kind)
{
    if (_motion == FIXED)
        return;
    if (kind == FIXED)
        kind = KEYFRAMED;
    if (kind == _motion)
        return;
    _motion = kind;
    if (_actor == nullptr)
        return;
    if (kind == KEYFRAMED) {
        queue().raise_body_flag(*_actor, px::BODY_KINEMATIC);
        reattach_root_object();
    } else {
        detach_root_object();
        queue().clear_body_flag(*_actor, px::BODY_KINEMATIC);
        if (_root != nullptr)
            queue().set_global_pose(*_actor, pose_of(world_of(*_root)));
        queue().wake_up(*_actor, WAKE_COUNTER);
    }
    if (_owner != nullptr)
        _owner->mark_model_constraints_dirty();
    mark_model_changed();
}

void Body::mark_model_changed()
{
    if (_owner != nullptr)
        _owner->mark_model_changed();
}

void Body::detach_root_object()
{
    if (_motion != DYNAMIC || _actor == nullptr || _root == nullptr || _root->parent() == nullptr)
        return;
    _detached_parent.assign(_root->parent());
    const Matrix4 world = world_of(*_root);
    _root->unlink();
    _root->set_local_matrix(world);
}

void Body::reattach_root_object()
{
    Object3D *parent = _detached_parent.get();
    if (parent != nullptr && _root != nullptr && _root->parent() == nullptr) {
        const Matrix4 world = world_of(*_root);
        _root->link(parent);
        _root->set_world_matrix(world);
        mark_model_changed();
    }
    _detached_parent.reset();
}

bool Body::templates_collide(const BodyTemplate &a, const BodyTemplate &b)
{
    if (a.collision_group == -1 || b.collision_group == -1)
        return true;
    const bool a_sets = a.collides_with_given, b_sets = b.collides_with_given;
    const bool a_takes_b = a_sets && (a.collides_with & (1u << (b.collision_group & 31))) != 0;
    const bool b_takes_a = b_sets && (b.collides_with & (1u << (a.collision_group & 31))) != 0;
    if (!a_sets && !b_sets)
        return a.collision_group != b.collision_group;
    return a_takes_b || b_takes_a;
}

void Body::ignore_pairs_of_unit()
{
    const auto *bodies = _owner != nullptr ? _owner->model_bodies() : nullptr;
    if (_template.collision_group == -1 || bodies == nullptr)
        return;
    for (const auto &other : *bodies) {
        px::Actor *theirs = other->_actor != nullptr ? other->_actor : other->_cached_actor;
        if (other.get() == this || theirs == nullptr || (_motion == FIXED && other->_motion == FIXED))
            continue;
        if (templates_collide(_template, other->_template) ||
            (_template.flags & BodyTemplate::HARDWARE) != (other->_template.flags & BodyTemplate::HARDWARE) ||
            _actor->shape_count() == 0 || theirs->shape_count() == 0)
            continue;
        _scene->scene().set_actor_pair_flags(*_actor, *theirs, px::CONTACT_IGNORE_PAIR);
    }
}

void Body::set_disable_collision_with_unit(BodyOwner &other)
{
    const auto *bodies = other.model_bodies();
    if (_actor == nullptr || bodies == nullptr)
        return;
    for (const auto &body : *bodies)
        if (body->_actor != nullptr && body->_actor != _actor)
            _scene->scene().set_actor_pair_flags(*_actor, *body->_actor, px::CONTACT_IGNORE_PAIR);
}

void Body::replay_shape_overrides()
{
    for (const auto &[shape_name, on] : _shape_overrides)
        set_shape_enabled_on_actor(shape_name, on);
}

void Body::set_shape_enabled(idstring shape_name, bool enabled)
{
    auto found = std::find_if(_shape_overrides.begin(), _shape_overrides.end(),
                              [&](const auto &entry) { return entry.first == shape_name; });
    if (found != _shape_overrides.end())
        found->second = enabled;
    else
        _shape_overrides.emplace_back(shape_name, enabled);
    set_shape_enabled_on_actor(shape_name, enabled);
}

void Body::set_shape_enabled_on_actor(idstring shape_name, bool enabled)
{
    px::Actor *actor = _actor != nullptr ? _actor : _cached_actor;
    if (actor == nullptr)
        return;
    if (enabled)
        vko::ShapeBuilder::enable_shape(*actor, _shapes, shape_name);
    else
        vko::ShapeBuilder::release_shape(*actor, shape_name);
}

// ---- synchronisation

void Body::add_dependencies(std::vector<Animatable *> &list)
{
    if (_motion == DYNAMIC)
        list.push_back(PhysicsDummyAnimatable::instance()); // physics results come first
    else if (_root != nullptr)
        list.push_back(_root);
}

void Body::add_dependents(std::vector<Animatable *> &list)
{
    if (_motion == DYNAMIC && _root != nullptr)
        list.push_back(_root);
}

void Body::update_animation()
{
    if (_motion == KEYFRAMED && _actor != nullptr)
        keyframed_move();
    else if (_interp.active)
        interpolation_step();
    else if (_motion == DYNAMIC)
        dynamic_write_back();
}

void Body::keyframed_move()
{
    if (_root == nullptr || version_of(*_root) == _seen_version)
        return;
    const Vector3 position = world_of(*_root).translation();
    const GQuat rotation = rotation_of(world_of(*_root));
    const float tolerance = 0.5f / std::max(_shapes.bounding_radius * 100.0f, 50.0f);
    if (vectors_within(position, _position, 0.5f) && quats_within(rotation, _rotation, tolerance) &&
        (_template.flags & BodyTemplate::IGNORE_UNIT_PHYSICS) == 0) {
        _seen_version = version_of(*_root);
        return;
    }
    if (_template.motion == BodyTemplate::MOTION_EDITABLE) {
        release_actor();
        create_actor();
    } else {
        queue().move_global_pose(*_actor, pose_of(world_of(*_root)));
    }
    _seen_version = version_of(*_root);
    _previous_position = _position;
    _previous_rotation = _rotation;
    _position = position;
    _rotation = rotation;
    _last_step = g_step;
}

void Body::set_object_from_actor()
{
    const px::Pose pose = _actor->global_pose();
    _root->set_world_matrix(matrix_of(pose.M, from_px(pose.t, 100.0f)));
    _seen_version = version_of(*_root);
}

void Body::dynamic_write_back()
{
    if (_actor == nullptr) {
        if (_root != nullptr) {
            _previous_position = _position;
            _previous_rotation = _rotation;
            _position = world_of(*_root).translation();
            _rotation = rotation_of(world_of(*_root));
        }
        _last_step = g_step;
        return;
    }
    if (_actor->is_sleeping() || _root == nullptr)
        return;
    const px::Pose pose = _actor->global_pose();
    const Vector3 position = from_px(pose.t, 100.0f);
    if (!inside_world(position)) {
        WRN << "[Network] Body " << name().c_str() << " in " << (_owner != nullptr ? _owner->name().c_str() : "")
            << " " << (_owner != nullptr ? _owner->editor_id() : 0) << " at " << position
            << " outside world's bounding box " << g_world_min << " --- " << g_world_max << " "
            << " -- disabling it" << std::endl;
        update_enabled(OWN_BIT, false, true);
        mark_model_changed();
        return;
    }
    _root->set_world_matrix(matrix_of(pose.M, position));
    _seen_version = version_of(*_root);
    const Vector3 v = from_px(_actor->linear_velocity(), 100.0f);
    const float limit = _template.max_velocity;
    if (limit > 0.0f && dot(v, v) > limit * limit) // squared: the root only for a body over its limit
        queue().set_linear_velocity(*_actor, to_px(v, limit / std::sqrt(dot(v, v)) * CM));
    Wind &wind = *Wind::instance();
    if (!wind.enabled())
        return;
    const Vector3 w = wind.wind_at(position);
    const Vector3 force = wind_force(w, v, _template.wind_coefficient, _shapes.total_area);
    if (force.x == 0.0f && force.y == 0.0f && force.z == 0.0f)
        return;
    queue().add_force(*_actor, to_px(force), px::FORCE, false);
}

Vector3 Body::wind_force(const Vector3 &wind, const Vector3 &velocity, float coefficient, float area)
{
    const Vector3 r = (wind - velocity) * CM;
    const float squared = dot(r, r);
    if (squared == 0.0f || dot(r, wind) < 0.0f)
        return {}; // still air around the body, or it outruns the wind
    const Vector3 force = r * (0.3f * std::sqrt(squared) * coefficient);
    return force * (area * 10000.0f * 1.6666667e-5f);
}

void Body::interpolate(int32_t steps)
{
    if (steps < 0 || steps > 10000)
        throw LuaError("Body:interpolate takes 0 to 10000 steps");
    _interp.active = true;
    _interp.steps = steps;
}

void Body::give_pending_state()
{
    if (!_interp.pending)
        return;
    queue_state(*_actor, _interp.position, _interp.rotation, _interp.velocity, _interp.angular_velocity);
    _interp.pending = false;
}

void Body::ease_object(int32_t steps)
{
    const px::Pose pose = _actor->global_pose();
    const Vector3 target = from_px(pose.t, 100.0f);
    const GQuat target_rotation = rotation_of(matrix_of(pose.M, target));
    const float share = 1.0f / float(steps);
    const Vector3 position = world_of(*_root).translation() * (1.0f - share) + target * share;
    GQuat rotation;
    rotation.slerp(rotation_of(world_of(*_root)), target_rotation, share);
    Matrix4 m;
    rotation.to_matrix(m);
    m.set_translation(position);
    _root->set_world_matrix(m);
    _seen_version = version_of(*_root);
}

void Body::interpolation_step()
{
    if (g_step == 0.0f) {
        _interp.active = false;
        dynamic_write_back();
        return;
    }
    if (_actor == nullptr || _root == nullptr) {
        _interp.active = false;
        return;
    }
    give_pending_state();
    if (_interp.steps > 1) {
        ease_object(--_interp.steps); // the last of them lands on the actor
        return;
    }
    _interp.active = false;
    dynamic_write_back();
}

void Body::sync_to_owner()
{
    if (_motion == KEYFRAMED && _root != nullptr && _actor != nullptr) {
        if (_template.motion == BodyTemplate::MOTION_EDITABLE)
            queue().set_global_pose(*_actor, pose_of(world_of(*_root)));
        else
            queue().move_global_pose(*_actor, pose_of(world_of(*_root)));
        _seen_version = version_of(*_root);
        _position = world_of(*_root).translation();
        _rotation = rotation_of(world_of(*_root));
    } else if (_interp.active && _actor != nullptr && _root != nullptr) {
        give_pending_state();
        if (_interp.steps > 1) {
            ease_object(--_interp.steps);
        } else {
            _interp.active = false;
            set_object_from_actor();
        }
    } else if (_motion == DYNAMIC && _actor != nullptr && _root != nullptr) {
        set_object_from_actor();
    }
}

void Body::teleport_to_state(const Vector3 &position, const GQuat &rotation, const Vector3 &velocity,
                             const Vector3 &angular_velocity)
{
    if (_actor != nullptr)
        queue_state(*_actor, position, rotation, velocity, angular_velocity);
    if (_motion == DYNAMIC && _root != nullptr) {
        Matrix4 m;
        rotation.to_matrix(m);
        m.set_translation(position);
        _root->set_world_matrix(m);
    }
    _interp.steps = 0;
    _interp.active = true;
}

bool Body::set_network_state(const Vector3 &position, const GQuat &rotation, const Vector3 &velocity,
                             const Vector3 &angular_velocity, float time, uint16_t sequence)
{
    const bool sane = finite(position) && finite(velocity) && finite(angular_velocity) && std::isfinite(rotation.x) &&
                      std::isfinite(rotation.y) && std::isfinite(rotation.z) && std::isfinite(rotation.w);
    if (!sane || !inside_world(position)) {
        WRN << "[Network] Dropped a body state for " << name().c_str() << " outside the world" << std::endl;
        return false;
    }
    if (_actor != nullptr) {
        const px::Pose pose = _actor->global_pose();
        const Vector3 at = from_px(pose.t, 100.0f);
        const GQuat turned = rotation_of(matrix_of(pose.M, at));
        if (vectors_within(position, at, 2.0f) && received_rotation_within(rotation, turned, 0.01125f) &&
            vectors_within(velocity, from_px(_actor->linear_velocity(), 100.0f), 20.0f) &&
            vectors_within(angular_velocity, from_px(_actor->angular_velocity()), 0.2f))
            return true; // close enough: no correction
    }
    _interp.position = position;
    _interp.rotation = rotation;
    _interp.velocity = velocity;
    _interp.angular_velocity = angular_velocity;
    _interp.time = time;
    _interp.sequence = sequence;
    _interp.pending = true;
    _interp.active = true;
    _interp.steps = 5;
    return true;
}

// ---- filtering and events

px::GroupsMask Body::update_collision_filter() const
{
    px::GroupsMask mask;
    const uint32_t f = _template.flags;
    const int32_t slot = _owner != nullptr ? _owner->slot() : 0;
    PhysicsSettings *settings = PhysicsSettings::instance();
    if (_template.ray_response != BodyTemplate::RAY_IGNORE && settings != nullptr) // the catch-all when not covered
        settings->cover_mask_groups(_template.ray_types, SlotMask(slot), mask, false);
    if ((f & BodyTemplate::COLLIDES_WITH_CLOTH) != 0)
        mask.w2 |= 0x80;
    if ((f & BodyTemplate::COLLIDES_WITH_MOVER) != 0)
        mask.w2 |= 0x2;
    if ((f & BodyTemplate::PUSHED_BY_MOVER) != 0)
        mask.w2 |= 0x4;
    const bool no_collision = (f & BodyTemplate::NO_COLLISION) != 0;
    if ((f & BodyTemplate::COLLIDES_WITH_WHEELS) != 0 && !no_collision)
        mask.w2 |= 0x10;
    if (no_collision)
        return mask;
    if (_motion == DYNAMIC && (f & BodyTemplate::IGNORE_STATIC) != 0) {
        mask.w2 |= 0x20;
        mask.w0 |= 0x40;
    } else {
        const CollisionClass *found = nullptr;
        if (settings != nullptr)
            for (const CollisionClass &c : settings->collision_classes()) // the last match wins
                if (blank(_template.collision_class) ? c.member_slots.test(slot) : c.name == _template.collision_class)
                    found = &c;
        if (found != nullptr) {
            (found->mask_group < 32 ? mask.w0 : mask.w1) |= 1u << (found->mask_group & 31);
            for (int group : found->collide_with)
                (group < 32 ? mask.w2 : mask.w3) |= 1u << (group & 31);
        }
        mask.w0 |= 1;
        mask.w2 |= 1;
    }
    if (_motion == DYNAMIC)
        mask.w0 |= 0x20;
    return mask;
}

void Body::apply_groups_mask()
{
    if (_actor == nullptr)
        return;
    const px::GroupsMask mask = update_collision_filter();
    for (uint32_t i = 0; i < _actor->shape_count(); ++i)
        queue().set_groups_mask(*_actor->shape(i), mask);
}

void Body::set_collisions_enabled(bool on)
{
    _template.flags = on ? _template.flags & ~BodyTemplate::NO_COLLISION : _template.flags | BodyTemplate::NO_COLLISION;
    if (_actor == nullptr)
        return;
    const px::GroupsMask mask = update_collision_filter();
    queue_actor_flags(true);
    for (uint32_t i = 0; i < _actor->shape_count(); ++i) {
        queue().set_group(*_actor->shape(i), shape_group());
        queue().set_groups_mask(*_actor->shape(i), mask);
    }
}

void Body::add_contact_listener()
{
    if (++_contact_listener_count == 1 && _actor != nullptr)
        _actor->set_group(1);
}

void Body::remove_contact_listener()
{
    if (_contact_listener_count <= 0)
        raise_assertion(SOURCE, LINE_RELEASE_LISTENER, "_contact_listener_count > 0", "");
    if (--_contact_listener_count == 0 && _actor != nullptr)
        _actor->set_group(0);
}

void Body::set_collision_script_tag(idstring tag)
{
    if (!blank(tag))
        add_contact_listener();
    if (!blank(_template.collision_script_tag))
        remove_contact_listener();
    _template.collision_script_tag = tag;
}

bool Body::quiet(Body *other, bool mover, float now)
{
    const float quiet_time = _template.collision_script_quiet_time;
    bool found = false;
    for (size_t i = 0; i < _quiet.size();) {
        QuietEntry &entry = _quiet[i];
        if (now - entry.time > quiet_time) { // older than the quiet time: forget it
            _quiet.erase(_quiet.begin() + ptrdiff_t(i));
            continue;
        }
        // Movers share one entry; bodies have one each.
        const bool same = mover ? entry.mover : !entry.mover && other != nullptr && entry.other.get() == other;
        if (!found && same) {
            entry.time = now;
            found = true;
        }
        ++i;
    }
    if (!found)
        _quiet.push_back({WeakPointer<Body>(other), mover, now});
    return found;
}

void Body::collision_callback(Body &other, const Vector3 &point, const Vector3 &normal)
{
    const Vector3 mine = velocity(), theirs = other.velocity();
    raise_collision(other._owner, &other, (theirs - mine).length(), point, normal, theirs);
}

void Body::mover_collision_callback(BodyOwner &mover, const Vector3 &mover_velocity, const Vector3 &point,
                                    const Vector3 &normal, const Vector3 &sampled_velocity)
{
    mover.queue_mover_contact(*this, {point, normal, mover_velocity, sampled_velocity, velocity()});
    raise_collision(&mover, nullptr, velocity().length(), point, normal, mover_velocity);
}

void Body::raise_collision(BodyOwner *other_owner, Body *other, float speed, const Vector3 &point,
                           const Vector3 &normal, const Vector3 &other_velocity)
{
    if (blank(_template.collision_script_tag) || speed < _template.collision_script_filter || _owner == nullptr ||
        other_owner == nullptr)
        return;
    if (!_template.collision_script_slot_mask.test(other_owner->slot()))
        return;
    if (_template.collision_script_quiet_time != 0.0f && quiet(other, other == nullptr, g_time))
        return;
    _owner->queue_collision(_template.collision_script_tag, *this, *other_owner,
                            {other, point, normal, normal * speed, velocity(), other_velocity});
}

int32_t Body::set_water_state(float value, const std::optional<Vector3> &point, const std::optional<Vector3> &normal,
                              idstring water_name)
{
    if (point)
        _water_point = *point;
    if (normal)
        _water_normal = *normal;
    if (!blank(water_name))
        _water_name = water_name;
    int32_t result = 0;
    if (_actor != nullptr && (_in_water == 0.0f) != (value == 0.0f)) {
        const bool entering = value != 0.0f;
        result = entering ? 1 : 2;
        const Vector3 v = from_px(_actor->linear_velocity(), 100.0f);
        const idstring tag = entering ? _template.enter_water_script_tag : _template.exit_water_script_tag;
        const float filter = entering ? _template.enter_water_script_filter : _template.exit_water_script_filter;
        if (!blank(tag) && v.length() >= filter && _owner != nullptr)
            _owner->queue_water(tag, *this, _water_name, entering, _water_point, _water_normal, v);
    }
    _in_water = value;
    return result;
}

void Body::on_wake()
{
    if (_owner == nullptr)
        return;
    if (_motion == DYNAMIC)
        mark_model_changed();
    if (!blank(_template.activate_tag))
        _owner->queue_body_activation(_template.activate_tag, *this, true);
}

void Body::on_sleep()
{
    if (_owner == nullptr)
        return;
    if (_motion == DYNAMIC)
        _owner->refresh_model_active();
    if (!blank(_template.deactivate_tag))
        _owner->queue_body_activation(_template.deactivate_tag, *this, false);
}

Body *Body::of(const px::Actor *actor)
{
    return actor != nullptr ? static_cast<Body *>(actor->user_data) : nullptr; // bodies are the actors' only users
}

void Body::contact(const px::ContactPair &pair)
{
    Body *a = of(pair.actors[0]), *b = of(pair.actors[1]);
    if (a == nullptr || b == nullptr || pair.point_count == 0)
        return;
    const Vector3 point = from_px(pair.points[0].point, 100.0f);
    const Vector3 normal = from_px(pair.points[0].normal); // both sides get it unturned, as scripts expect
    if (a->_contact_listener_count > 0)
        a->collision_callback(*b, point, normal);
    if (b->_contact_listener_count > 0)
        b->collision_callback(*a, point, normal);
}

// ---- forces and state changes

bool Body::can_move() const { return _actor != nullptr && _motion == DYNAMIC && g_step > 0.0f; }

void Body::add_force(const Vector3 &force, bool wake)
{
    if (can_move())
        queue().add_force(*_actor, to_px(force), px::FORCE, wake);
}

void Body::add_force_at(const Vector3 &force, const Vector3 &position)
{
    if (can_move())
        queue().add_force_at_pos(*_actor, to_px(force), to_px(position, CM), px::FORCE);
}

void Body::accelerate(const Vector3 &acceleration)
{
    if (can_move())
        queue().add_force(*_actor, to_px(acceleration, CM), px::ACCELERATION, true);
}

void Body::accelerate_at(const Vector3 &acceleration, const Vector3 &position)
{
    if (can_move())
        queue().add_force_at_pos(*_actor, to_px(acceleration, CM), to_px(position, CM), px::ACCELERATION);
}

void Body::rot_accelerate(const Vector3 &acceleration)
{
    if (can_move())
        queue().add_torque(*_actor, to_px(acceleration), px::ACCELERATION);
}

void Body::push(float mass, const Vector3 &v)
{
    if (_actor == nullptr || _motion != DYNAMIC)
        return;
    const float m = _actor->mass();
    if (m + mass == 0.0f)
        return;
    queue().add_force(*_actor, to_px(v, 2.0f * m * mass / (m + mass) * CM), px::IMPULSE, true);
}

void Body::push_at(float mass, const Vector3 &v, const Vector3 &position)
{
    if (_actor == nullptr || _motion != DYNAMIC)
        return;
    const float m = _actor->mass();
    const px::Vec3 inertia = _actor->mass_space_inertia_tensor();
    const float i = std::min({inertia.x, inertia.y, inertia.z});
    const float d = (to_px(position, CM) - _actor->c_mass_global_pose().t).magnitude();
    const float denominator = d * d * m * mass + i * mass + i * m;
    if (denominator == 0.0f)
        return;
    const float k = 2.0f * i * m / denominator;
    queue().add_force_at_pos(*_actor, to_px(v, mass * k * CM), to_px(position, CM), px::IMPULSE);
}

void Body::set_velocity(const Vector3 &v)
{
    if (_actor != nullptr)
        queue().set_linear_velocity(*_actor, to_px(v, CM));
}

void Body::set_angular_velocity(const Vector3 &v)
{
    if (_actor != nullptr)
        queue().set_angular_velocity(*_actor, to_px(v));
}

void Body::set_position(const Vector3 &position)
{
    if (_actor != nullptr)
        queue().set_global_position(*_actor, to_px(position, CM));
}

void Body::set_rotation(const GQuat &rotation)
{
    if (_actor != nullptr)
        queue().set_global_orientation_quat(*_actor, to_px(rotation));
}

void Body::put_to_sleep()
{
    if (_actor != nullptr)
        queue().put_to_sleep(*_actor);
}

void Body::sleep()
{
    if (_actor != nullptr && _motion != FIXED && _template.motion != BodyTemplate::MOTION_EDITABLE)
        queue().put_to_sleep(*_actor);
}

void Body::wake_up(float counter)
{
    if (_actor != nullptr && _motion == DYNAMIC)
        queue().wake_up(*_actor, counter);
}

void Body::set_sphere_radius(float radius)
{
    if (_actor == nullptr || _actor->shape_count() != 1)
        return;
    px::Shape &shape = *_actor->shape(0);
    if (shape.type() == px::SHAPE_SPHERE)
        queue().set_sphere_radius(shape, radius * CM);
    else if (shape.type() == px::SHAPE_CAPSULE)
        queue().set_capsule_radius(shape, radius * CM);
}

void Body::set_friction(float friction, float anisotropic)
{
    if (_actor == nullptr || _actor->shape_count() == 0)
        return;
    px::MaterialDesc desc;
    if (px::Material *material = _scene->scene().material_from_index(_actor->shape(0)->material_index()))
        desc = material->desc();
    desc.static_friction = desc.dynamic_friction = friction;
    desc.static_friction_v = desc.dynamic_friction_v = anisotropic >= 0.0f ? anisotropic : friction;
    if (desc.static_friction_v != friction)
        desc.flags |= px::MATERIAL_ANISOTROPIC;
    else
        desc.flags &= ~uint32_t(px::MATERIAL_ANISOTROPIC);
    const uint16_t index = _scene->material_index(desc);
    for (uint32_t i = 0; i < _actor->shape_count(); ++i)
        queue().set_material(*_actor->shape(i), index);
}

void Body::set_mass(float mass)
{
    if (_actor != nullptr)
        _actor->set_mass(mass);
}

// ---- state

bool Body::moving_actor() const
{
    return _actor != nullptr && _motion != FIXED && _template.motion != BodyTemplate::MOTION_EDITABLE;
}

Vector3 Body::velocity() const { return moving_actor() ? from_px(_actor->linear_velocity(), 100.0f) : Vector3{}; }

Vector3 Body::angular_velocity() const { return moving_actor() ? from_px(_actor->angular_velocity()) : Vector3{}; }

Vector3 Body::point_velocity(const Vector3 &point) const
{
    return moving_actor() ? from_px(_actor->point_velocity(to_px(point, CM)), 100.0f) : Vector3{};
}

Vector3 Body::animated_velocity() const
{
    if ((_actor == nullptr || _motion == KEYFRAMED) && _last_step > 0.00001f)
        return (_position - _previous_position) * (1.0f / _last_step);
    return velocity();
}

Vector3 Body::animated_angular_velocity() const
{
    if ((_actor == nullptr || _motion == KEYFRAMED) && _last_step > 0.00001f) {
        const GQuat turn = _rotation * _previous_rotation.conjugate();
        if (turn.w >= 0.9999f)
            return {};
        Vector3 axis;
        float angle = 0.0f;
        turn.to_axis_angle(axis, angle);
        return axis * (angle / _last_step);
    }
    return angular_velocity();
}

float Body::mass() const { return _actor != nullptr && _motion == DYNAMIC ? _actor->mass() : _shapes.total_mass; }

float Body::density() const
{
    return _shapes.total_volume > 0.0f ? mass() / _shapes.total_volume : 0.0f; // no volume, no density
}

float Body::displaced_volume() const
{
    const float w = _template.water_density > 0.0f ? _template.water_density : density();
    return w > 0.0f ? mass() / (w * 0.000001f) : 0.0f;
}

Vector3 Body::world_position() const
{
    if (_actor != nullptr)
        return from_px(_actor->global_position(), 100.0f);
    return _root != nullptr ? world_of(*_root).translation() : Vector3{};
}

Matrix4 Body::world_matrix() const
{
    if (_actor != nullptr) {
        const px::Pose pose = _actor->global_pose();
        return matrix_of(pose.M, from_px(pose.t, 100.0f));
    }
    return _root != nullptr ? world_of(*_root) : Matrix4::identity();
}

Vector3 Body::impact(const Body &other) const
{
    const float m = mass() == 0.0f ? NO_MASS_IMPACT : mass();
    const float n = other.mass() == 0.0f ? NO_MASS_IMPACT : other.mass();
    const Vector3 d = other.velocity() - velocity();
    const float length = d.length();
    if (length < 0.0001f)
        return {};
    const float r = n / m;
    return d * (r * 2.0f / (r + 1.0f)); // unit(d) x |d| x 2r / (r + 1)
}

Vector3 Body::root_position() const { return _root != nullptr ? world_of(*_root).translation() : Vector3{}; }

GQuat Body::root_rotation() const { return _root != nullptr ? rotation_of(world_of(*_root)) : GQuat{}; }

Vector3 Body::center_of_mass() const
{
    const Vector3 object = root_position();
    if (_actor == nullptr || _motion == FIXED || _template.motion == BodyTemplate::MOTION_EDITABLE)
        return object;
    // The actor's centre carried by the object's offset from the actor.
    return from_px(_actor->c_mass_global_pose().t, 100.0f) + (object - world_position());
}

OOBB Body::oobb() const
{
    const Matrix4 pose = world_matrix();
    OOBB box;
    box.matrix = pose;
    box.matrix.set_translation(((_shapes.bounds_min + _shapes.bounds_max) * 0.5f) * pose);
    box.half_extents = (_shapes.bounds_max - _shapes.bounds_min) * 0.5f;
    return box;
}

bool Body::active() const { return _actor != nullptr && !_actor->is_sleeping(); }

float Body::group_mass() const
{
    float total = mass();
    const BodyOwner::Constraints *constraints = _owner != nullptr ? _owner->model_constraints() : nullptr;
    if (constraints == nullptr)
        return total;
    // The unit's joints as they stand: disabled or broken constraints have none.
    std::vector<px::Joint *> joints;
    if (vko::ConstraintManager *manager = vko::ConstraintManager::instance())
        for (const auto &[name, id] : *constraints)
            if (px::Joint *joint = manager->joint(id))
                joints.push_back(joint);
    std::vector<const Body *> reached{this};
    for (size_t i = 0; i < reached.size(); ++i) {
        for (px::Joint *joint : joints) {
            px::Actor *a = nullptr, *b = nullptr;
            joint->actors(&a, &b);
            const Body *x = of(a), *y = of(b);
            const Body *next = x == reached[i] ? y : y == reached[i] ? x : nullptr;
            if (next == nullptr || std::find(reached.begin(), reached.end(), next) != reached.end())
                continue;
            reached.push_back(next);
            if (next->_motion == DYNAMIC) // fixed and keyframed partners carry no weight
                total += next->_actor != nullptr ? next->_actor->mass() : next->_shapes.total_mass;
        }
    }
    return total;
}

float Body::group_mass_ratio() const { return group_mass() / mass(); }

void Body::set_base_transform(const Matrix4 &matrix)
{
    _given_base_transform = matrix;
    _base_transform = matrix;
    _base_transform.orthonormalize();
    bool valid = true;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            valid = valid && std::isfinite(_base_transform.m[r][c]);
    // Our normalizing turns a null axis into zeros, not NaNs: a lost axis fails too.
    valid = valid && _base_transform.row(2).length() > 0.5f;
    if (!valid) {
        _given_base_transform = _base_transform = Matrix4::identity();
        ERR << "[Body] NULL transform found in " << name().c_str() << std::endl;
    }
    if (_root != nullptr)
        _root->set_world_matrix(_base_transform);
    if (_actor != nullptr)
        queue().set_global_pose(*_actor, pose_of(_base_transform));
}

void Body::draw(uint32_t color, LineObject3D &lines) const
{
    if (_actor != nullptr) {
        draw_actor_shapes(*_actor, world_matrix(), color, lines);
        return;
    }
    const Matrix4 pose = world_matrix();
    for (const BodyShapes::Entry &entry : _shapes.shapes)
        draw_shape_desc(*entry.desc, pose, color, lines);
}

void Body::set_mover(idstring mover)
{
    _template.mover = mover;
    if (mover != idstring("callback"))
        return;
    _template.flags |= BodyTemplate::COLLIDES_WITH_MOVER | BodyTemplate::CALLBACK_MOVER;
    _template.flags &= ~(BodyTemplate::PUSHED_BY_MOVER | BodyTemplate::COLLISION_FORCE_FROM_MOVER |
                         BodyTemplate::GIVE_STANDING_VELOCITY | BodyTemplate::GET_STANDING_WEIGHT);
}

void Body::replace(Body &other)
{
    if (other._owner != _owner) {
        INF << "[Body:replace] Replaced body must belong to same unit." << std::endl;
        return;
    }
    if (other._actor == nullptr) {
        INF << "[Body:replace] Replaced body must be enabled." << std::endl;
        return;
    }
    if (_actor != nullptr) {
        INF << "[Body:replace] Replacing body must not be enabled." << std::endl;
        return;
    }
    const px::Pose pose = other._actor->global_pose();
    const px::Vec3 velocity = other._actor->linear_velocity();
    const px::Vec3 angular = other._actor->angular_velocity();
    other.reattach_root_object();
    other.update_enabled(OWN_BIT, false, true);
    update_enabled(OWN_BIT, true, true);
    if (_actor == nullptr)
        return;
    queue().set_global_pose(*_actor, pose);
    queue().set_linear_velocity(*_actor, velocity);
    queue().set_angular_velocity(*_actor, angular);
}

// ---- constraints

Body::ConstraintSide::~ConstraintSide()
{
    if (ConstraintManager *manager = ConstraintManager::instance())
        manager->forget_body(*this);
}

bool Body::ConstraintSide::joins_world() const
{
    return _body._motion == FIXED || _body._template.motion == BodyTemplate::MOTION_EDITABLE;
}

bool Body::ConstraintSide::hardware() const { return (_body._template.flags & BodyTemplate::HARDWARE) != 0; }

Body *Body::of_side(const vko::ConstraintBody *side)
{
    const auto *own = dynamic_cast<const ConstraintSide *>(side);
    return own != nullptr ? &own->body() : nullptr;
}

namespace {

// The constraint list of the body's unit, with the manager that holds it.
const BodyOwner::Constraints *unit_constraints(const Body &body, ConstraintManager *&manager)
{
    manager = ConstraintManager::instance();
    const BodyOwner::Constraints *list = body.owner() != nullptr ? body.owner()->model_constraints() : nullptr;
    return manager != nullptr ? list : nullptr;
}

} // namespace

void Body::collect_constrained_bodies(std::vector<Body *> &out) const
{
    ConstraintManager *manager = nullptr;
    const BodyOwner::Constraints *list = unit_constraints(*this, manager);
    if (list == nullptr)
        return;
    std::vector<const vko::ConstraintBody *> group{&_constraint_side};
    auto in_group = [&](const vko::ConstraintBody *b) { return std::find(group.begin(), group.end(), b) != group.end(); };
    for (bool grew = true; grew;) { // until a pass adds nothing
        grew = false;
        for (const auto &[name, id] : *list) {
            const Constraint &c = manager->constraint(id);
            if (!manager->is_enabled(id) || c.body_a == nullptr || c.body_b == nullptr ||
                in_group(c.body_a) == in_group(c.body_b))
                continue;
            const vko::ConstraintBody *other = in_group(c.body_a) ? c.body_b : c.body_a;
            group.push_back(other);
            if (Body *body = of_side(other))
                out.push_back(body);
            grew = true;
        }
    }
}

std::vector<idstring> Body::constraint_names() const
{
    std::vector<idstring> names;
    ConstraintManager *manager = nullptr;
    const BodyOwner::Constraints *list = unit_constraints(*this, manager);
    if (list == nullptr)
        return names;
    for (const auto &[name, id] : *list) {
        const Constraint &c = manager->constraint(id);
        if (manager->is_enabled(id) && (c.body_a == &_constraint_side || c.body_b == &_constraint_side))
            names.push_back(name);
    }
    return names;
}

} // namespace ps3_name_collision
