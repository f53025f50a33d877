/*
 * Ties a physics actor to a scene object and keeps the two in step. Two enable bits decide whether
 * the actor exists, and a disabled body may keep its actor in a cache. On an update a keyframed
 * body sends its object's pose to the actor, while a dynamic one copies the actor's pose to the
 * object, at once or eased after a network state. Many changes to actors go through PhysicsQueue,
 * where their order matters. The clock, the world box and the pool of limited bodies are shared by
 * all bodies.
 */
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

// The engine works in centimetres and the physics layer in metres, so lengths, linear velocities
// and accelerations are multiplied by this on the way in and by 100 on the way out. A velocity of
// 250 becomes 2.5. Forces and angular values pass unscaled.
constexpr float CM = 0.01f;
// Comes to 0.4. set_motion hands it to wake_up when a body turns dynamic, so that the actor does
// not stay asleep.
constexpr float WAKE_COUNTER = 20.0f * 0.02f;
constexpr float NO_MASS_IMPACT = 100000.0f; // a massless (static) body meets as a very heavy one

// The World's clock and box as every body reads them. Process-wide: one
// World runs at a time and sets both before its units update.
struct WorldFrame {
    float time = 0.0f;
    float step = 0.0f; // 0 while paused
    // Until set_world_bounds is called the box spans the whole float range, so every finite
    // position counts as inside.
    Vector3 min{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    Vector3 max{FLT_MAX, FLT_MAX, FLT_MAX};
};

WorldFrame &frame()
{
    static WorldFrame now;
    return now;
}

px::Vec3 to_px(const Vector3 &v, float scale = 1.0f) { return {v.x * scale, v.y * scale, v.z * scale}; }
Vector3 from_px(const px::Vec3 &v, float scale = 1.0f) { return {v.x * scale, v.y * scale, v.z * scale}; }

px::Pose pose_of(const Matrix4 &m) { return to_nx_pose(m); }

// The position comes apart from the rotation because callers have it in centimetres already, while
// a px::Pose holds metres. Only the rotation goes through the pose.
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

// Goes through a matrix instead of copying four components, so the result follows the same
// rotation convention as pose_of. A plain copy would depend on both quaternion types agreeing.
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

// world_of runs first because it may work the transform out again, and a version read before that
// could be stale. Callers keep the result in seen_version to notice later moves of the object.
uint32_t version_of(Object3D &object)
{
    world_of(object);
    return object.transform_version();
}

// The bounds are inclusive. A NaN coordinate fails its comparisons, so such a position counts as
// outside, and dynamic_write_back then disables the body instead of writing the pose to the
// object.
bool inside_world(const Vector3 &p)
{
    const WorldFrame &f = frame();
    return p.x >= f.min.x && p.y >= f.min.y && p.z >= f.min.z && p.x <= f.max.x && p.y <= f.max.y && p.z <= f.max.z;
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

// Without a Context the answer is no, and Body's constructor then treats an editable body as
// fixed.
bool running_as_editor()
{
    Context *context = Context::instance();
    return context != nullptr && context->settings().editor;
}

// Measured from no rotation, a small turn of t radians about one axis changes that component by
// about t / 2, so a tolerance of 0.01 passes a turn of about 0.02 radians.
bool components_within(const GQuat &d, float tolerance)
{
    return std::fabs(d.x) <= tolerance && std::fabs(d.y) <= tolerance && std::fabs(d.z) <= tolerance &&
           std::fabs(d.w) <= tolerance;
}

// Compares as q - q' when the w's agree in sign, else q + q' (q and -q are one turn).
bool quats_within(const GQuat &a, const GQuat &b, float tolerance)
{
    // With a = (0, 0, 0, 1) and b = (0, 0, 0, -1) the signs differ, a + b is all zeros and the two
    // count as equal: both mean no turn.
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

// Nothing is kept here: the settings are asked on each call, and the default stands in when there
// are no settings.
float tweak(const char *name, float default_value)
{
    PhysicsSettings *settings = PhysicsSettings::instance();
    return settings != nullptr ? settings->tweak(idstring(name), default_value) : default_value;
}

PhysicsQueue &queue() { return *PhysicsQueue::instance(); }

// The ring of enabled pooled bodies, oldest first.
struct BodyPool {
    // Weak, so a body may be destroyed while it is still listed; pool_register skips entries whose
    // body is gone.
    std::vector<WeakPointer<Body>> ring;
    // Pooled bodies that have an actor now. pool_register raises it, and release_actor,
    // leave_scene and ~Body lower it, so a new path that drops an actor must lower it too.
    int32_t enabled = 0;
    // Pooled bodies alive, enabled or not. ~Body deletes the pool when this reaches 0.
    int32_t users = 0;

    // Without settings there is in effect no limit. Otherwise quality level 0 takes the low size,
    // level 2 the high size and other levels the normal one.
    static int32_t limit()
    {
        PhysicsSettings *settings = PhysicsSettings::instance();
        if (settings == nullptr)
            return INT32_MAX;
        const int32_t level = settings->physics_quality();
        return level == 0 ? settings->pool_low_size() : level == 2 ? settings->pool_high_size() : settings->pool_size();
    }
};
// Process-wide like its limit, which counts enabled pooled bodies in every
// scene; made by the first pooled body and gone with the last.
BodyPool *&pool()
{
    static BodyPool *ring = nullptr;
    return ring;
}

// Walks the whole subtree, since renderables may sit below objects that are none themselves. Those
// are passed over, but their children are still visited.
void hide_renderables(Object3D *object)
{
    if (object == nullptr)
        return;
    if (object->is_kind_of(RenderableObject3D::TYPE_ID))
        static_cast<RenderableObject3D *>(object)->set_visibility(false);
    for (Object3D *child : object->children())
        hide_renderables(child);
}

// Counts the new actor in and, while there are too many, hides and disables the oldest body.
// update_enabled reaches release_actor, which lowers ring.enabled, and that ends the loop. With a
// limit of 3, a fourth body pushes out the first.
void pool_register(Body &body)
{
    BodyPool &ring = *pool();
    ring.enabled++;
    ring.ring.emplace_back(&body);
    const int32_t limit = BodyPool::limit();
    while (ring.enabled > limit && !ring.ring.empty()) {
        Body *oldest = ring.ring.front().get();
        // Taken out in each round, whether or not the entry still has a live actor, so the loop
        // ends at the latest when the ring is empty.
        ring.ring.erase(ring.ring.begin());
        if (oldest == nullptr || oldest->actor() == nullptr)
            continue;
        hide_renderables(oldest->root_object());
        // Clears OWN_BIT and not OWNER_BIT, so the body stays off whatever the owner's switch
        // does, until its own bit is set again.
        oldest->update_enabled(Body::OWN_BIT, false, true);
    }
}

} // namespace

// What the constraint manager sees of a body; it tells the manager when the
// body goes.
class Body::ConstraintSide : public vko::ConstraintBody {
public:
    explicit ConstraintSide(Body &body) : _body(body) {}
    ~ConstraintSide() override;
    vko::px::Actor *constraint_actor() const override { return _body.actor(); }
    bool is_dynamic() const override { return _body.motion() == DYNAMIC; }
    bool joins_world() const override;
    bool hardware() const override;
    vko::Matrix4 world_matrix() const override { return _body.world_matrix(); }
    idstring body_name() const override { return _body.name(); }
    Body &body() const { return _body; }

private:
    Body &_body;
};

namespace {

// A network state eased into over a few steps.
struct Interpolation {
    bool active = false;
    // Set while the received state has yet to be sent to the actor. give_pending_state clears it,
    // so the state is queued once however many steps the easing takes.
    bool pending = false;
    Vector3 position;
    GQuat rotation;
    Vector3 velocity;
    Vector3 angular_velocity;
    float time = -3.402823466e38f;
    uint16_t sequence = 0;
    // Updates left to ease over. At 1 or 0 the next update ends the easing.
    int32_t steps = 0;
};

struct QuietEntry {
    WeakPointer<Body> other; // weak: a new body at a dead one's address is another body
    bool mover = false;
    float time = 0.0f;
};

} // namespace

struct Body::State {
    State(Body &body, PhysicsScene &scene, BodyShapes shapes, const BodyTemplate &tmpl, Object3D *root, bool phantom)
        : root(root), scene(&scene), shapes(std::move(shapes)), tmpl(tmpl), phantom(phantom), constraint_side(body)
    {
    }

    // What every frame's update reads first, on one cache line.
    px::Actor *actor = nullptr;
    int32_t motion = DYNAMIC;
    // The object's transform version when the body last wrote or read it. keyframed_move does
    // nothing while the object still has this version.
    uint32_t seen_version = 0;
    Object3D *root = nullptr;
    Interpolation interp;
    PhysicsScene *scene; // null between two levels
    px::Actor *cached_actor = nullptr; // kept while disabled, when the template allows
    BodyShapes shapes;
    // The parent that detach_root_object took the root away from. It is weak because the parent
    // may be destroyed meanwhile; reattach_root_object then leaves the root unlinked.
    WeakPointer<Object3D> detached_parent;
    int32_t contact_listener_count = 0;
    idstring tag;
    std::vector<QuietEntry> quiet;
    float in_water = 0.0f;
    Vector3 water_point;
    Vector3 water_normal;
    idstring water_name;
    BodyTemplate tmpl; // the body's own copy: scripts change it
    BodyOwner *owner = nullptr;
    // The last two recorded places of the object, in centimetres. Their difference over last_step
    // gives its velocity when no actor drives it.
    Vector3 position, previous_position;
    GQuat rotation, previous_rotation;
    float last_step = 0.0f;
    bool phantom = false;
    bool pooled = false;
    // The last choice made for each shape name, kept apart from the actor so that it can be
    // replayed on a new one.
    std::vector<std::pair<idstring, bool>> shape_overrides;
    // OWN_BIT is not set at the start, so a new body has no actor until it is enabled with that
    // bit.
    uint32_t enable_bits = OWNER_BIT;
    Matrix4 given_base_transform;
    Matrix4 base_transform;
    ConstraintSide constraint_side; // last: it goes first
};

// A linear search: of two entries with one name the first wins. The pointer is good only as long
// as the shapes vector is not changed.
const BodyShapes::Entry *BodyShapes::find(idstring name) const
{
    for (const Entry &entry : shapes)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

void Body::set_frame(float time, float step)
{
    frame().time = time;
    frame().step = step;
}

float Body::frame_time() { return frame().time; }
float Body::frame_step() { return frame().step; }

void Body::set_world_bounds(const Vector3 &min, const Vector3 &max)
{
    frame().min = min;
    frame().max = max;
}

// Sets the body up without an actor, which update_enabled makes later. Until then
// add_contact_listener can only count, and create_actor acts on that count.
Body::Body(PhysicsScene &scene, BodyShapes shapes, const BodyTemplate &tmpl, Object3D *root, bool phantom)
    : _state(std::make_unique<State>(*this, scene, std::move(shapes), tmpl, root, phantom))
{
    State &s = *_state;
    s.tag = s.tmpl.tag;
    switch (s.tmpl.motion) {
    case BodyTemplate::MOTION_FIXED: s.motion = FIXED; break;
    // In the editor an editable body follows its object like a keyframed one, yet its template
    // kind stays MOTION_EDITABLE, so create_actor still builds a static actor for it.
    case BodyTemplate::MOTION_EDITABLE: s.motion = running_as_editor() ? KEYFRAMED : FIXED; break;
    case BodyTemplate::MOTION_KEYFRAMED: s.motion = KEYFRAMED; break;
    default: s.motion = DYNAMIC; break;
    }
    if (s.root != nullptr) {
        // Both places start equal, so a velocity worked out from them before the first move is
        // zero.
        s.position = s.previous_position = world_of(*s.root).translation();
        s.rotation = s.previous_rotation = rotation_of(world_of(*s.root));
    }
    // The effect and the script tag each hold a listener of their own; set_collision_script_tag
    // later exchanges only the one for the tag.
    if (!blank(s.tmpl.collision_effect))
        add_contact_listener();
    if (!blank(s.tmpl.collision_script_tag))
        add_contact_listener();
    // Kept as its own field because the flags in the template copy can change later, and the
    // pool's counts must be undone by the same rule they were made by.
    s.pooled = (s.tmpl.flags & BodyTemplate::POOLED) != 0;
    if (s.pooled) {
        if (pool() == nullptr)
            pool() = new BodyPool;
        pool()->users++;
    }
}

Body::~Body()
{
    State &s = *_state;
    if (s.pooled) {
        // Only a body with a live actor is still counted in enabled; release_actor and leave_scene
        // have already taken the others out.
        if (s.actor != nullptr)
            pool()->enabled--;
        if (--pool()->users == 0) {
            delete pool();
            pool() = nullptr;
        }
    }
    // The scene is not null when an actor is found here: create_actor needs a scene, and
    // leave_scene clears both actor pointers before it clears the scene.
    for (px::Actor *actor : {s.actor, s.cached_actor}) {
        if (actor == nullptr)
            continue;
        // Cut before the release is queued, so a contact or joint that still names the actor gets
        // null from of() instead of a dead body.
        actor->user_data = nullptr;
        queue().release_actor(s.scene->scene(), *actor);
    }
}

idstring Body::name() const { return _state->tmpl.name; }
idstring Body::tag() const { return _state->tag; }
void Body::set_tag(idstring tag) { _state->tag = tag; }
px::Actor *Body::actor() const { return _state->actor; }
px::Actor *Body::cached_actor() const { return _state->cached_actor; }
int32_t Body::motion() const { return _state->motion; }
uint32_t Body::enable_bits() const { return _state->enable_bits; }
bool Body::enabled() const { return _state->actor != nullptr; }
bool Body::interpolating() const { return _state->interp.active; }
int32_t Body::contact_listener_count() const { return _state->contact_listener_count; }
BodyTemplate &Body::body_template() { return _state->tmpl; }
const BodyTemplate &Body::body_template() const { return _state->tmpl; }
Unit *Body::unit() const { return _state->owner != nullptr ? _state->owner->unit() : nullptr; }
BodyOwner *Body::owner() const { return _state->owner; }
void Body::set_owner(BodyOwner *owner) { _state->owner = owner; }
Object3D *Body::root_object() const { return _state->root; }
const BodyShapes &Body::shapes() const { return _state->shapes; }
float Body::in_water() const { return _state->in_water; }
const Vector3 &Body::water_point() const { return _state->water_point; }
const Vector3 &Body::water_normal() const { return _state->water_normal; }
bool Body::phantom() const { return _state->phantom; }
const Matrix4 &Body::base_transform() const { return _state->base_transform; }
vko::ConstraintBody &Body::constraint_side() { return _state->constraint_side; }

std::string Body::where() const
{
    return std::string(name().c_str()) + " in " + (_state->owner != nullptr ? _state->owner->name().c_str() : "");
}

// An index into the shapes, or -1 when none starts enabled. create_actor raises on -1 if the
// template asks for a sweep.
int32_t Body::first_shape_enabled_at_start() const
{
    for (size_t i = 0; i < _state->shapes.shapes.size(); ++i)
        if (_state->shapes.shapes[i].enabled_at_start)
            return int32_t(i);
    return -1;
}

// Pooled and hardware bodies, and editable ones in the editor, have their actor released for good.
// The last case matters to keyframed_move, which places such a body by calling release_actor and
// create_actor and needs a newly built actor from them.
bool Body::caching_allowed() const
{
    const State &s = *_state;
    return tweak("disable_with_groups", 1.0f) != 0.0f && !s.pooled &&
           (s.tmpl.flags & BodyTemplate::HARDWARE) == 0 &&
           !(s.tmpl.motion == BodyTemplate::MOTION_EDITABLE && running_as_editor());
}

// NO_COLLISION without COLLIDES_WITH_CLOTH comes before MINOR_BODY and gives 5; otherwise a minor
// body gets 1 and the rest 0. While an actor is parked in the cache, apply_collision_state puts
// its shapes in group 4 instead.
uint16_t Body::shape_group() const
{
    const uint32_t f = _state->tmpl.flags;
    if ((f & BodyTemplate::NO_COLLISION) != 0 && (f & BodyTemplate::COLLIDES_WITH_CLOTH) == 0)
        return 5;
    return (f & BodyTemplate::MINOR_BODY) != 0 ? 1 : 0;
}

// Changes the given bits, then makes or drops the actor to suit: it is wanted only while both
// OWN_BIT and OWNER_BIT are set. With the owner's bit on, setting OWN_BIT makes it, and clearing
// either takes it away. A call that changes nothing still refreshes the owner. Returns what
// refresh_model_active() reports, or false without an owner.
bool Body::update_enabled(uint32_t bits, bool on, bool restore_velocity)
{
    State &s = *_state;
    s.enable_bits = on ? s.enable_bits | bits : s.enable_bits & ~bits;
    const bool want = (s.enable_bits & (OWN_BIT | OWNER_BIT)) == (OWN_BIT | OWNER_BIT);
    if (want && s.actor == nullptr) {
        // A step near 0 rules this out, as carry_object_motion would divide by almost nothing.
        const bool carry = restore_velocity && s.motion == DYNAMIC && s.root != nullptr && s.last_step > 0.00001f;
        create_actor();
        if (s.actor != nullptr && carry)
            carry_object_motion();
    } else if (!want && s.actor != nullptr) {
        if (s.root != nullptr) { // remember where the object was, for the velocity on re-enabling
            // Both places are set alike, so re-enabling gives no velocity unless
            // dynamic_write_back has recorded moves of the object in between.
            s.previous_position = s.position = world_of(*s.root).translation();
            s.previous_rotation = s.rotation = rotation_of(world_of(*s.root));
        }
        release_actor();
    } else {
        return s.owner != nullptr && s.owner->refresh_model_active();
    }
    if (s.owner != nullptr)
        s.owner->mark_model_constraints_dirty(); // an actor came or went: joints follow
    return s.owner != nullptr && s.owner->refresh_model_active();
}

// How the object moved while the body was off becomes the actor's motion.
void Body::carry_object_motion()
{
    State &s = *_state;
    // A move from 100 to 110 in a step of 0.1 is 100 a second, and 1 after CM.
    queue().set_linear_velocity(*s.actor, to_px((s.position - s.previous_position) * (1.0f / s.last_step), CM));
    const GQuat turn = s.rotation * s.previous_rotation.conjugate();
    // A w near 1 or -1 means hardly any turn, with an axis that is mostly noise, so the angular
    // velocity is left alone. The length test keeps a zero quaternion out of the division.
    if (turn.length_squared() > 0.0f && std::fabs(turn.w) / turn.length() < 0.9999f) {
        Vector3 axis;
        float angle = 0.0f;
        turn.to_axis_angle(axis, angle);
        queue().set_angular_velocity(*s.actor, to_px(axis * (angle / s.last_step)));
    }
    // Done last, because the velocities above need the place recorded before.
    s.position = world_of(*s.root).translation();
    s.rotation = rotation_of(world_of(*s.root));
}

// Takes back a cached actor if there is one; otherwise fills the descriptions, checks them and
// makes an actor whose shapes then get their group, material, mask and name. It returns without an
// actor when there is no scene, for a dynamic body with a mesh shape or no mass, and for a static
// one without shapes, so callers must test s.actor afterwards. Invalid descriptions raise.
void Body::create_actor()
{
    State &s = *_state;
    if (s.actor != nullptr || s.scene == nullptr) // between levels a body has no scene to stand in
        return;
    if (s.cached_actor != nullptr) {
        // The rest of the method is skipped for a cached actor. Its shape overrides need no
        // replay, since set_shape_enabled_on_actor also works on an actor in the cache.
        s.actor = s.cached_actor;
        s.cached_actor = nullptr;
        apply_collision_state(true);
        detach_root_object();
        if (s.pooled)
            pool_register(*this);
        return;
    }
    px::ActorDesc desc;
    desc.global_pose = s.root != nullptr ? pose_of(world_of(*s.root)) : px::Pose{};
    desc.name = s.tmpl.name.c_str();
    px::BodyDesc body;
    // False for a fixed body and for an editable one. Then desc.body stays unset, and an actor
    // without a body description is static.
    const bool moving = s.motion != FIXED && s.tmpl.motion != BodyTemplate::MOTION_EDITABLE;
    if (moving) {
        body.solver_iteration_count = uint32_t(std::clamp(s.tmpl.solver_iteration_count, 1, 255)); // the layer's range
        body.linear_damping = s.tmpl.lin_damping;
        body.angular_damping = s.tmpl.ang_damping;
        body.max_angular_velocity = s.tmpl.max_angular_velocity;
        // One sleep rule is filled in: the energy threshold if the template gives one, else the
        // two velocity limits.
        if (s.tmpl.sleep_energy_given) {
            body.sleep_energy_threshold = s.tmpl.sleep_energy;
        } else {
            body.sleep_linear_velocity = s.tmpl.sleep_linear_velocity;
            body.sleep_angular_velocity = s.tmpl.sleep_angular_velocity;
        }
        if ((s.tmpl.flags & BodyTemplate::ACTIVATE_ON_SPAWN) == 0)
            body.wake_up_counter = 0.0f; // made asleep: it rests until something wakes it
        if (s.motion == KEYFRAMED)
            body.flags |= px::BODY_KINEMATIC;
        desc.body = &body;
    }
    const uint32_t f = s.tmpl.flags;
    // Without collisions a body that queries or movers must still find keeps its contacts, without a response.
    if ((f & BodyTemplate::NO_COLLISION) != 0 && (f & BodyTemplate::COLLIDES_WITH_CLOTH) == 0)
        desc.flags |= (f & (BodyTemplate::FINDABLE | BodyTemplate::COLLIDES_WITH_MOVER)) != 0
                          ? px::ACTOR_DISABLE_RESPONSE
                          : px::ACTOR_DISABLE_COLLISION;
    px::MaterialDesc material;
    material.static_friction = material.dynamic_friction = s.tmpl.friction;
    material.restitution = s.tmpl.restitution;
    material.static_friction_v = material.dynamic_friction_v = 0.0f;
    // The second friction counts only if it differs from the first. Its direction is brought to
    // length 1: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8). One shorter than 0.0001 is
    // replaced by an empty vector, which avoids dividing by almost 0.
    if (s.tmpl.anisotropic_friction != s.tmpl.friction) {
        material.static_friction_v = material.dynamic_friction_v = s.tmpl.anisotropic_friction;
        material.flags |= px::MATERIAL_ANISOTROPIC;
        const Vector3 &d = s.tmpl.friction_direction;
        const float length = d.length();
        material.dir_of_anisotropy = length < 0.0001f ? px::Vec3{} : to_px(d, 1.0f / length);
    }
    const uint16_t material_index = s.scene->material_index(material);
    const px::GroupsMask mask = update_collision_filter();
    // Starts false for a body without shapes, so only a body that has shapes, all of them meshes,
    // takes the given mass further down.
    bool all_meshes = !s.shapes.shapes.empty();
    for (const BodyShapes::Entry &entry : s.shapes.shapes) {
        const bool mesh = entry.desc->type() == px::SHAPE_MESH;
        if (mesh && s.motion == DYNAMIC)
            return; // a moving triangle mesh is not simulated
        all_meshes = all_meshes && mesh;
        desc.shapes.push_back(entry.desc);
    }
    if (moving) {
        if (all_meshes) {
            // Only a keyframed body gets here, since a dynamic one with a mesh has returned above.
            // It is kinematic and follows poses, so this mass does not decide how it moves.
            body.mass = 1.0f;
            body.mass_space_inertia = {1.0f, 1.0f, 1.0f};
        } else {
            desc.density = 1.0f; // the shapes' own densities and masses weigh the actor
        }
        if (!body.is_valid())
            raise_assertion(SOURCE, LINE_BODY_DESC, "body.isValid()", where());
    }
    const int32_t sweep_shape = s.tmpl.sweep ? first_shape_enabled_at_start() : -1;
    if (s.tmpl.sweep && sweep_shape < 0)
        raise_assertion(SOURCE, LINE_SWEEP_SHAPE, "sweep_shape < n", "No shapes to sweep");
    if (!moving && desc.shapes.empty())
        return;
    desc.user_data = this;
    if (!desc.is_valid())
        raise_assertion(SOURCE, LINE_ACTOR_DESC, "_actor_desc.isValid()", where());
    if (s.motion == DYNAMIC && s.shapes.total_mass == 0.0f) // nothing to simulate: it stays without an actor
        return;
    if (s.scene->simulating()) // actors are made between a fetch and the next simulate only
        s.scene->fetch_results();
    s.actor = s.scene->scene().create_actor(desc);
    if (s.actor == nullptr)
        raise_assertion(SOURCE, LINE_CREATE, "_actor", "Cannot create body " + where());
    // The tweak is cut to a whole number before it is scaled: 150.0 gives a threshold of 1.5.
    if (sweep_shape >= 0 && moving)
        s.actor->set_ccd_motion_threshold(float(int32_t(tweak("sweep_velocity", 150.0f))) * CM);
    for (uint32_t i = 0; i < s.actor->shape_count(); ++i) { // the shared descriptions stay untouched
        px::Shape &shape = *s.actor->shape(i);
        shape.set_group(shape_group());
        shape.set_material_index(material_index);
        shape.set_groups_mask(mask);
        // Relies on shape i of the actor standing for entry i, so it must come before
        // release_disabled_shapes and the overrides change the actor's shapes.
        shape.set_name(s.shapes.shapes[i].name.c_str());
    }
    detach_root_object();
    ignore_pairs_of_unit();
    // Listeners may have been added while there was no actor, as in the constructor, so the group
    // is caught up with here.
    if (s.contact_listener_count > 0)
        s.actor->set_group(1);
    if (s.pooled)
        pool_register(*this);
    vko::ShapeBuilder::release_disabled_shapes(*s.actor, s.shapes);
    replay_shape_overrides(); // after the template's start flags: what scripts changed since wins
}

void Body::release_actor()
{
    State &s = *_state;
    if (s.actor == nullptr)
        return;
    if (caching_allowed()) {
        // create_actor empties the cache when it takes the actor back into use, so a filled cache
        // here would mean two actors for one body.
        if (s.cached_actor != nullptr)
            raise_assertion(SOURCE, LINE_SECOND_CACHE, "_fixed_actor_cache == 0", "");
        // Must run while s.actor is still set, because apply_collision_state works on that pointer
        // and returns at once when it is null.
        apply_collision_state(false);
        s.cached_actor = s.actor;
    } else {
        s.actor->user_data = nullptr;
        queue().release_actor(s.scene->scene(), *s.actor);
    }
    s.actor = nullptr;
    reattach_root_object();
    if (s.pooled)
        pool()->enabled--;
}

// Gives up both the live and the cached actor but leaves the enable bits alone, so enter_scene can
// bring the body back as it was switched. A second call does nothing. The scene pointer is cleared
// last, since the releases need it.
void Body::leave_scene()
{
    State &s = *_state;
    if (s.scene == nullptr)
        return;
    if (s.actor != nullptr) {
        reattach_root_object();
        if (s.pooled)
            pool()->enabled--;
    }
    for (px::Actor *actor : {s.actor, s.cached_actor}) {
        if (actor == nullptr)
            continue;
        actor->user_data = nullptr;
        queue().release_actor(s.scene->scene(), *actor); // runs before the scene goes: it fetches first
    }
    s.actor = s.cached_actor = nullptr;
    s.scene = nullptr;
}

// The body must have left its former scene first: an actor still held would later be released
// through the new scene.
void Body::enter_scene(PhysicsScene &scene)
{
    _state->scene = &scene;
    update_enabled(0, true, false); // the switches as they stand decide
}

// Needs a live actor, which the callers check. Both flags are cleared before one is raised, so a
// body that goes from no collision to no response, or back, does not keep the flag of its earlier
// state.
void Body::queue_actor_flags(bool on)
{
    State &s = *_state;
    const uint32_t f = s.tmpl.flags;
    if (!on) {
        queue().raise_actor_flag(*s.actor, px::ACTOR_DISABLE_COLLISION);
        return;
    }
    queue().clear_actor_flag(*s.actor, px::ACTOR_DISABLE_COLLISION);
    queue().clear_actor_flag(*s.actor, px::ACTOR_DISABLE_RESPONSE);
    if ((f & BodyTemplate::NO_COLLISION) != 0 && (f & BodyTemplate::COLLIDES_WITH_CLOTH) == 0)
        queue().raise_actor_flag(*s.actor, (f & (BodyTemplate::FINDABLE | BodyTemplate::COLLIDES_WITH_MOVER)) != 0
                                              ? px::ACTOR_DISABLE_RESPONSE
                                              : px::ACTOR_DISABLE_COLLISION);
}

// Switches a whole actor when it enters or leaves the cache. Off also makes a dynamic body's actor
// kinematic, so gravity cannot move it while parked. On undoes this only if the body is dynamic at
// that time, so one that became KEYFRAMED while parked stays kinematic.
void Body::apply_collision_state(bool on)
{
    State &s = *_state;
    if (s.actor == nullptr)
        return;
    const px::GroupsMask mask = on ? update_collision_filter() : px::GroupsMask{8, 0, 0, 0};
    const uint16_t group = on ? shape_group() : 4;
    if (s.motion == DYNAMIC) {
        if (on)
            queue().clear_body_flag(*s.actor, px::BODY_KINEMATIC);
        else
            queue().raise_body_flag(*s.actor, px::BODY_KINEMATIC);
    }
    queue_actor_flags(on);
    for (uint32_t i = 0; i < s.actor->shape_count(); ++i) {
        queue().set_group(*s.actor->shape(i), group);
        queue().set_groups_mask(*s.actor->shape(i), mask);
    }
    // The object may have moved while the actor was parked, so the actor is placed at it again. A
    // fixed one stays where it was made.
    if (s.motion != FIXED && s.root != nullptr)
        queue().set_global_pose(*s.actor, pose_of(world_of(*s.root)));
}

void Body::set_motion(int32_t kind)
{
    State &s = *_state;
    if (s.motion == FIXED) // its actor is static: it never starts moving
        return;
    if (kind == FIXED)
        kind = KEYFRAMED; // a moving actor cannot become static; kinematic holds it as still
    if (kind == s.motion)
        return;
    // Set before the branches, because detach_root_object acts only when the motion is already
    // DYNAMIC. Without an actor the new kind is just stored, and create_actor goes by it later.
    s.motion = kind;
    if (s.actor == nullptr)
        return;
    if (kind == KEYFRAMED) {
        queue().raise_body_flag(*s.actor, px::BODY_KINEMATIC);
        reattach_root_object();
    } else {
        // The root is cut loose, then the actor is freed from kinematic, placed at the object and
        // woken. Without the pose it could start from an older place, and without the wake-up it
        // could hang still.
        detach_root_object();
        queue().clear_body_flag(*s.actor, px::BODY_KINEMATIC);
        if (s.root != nullptr)
            queue().set_global_pose(*s.actor, pose_of(world_of(*s.root)));
        queue().wake_up(*s.actor, WAKE_COUNTER);
    }
    if (s.owner != nullptr)
        s.owner->mark_model_constraints_dirty();
    mark_model_changed();
}

void Body::mark_model_changed()
{
    if (_state->owner != nullptr)
        _state->owner->mark_model_changed();
}

void Body::detach_root_object()
{
    State &s = *_state;
    if (s.motion != DYNAMIC || s.actor == nullptr || s.root == nullptr || s.root->parent() == nullptr)
        return;
    s.detached_parent.assign(s.root->parent()); // physics places it in the world now: no parent may carry it
    // Read before unlink(), while the parent's transform still counts. An object without a parent
    // has its world transform as its local one, so setting it there keeps the object in place.
    const Matrix4 world = world_of(*s.root);
    s.root->unlink();
    s.root->set_local_matrix(world);
}

// Links the root again only if the old parent is alive and the root has no parent now, so a link
// made meanwhile is kept. The world matrix is read before and set after, or the object would jump
// by the parent's transform. The remembered parent is forgotten either way.
void Body::reattach_root_object()
{
    State &s = *_state;
    Object3D *parent = s.detached_parent.get();
    if (parent != nullptr && s.root != nullptr && s.root->parent() == nullptr) {
        const Matrix4 world = world_of(*s.root);
        s.root->link(parent);
        s.root->set_world_matrix(world);
        mark_model_changed();
    }
    s.detached_parent.reset();
}

// One side taking the other is enough. With a in group 2 and a mask of 1 << 3, and b in group 3
// without a mask, a takes b and they collide. Group numbers wrap at 32, so group 35 tests bit 3.
bool Body::templates_collide(const BodyTemplate &a, const BodyTemplate &b)
{
    if (a.collision_group == -1 || b.collision_group == -1) // in no group: no rule keeps it apart
        return true;
    const bool a_sets = a.collides_with_given, b_sets = b.collides_with_given;
    const bool a_takes_b = a_sets && (a.collides_with & (1u << (b.collision_group & 31))) != 0;
    const bool b_takes_a = b_sets && (b.collides_with & (1u << (a.collision_group & 31))) != 0;
    if (!a_sets && !b_sets)
        return a.collision_group != b.collision_group; // by default a group does not collide with itself
    return a_takes_b || b_takes_a;
}

// Needs a live actor. Partners in the cache are included, because an actor that comes back from
// there does not run this method again. A partner made later sets the flag from its own side.
void Body::ignore_pairs_of_unit()
{
    State &s = *_state;
    const auto *bodies = s.owner != nullptr ? s.owner->model_bodies() : nullptr;
    if (s.tmpl.collision_group == -1 || bodies == nullptr)
        return;
    for (const auto &other : *bodies) {
        px::Actor *theirs = other->actor() != nullptr ? other->actor() : other->cached_actor();
        // Two static actors never meet anyway.
        if (other.get() == this || theirs == nullptr || (s.motion == FIXED && other->motion() == FIXED))
            continue;
        // No flag is set when the templates collide, when just one of the two is a hardware body,
        // or when either actor has no shapes.
        if (templates_collide(s.tmpl, other->body_template()) ||
            (s.tmpl.flags & BodyTemplate::HARDWARE) != (other->body_template().flags & BodyTemplate::HARDWARE) ||
            s.actor->shape_count() == 0 || theirs->shape_count() == 0)
            continue;
        s.scene->scene().set_actor_pair_flags(*s.actor, *theirs, px::CONTACT_IGNORE_PAIR);
    }
}

// Works on the actors that exist now and stores nothing, so the call has to be repeated once
// either side has a new actor. The test against s.actor keeps a body from being paired with itself
// when its own unit is given.
void Body::set_disable_collision_with_unit(BodyOwner &other)
{
    State &s = *_state;
    const auto *bodies = other.model_bodies();
    if (s.actor == nullptr || bodies == nullptr)
        return;
    for (const auto &body : *bodies)
        if (body->actor() != nullptr && body->actor() != s.actor)
            s.scene->scene().set_actor_pair_flags(*s.actor, *body->actor(), px::CONTACT_IGNORE_PAIR);
}

void Body::replay_shape_overrides()
{
    for (const auto &[shape_name, on] : _state->shape_overrides)
        set_shape_enabled_on_actor(shape_name, on);
}

// Stores the choice under the shape's name, in place of an earlier one, and applies it at once.
// Without an actor it is only stored, and create_actor applies it through replay_shape_overrides.
void Body::set_shape_enabled(idstring shape_name, bool enabled)
{
    State &s = *_state;
    auto found = std::find_if(s.shape_overrides.begin(), s.shape_overrides.end(),
                              [&](const auto &entry) { return entry.first == shape_name; });
    if (found != s.shape_overrides.end())
        found->second = enabled;
    else
        s.shape_overrides.emplace_back(shape_name, enabled);
    set_shape_enabled_on_actor(shape_name, enabled);
}

// Falls back to the cached actor, so a parked one comes back with its shapes as they were last
// switched.
void Body::set_shape_enabled_on_actor(idstring shape_name, bool enabled)
{
    State &s = *_state;
    px::Actor *actor = s.actor != nullptr ? s.actor : s.cached_actor;
    if (actor == nullptr)
        return;
    if (enabled)
        vko::ShapeBuilder::enable_shape(*actor, s.shapes, shape_name);
    else
        vko::ShapeBuilder::release_shape(*actor, shape_name);
}

// ---- synchronisation

void Body::add_dependencies(std::vector<Animatable *> &list)
{
    State &s = *_state;
    // The order of updates turns with the motion: a dynamic body comes before its root, which
    // add_dependents lists, while another body comes after its root, whose pose it reads.
    if (s.motion == DYNAMIC)
        list.push_back(PhysicsDummyAnimatable::instance()); // physics results come first
    else if (s.root != nullptr)
        list.push_back(s.root);
}

void Body::add_dependents(std::vector<Animatable *> &list)
{
    State &s = *_state;
    if (s.motion == DYNAMIC && s.root != nullptr)
        list.push_back(s.root);
}

// Takes one path per update. A keyframed body with an actor does not look at easing at all, and
// easing goes before the plain write-back, which it calls itself when it ends.
void Body::update_animation()
{
    State &s = *_state;
    if (s.motion == KEYFRAMED && s.actor != nullptr)
        keyframed_move();
    else if (s.interp.active)
        interpolation_step();
    else if (s.motion == DYNAMIC)
        dynamic_write_back();
}

// Sends the object's pose to the actor once the object has moved far enough. The version test
// comes first, so an object that has not changed costs no comparison of poses.
void Body::keyframed_move()
{
    State &s = *_state;
    if (s.root == nullptr || version_of(*s.root) == s.seen_version)
        return;
    const Vector3 position = world_of(*s.root).translation();
    const GQuat rotation = rotation_of(world_of(*s.root));
    // A turn moving the body's rim by about half a centimetre; bodies under 50 cm count as 50.
    const float tolerance = 0.5f / std::max(s.shapes.bounding_radius * 100.0f, 50.0f);
    // A small move is marked as seen, but s.position stays at the last pose sent, so slow creeping
    // adds up: with steps of 0.2, nothing is sent at 0.2 and 0.4, and the pose goes out at 0.6.
    // IGNORE_UNIT_PHYSICS switches this allowance off.
    if (vectors_within(position, s.position, 0.5f) && quats_within(rotation, s.rotation, tolerance) &&
        (s.tmpl.flags & BodyTemplate::IGNORE_UNIT_PHYSICS) == 0) {
        s.seen_version = version_of(*s.root);
        return;
    }
    if (s.tmpl.motion == BodyTemplate::MOTION_EDITABLE) { // a static actor in the layer: moved by making it again
        release_actor();
        create_actor();
        if (s.owner != nullptr) // its joints were built on the old actor and place
            s.owner->recreate_body_constraints(*this);
    } else {
        // Moved and not set: a kinematic actor that is moved has a velocity during the step and
        // pushes what it meets, while one that is set just appears at the new place.
        queue().move_global_pose(*s.actor, pose_of(world_of(*s.root)));
    }
    s.seen_version = version_of(*s.root);
    // The two places and the step must be recorded together, as animated_velocity divides the
    // difference of the places by last_step.
    s.previous_position = s.position;
    s.previous_rotation = s.rotation;
    s.position = position;
    s.rotation = rotation;
    s.last_step = frame().step;
}

// Needs both an actor and a root. The version is stored after the write, so the body does not take
// its own change for a move made by others.
void Body::set_object_from_actor()
{
    State &s = *_state;
    const px::Pose pose = s.actor->global_pose();
    s.root->set_world_matrix(matrix_of(pose.M, from_px(pose.t, 100.0f)));
    s.seen_version = version_of(*s.root);
}

// Copies the actor's pose to the object, then holds the speed to its limit and adds wind. Without
// an actor the object leads: its moves are recorded, so that animated_velocity can report them and
// an actor made later can carry them on.
void Body::dynamic_write_back()
{
    State &s = *_state;
    if (s.actor == nullptr) {
        if (s.root != nullptr) {
            s.previous_position = s.position;
            s.previous_rotation = s.rotation;
            s.position = world_of(*s.root).translation();
            s.rotation = rotation_of(world_of(*s.root));
        }
        s.last_step = frame().step; // with the two positions, the motion an actor made now would carry
        return;
    }
    if (s.actor->is_sleeping() || s.root == nullptr) // asleep, it has not moved since the last write
        return;
    const px::Pose pose = s.actor->global_pose();
    const Vector3 position = from_px(pose.t, 100.0f);
    // Tested before the write, so the object keeps its last pose inside the box. update_enabled
    // leaves s.actor null, so nothing below may run afterwards.
    if (!inside_world(position)) {
        WRN << "[Network] Body " << name().c_str() << " in " << (s.owner != nullptr ? s.owner->name().c_str() : "")
            << " " << (s.owner != nullptr ? s.owner->editor_id() : 0) << " at " << position
            << " outside world's bounding box " << frame().min << " --- " << frame().max << " "
            << " -- disabling it" << std::endl;
        update_enabled(OWN_BIT, false, true);
        mark_model_changed();
        return;
    }
    s.root->set_world_matrix(matrix_of(pose.M, position));
    s.seen_version = version_of(*s.root);
    const Vector3 v = from_px(s.actor->linear_velocity(), 100.0f);
    const float limit = s.tmpl.max_velocity;
    // At a speed of 2000 with a limit of 1000 the factor is 1000 / 2000 = 0.5, which halves the
    // speed and keeps the direction. A limit of 0 means none.
    if (limit > 0.0f && dot(v, v) > limit * limit) // squared: the root only for a body over its limit
        queue().set_linear_velocity(*s.actor, to_px(v, limit / std::sqrt(dot(v, v)) * CM));
    Wind &wind = *Wind::instance();
    if (!wind.enabled())
        return;
    const Vector3 w = wind.wind_at(position);
    const Vector3 force = wind_force(w, v, s.tmpl.wind_coefficient, s.shapes.total_area);
    if (force.x == 0.0f && force.y == 0.0f && force.z == 0.0f)
        return;
    // The last argument is the wake switch. It is off, so wind alone does not keep a body awake
    // that is coming to rest.
    queue().add_force(*s.actor, to_px(force), px::FORCE, false);
}

// Drag that grows with the square of the relative speed. Wind of 100 on a body at rest gives r =
// 1, and with a coefficient of 1 the first product is 0.3. An area of 6 multiplies that by 6 *
// 10000 * 1.6666667e-5 = 1, so the force is 0.3. Twice the wind gives 1.2.
Vector3 Body::wind_force(const Vector3 &wind, const Vector3 &velocity, float coefficient, float area)
{
    const Vector3 r = (wind - velocity) * CM;
    const float squared = dot(r, r);
    if (squared == 0.0f || dot(r, wind) < 0.0f)
        return {}; // still air around the body, or it outruns the wind
    const Vector3 force = r * (0.3f * std::sqrt(squared) * coefficient);
    return force * (area * 10000.0f * 1.6666667e-5f);
}

// Starts easing the object towards wherever the actor is, with no new state for the actor. Both 0
// and 1 end at the next update, and values outside the range raise a script error before anything
// changes.
void Body::interpolate(int32_t steps)
{
    if (steps < 0 || steps > 10000)
        throw LuaError("Body:interpolate takes 0 to 10000 steps");
    _state->interp.active = true;
    _state->interp.steps = steps;
}

// Needs an actor. Clearing pending matters: if the state were sent again on later steps, the actor
// would be pulled back to it while the simulation moves on.
void Body::give_pending_state()
{
    State &s = *_state;
    if (!s.interp.pending)
        return;
    queue_state(*s.actor, s.interp.position, s.interp.rotation, s.interp.velocity, s.interp.angular_velocity);
    s.interp.pending = false;
}

// Moves the object 1 / steps of the way to the actor's present pose, so steps must be at least 1.
// Called with 4, 3, 2 and 1 for an actor at rest 100 away, it leaves 75, 50, 25 and 0: equal
// parts. A moving actor's pose is read anew each time.
void Body::ease_object(int32_t steps)
{
    State &s = *_state;
    const px::Pose pose = s.actor->global_pose();
    const Vector3 target = from_px(pose.t, 100.0f);
    const GQuat target_rotation = rotation_of(matrix_of(pose.M, target));
    const float share = 1.0f / float(steps);
    const Vector3 position = world_of(*s.root).translation() * (1.0f - share) + target * share;
    GQuat rotation;
    rotation.slerp(rotation_of(world_of(*s.root)), target_rotation, share);
    Matrix4 m;
    rotation.to_matrix(m);
    m.set_translation(position);
    s.root->set_world_matrix(m);
    s.seen_version = version_of(*s.root);
}

// A network state starts with 5 steps. Four updates call ease_object with 4, 3, 2 and 1, and the
// fifth finds 1 left, ends the easing and returns to the plain write-back, which also brings back
// the speed limit and the wind.
void Body::interpolation_step()
{
    State &s = *_state;
    if (frame().step == 0.0f) { // paused: no steps to ease over, the object shows the actor
        s.interp.active = false;
        dynamic_write_back();
        return;
    }
    if (s.actor == nullptr || s.root == nullptr) {
        s.interp.active = false;
        return;
    }
    give_pending_state();
    if (s.interp.steps > 1) {
        ease_object(--s.interp.steps); // the last of them lands on the actor
        return;
    }
    s.interp.active = false;
    dynamic_write_back();
}

// Makes the same choice between keyframed, eased and dynamic as an update, but leaves out the
// allowance for small moves, the world box, the speed limit and the wind. A keyframed pose is sent
// even if the object's version has not changed.
void Body::sync_to_owner()
{
    State &s = *_state;
    if (s.motion == KEYFRAMED && s.root != nullptr && s.actor != nullptr) {
        if (s.tmpl.motion == BodyTemplate::MOTION_EDITABLE) // static in the layer: placed, not moved
            queue().set_global_pose(*s.actor, pose_of(world_of(*s.root)));
        else
            queue().move_global_pose(*s.actor, pose_of(world_of(*s.root)));
        // Marked as seen so that the next keyframed_move does not send the same pose again.
        s.seen_version = version_of(*s.root);
        s.position = world_of(*s.root).translation();
        s.rotation = rotation_of(world_of(*s.root));
    } else if (s.interp.active && s.actor != nullptr && s.root != nullptr) {
        give_pending_state();
        if (s.interp.steps > 1) {
            ease_object(--s.interp.steps);
        } else {
            s.interp.active = false;
            set_object_from_actor();
        }
    } else if (s.motion == DYNAMIC && s.actor != nullptr && s.root != nullptr) {
        set_object_from_actor();
    }
}

// Sends the state to the actor and, for a dynamic body, moves the object as well, so code that
// reads the object before the next update already finds it at the new place.
void Body::teleport_to_state(const Vector3 &position, const GQuat &rotation, const Vector3 &velocity,
                             const Vector3 &angular_velocity)
{
    State &s = *_state;
    if (s.actor != nullptr)
        queue_state(*s.actor, position, rotation, velocity, angular_velocity);
    if (s.motion == DYNAMIC && s.root != nullptr) {
        Matrix4 m;
        rotation.to_matrix(m);
        m.set_translation(position);
        s.root->set_world_matrix(m);
    }
    s.interp.steps = 0; // the next update writes the new pose back at once, without easing
    s.interp.active = true;
}

// Takes a received state to be eased in. It returns false only for a state that is dropped,
// because it is not finite or lies outside the world. One that is close to the actor's present
// state returns true and changes nothing.
bool Body::set_network_state(const Vector3 &position, const GQuat &rotation, const Vector3 &velocity,
                             const Vector3 &angular_velocity, float time, uint16_t sequence)
{
    State &s = *_state;
    // Velocities and rotation need this test of their own, since the world box looks at the
    // position alone and would let a NaN in them through to the actor.
    const bool sane = finite(position) && finite(velocity) && finite(angular_velocity) && std::isfinite(rotation.x) &&
                      std::isfinite(rotation.y) && std::isfinite(rotation.z) && std::isfinite(rotation.w);
    if (!sane || !inside_world(position)) {
        WRN << "[Network] Dropped a body state for " << name().c_str() << " outside the world" << std::endl;
        return false;
    }
    if (s.actor != nullptr) {
        const px::Pose pose = s.actor->global_pose();
        const Vector3 at = from_px(pose.t, 100.0f);
        const GQuat turned = rotation_of(matrix_of(pose.M, at));
        // All four must be close: 2 in position, 0.01125 in each quaternion component, 20 in
        // velocity and 0.2 in angular velocity. A body in the right place but 50 too fast is still
        // corrected.
        if (vectors_within(position, at, 2.0f) && received_rotation_within(rotation, turned, 0.01125f) &&
            vectors_within(velocity, from_px(s.actor->linear_velocity(), 100.0f), 20.0f) &&
            vectors_within(angular_velocity, from_px(s.actor->angular_velocity()), 0.2f))
            return true; // close enough: no correction
    }
    s.interp.position = position;
    s.interp.rotation = rotation;
    s.interp.velocity = velocity;
    s.interp.angular_velocity = angular_velocity;
    s.interp.time = time;
    s.interp.sequence = sequence;
    s.interp.pending = true;
    s.interp.active = true;
    s.interp.steps = 5; // eased into over five updates instead of jumped to
    return true;
}

// ---- filtering and events

px::GroupsMask Body::update_collision_filter() const
{
    // w0 and w1 hold the groups the body is in, w2 and w3 those it collides with, 32 groups to a
    // word. The mask is only worked out here; callers put it on the shapes.
    const State &s = *_state;
    px::GroupsMask mask;
    const uint32_t f = s.tmpl.flags;
    const int32_t slot = s.owner != nullptr ? s.owner->slot() : 0;
    PhysicsSettings *settings = PhysicsSettings::instance();
    if (s.tmpl.ray_response != BodyTemplate::RAY_IGNORE && settings != nullptr) // the catch-all when not covered
        settings->cover_mask_groups(s.tmpl.ray_types, SlotMask(slot), mask, false);
    if ((f & BodyTemplate::COLLIDES_WITH_CLOTH) != 0)
        mask.w2 |= 0x80;
    if ((f & BodyTemplate::COLLIDES_WITH_MOVER) != 0)
        mask.w2 |= 0x2;
    if ((f & BodyTemplate::PUSHED_BY_MOVER) != 0)
        mask.w2 |= 0x4;
    const bool no_collision = (f & BodyTemplate::NO_COLLISION) != 0;
    if ((f & BodyTemplate::COLLIDES_WITH_WHEELS) != 0 && !no_collision)
        mask.w2 |= 0x10;
    // A body without collisions keeps the bits set so far, for rays, cloth and movers, and joins
    // no collision class.
    if (no_collision)
        return mask;
    if (s.motion == DYNAMIC && (f & BodyTemplate::IGNORE_STATIC) != 0) {
        mask.w2 |= 0x20;
        mask.w0 |= 0x40;
    } else {
        // A class named in the template is looked up by name, otherwise by the owner's slot.
        // Without a match the body still gets bit 0 in w0 and w2 below.
        const CollisionClass *found = nullptr;
        if (settings != nullptr)
            for (const CollisionClass &c : settings->collision_classes()) // the last match wins
                if (blank(s.tmpl.collision_class) ? c.member_slots.test(slot) : c.name == s.tmpl.collision_class)
                    found = &c;
        // Mask group 5 sets bit 5 of w0, and 35 sets bit 35 & 31 = 3 of w1. The collide_with
        // groups fill w2 and w3 in the same way.
        if (found != nullptr) {
            (found->mask_group < 32 ? mask.w0 : mask.w1) |= 1u << (found->mask_group & 31);
            for (int group : found->collide_with)
                (group < 32 ? mask.w2 : mask.w3) |= 1u << (group & 31);
        }
        mask.w0 |= 1;
        mask.w2 |= 1;
    }
    if (s.motion == DYNAMIC)
        mask.w0 |= 0x20;
    return mask;
}

// For use after a change to something the mask is built from, such as the flags. Without a live
// actor there is nothing to do, because create_actor works the mask out anew for new and cached
// actors alike.
void Body::apply_groups_mask()
{
    State &s = *_state;
    if (s.actor == nullptr)
        return;
    const px::GroupsMask mask = update_collision_filter();
    for (uint32_t i = 0; i < s.actor->shape_count(); ++i)
        queue().set_groups_mask(*s.actor->shape(i), mask);
}

// The flag is changed first, because the mask, the shape group and the actor flags are all worked
// out from it. It stays in the body's template copy, so an actor made later goes by it too.
void Body::set_collisions_enabled(bool on)
{
    State &s = *_state;
    s.tmpl.flags = on ? s.tmpl.flags & ~BodyTemplate::NO_COLLISION : s.tmpl.flags | BodyTemplate::NO_COLLISION;
    if (s.actor == nullptr)
        return;
    const px::GroupsMask mask = update_collision_filter();
    queue_actor_flags(true);
    for (uint32_t i = 0; i < s.actor->shape_count(); ++i) {
        queue().set_group(*s.actor->shape(i), shape_group());
        queue().set_groups_mask(*s.actor->shape(i), mask);
    }
}

void Body::add_contact_listener()
{
    State &s = *_state;
    if (++s.contact_listener_count == 1 && s.actor != nullptr)
        s.actor->set_group(1); // the scene reports touches of group 1 with groups 0 and 1 only
}

// Each call must match an earlier add_contact_listener; one too many raises before the count can
// go below 0. The actor leaves group 1 only with the last listener.
void Body::remove_contact_listener()
{
    State &s = *_state;
    if (s.contact_listener_count <= 0)
        raise_assertion(SOURCE, LINE_RELEASE_LISTENER, "_contact_listener_count > 0", "");
    if (--s.contact_listener_count == 0 && s.actor != nullptr)
        s.actor->set_group(0);
}

void Body::set_collision_script_tag(idstring tag)
{
    if (!blank(tag)) // added before the old one goes: the count stays above 0 and the actor keeps its group
        add_contact_listener();
    if (!blank(_state->tmpl.collision_script_tag))
        remove_contact_listener();
    _state->tmpl.collision_script_tag = tag;
}

// Tells whether this partner was already noted within the quiet time, and notes it. Each repeat
// renews the entry, so a steady contact stays quiet: with a quiet time of 0.5, hits at 0, 0.4 and
// 0.8 give one event, and the next needs a gap of more than 0.5.
bool Body::quiet(Body *other, bool mover, float now)
{
    State &s = *_state;
    const float quiet_time = s.tmpl.collision_script_quiet_time;
    bool found = false;
    for (size_t i = 0; i < s.quiet.size();) {
        QuietEntry &entry = s.quiet[i];
        if (now - entry.time > quiet_time) { // older than the quiet time: forget it
            // The next entry moves down to index i, so i must not be raised on this path.
            s.quiet.erase(s.quiet.begin() + ptrdiff_t(i));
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
        s.quiet.push_back({WeakPointer<Body>(other), mover, now});
    return found;
}

// The speed tested later is the relative one, so two bodies that travel together at 500 touch with
// a speed of 0.
void Body::collision_callback(Body &other, const Vector3 &point, const Vector3 &normal)
{
    const Vector3 mine = velocity(), theirs = other.velocity();
    raise_collision(other.owner(), &other, (theirs - mine).length(), point, normal, theirs);
}

// The mover gets the contact whether or not the body has a script tag; raise_collision then
// applies the body's own filters. The speed here is the body's own and not the relative one, so a
// body at rest counts as 0 however fast the mover comes.
void Body::mover_collision_callback(BodyOwner &mover, const Vector3 &mover_velocity, const Vector3 &point,
                                    const Vector3 &normal, const Vector3 &sampled_velocity)
{
    mover.queue_mover_contact(*this, {point, normal, mover_velocity, sampled_velocity, velocity()});
    raise_collision(&mover, nullptr, velocity().length(), point, normal, mover_velocity);
}

// Queues a script event if the tag, the speed, both owners and the slot mask allow it. A null
// other stands for a mover, and quiet() is told so.
void Body::raise_collision(BodyOwner *other_owner, Body *other, float speed, const Vector3 &point,
                           const Vector3 &normal, const Vector3 &other_velocity)
{
    State &s = *_state;
    if (blank(s.tmpl.collision_script_tag) || speed < s.tmpl.collision_script_filter || s.owner == nullptr ||
        other_owner == nullptr)
        return;
    if (!s.tmpl.collision_script_slot_mask.test(other_owner->slot()))
        return;
    // The last test, because quiet() also records the collision: one that fails on speed or slot
    // must not silence a later one that would pass.
    if (s.tmpl.collision_script_quiet_time != 0.0f && quiet(other, other == nullptr, frame().time))
        return;
    s.owner->queue_collision(s.tmpl.collision_script_tag, *this, *other_owner,
                            {other, point, normal, normal * speed, velocity(), other_velocity});
}

// Returns 1 on entering water, 2 on leaving it and 0 otherwise: going from 0 to 0.3 gives 1, from
// 0.3 to 0.8 gives 0. A point, normal or name left out keeps its last value, so an event can still
// report it. Without an actor the value is stored and 0 returned.
int32_t Body::set_water_state(float value, const std::optional<Vector3> &point, const std::optional<Vector3> &normal,
                              idstring water_name)
{
    State &s = *_state;
    if (point)
        s.water_point = *point;
    if (normal)
        s.water_normal = *normal;
    if (!blank(water_name))
        s.water_name = water_name;
    int32_t result = 0;
    if (s.actor != nullptr && (s.in_water == 0.0f) != (value == 0.0f)) { // dry to wet or back; a new depth is no event
        const bool entering = value != 0.0f;
        result = entering ? 1 : 2;
        const Vector3 v = from_px(s.actor->linear_velocity(), 100.0f);
        const idstring tag = entering ? s.tmpl.enter_water_script_tag : s.tmpl.exit_water_script_tag;
        const float filter = entering ? s.tmpl.enter_water_script_filter : s.tmpl.exit_water_script_filter;
        if (!blank(tag) && v.length() >= filter && s.owner != nullptr)
            s.owner->queue_water(tag, *this, s.water_name, entering, s.water_point, s.water_normal, v);
    }
    s.in_water = value;
    return result;
}

void Body::on_wake()
{
    State &s = *_state;
    if (s.owner == nullptr)
        return;
    if (s.motion == DYNAMIC)
        mark_model_changed();
    if (!blank(s.tmpl.activate_tag))
        s.owner->queue_body_activation(s.tmpl.activate_tag, *this, true);
}

void Body::on_sleep()
{
    State &s = *_state;
    if (s.owner == nullptr)
        return;
    // This may have been the last moving body of its unit, so the owner has to work out again
    // whether it is active.
    if (s.motion == DYNAMIC)
        s.owner->refresh_model_active();
    if (!blank(s.tmpl.deactivate_tag))
        s.owner->queue_body_activation(s.tmpl.deactivate_tag, *this, false);
}

Body *Body::of(const px::Actor *actor)
{
    return actor != nullptr ? static_cast<Body *>(actor->user_data) : nullptr; // bodies are the actors' only users
}

// Uses only the first contact point of the pair. Both actors must belong to bodies, and a side is
// called only if it has listeners, so a touch between a listening body and a plain one reaches
// just the first.
void Body::contact(const px::ContactPair &pair)
{
    Body *a = of(pair.actors[0]), *b = of(pair.actors[1]);
    if (a == nullptr || b == nullptr || pair.point_count == 0)
        return;
    const Vector3 point = from_px(pair.points[0].point, 100.0f);
    const Vector3 normal = from_px(pair.points[0].normal); // both sides get it unturned, as scripts expect
    if (a->_state->contact_listener_count > 0)
        a->collision_callback(*b, point, normal);
    if (b->_state->contact_listener_count > 0)
        b->collision_callback(*a, point, normal);
}

// ---- forces and state changes

bool Body::can_move() const { return _state->actor != nullptr && _state->motion == DYNAMIC && frame().step > 0.0f; }

// can_move asks for a dynamic actor and a step above 0, so a force given while paused is dropped
// instead of gathering on the actor until the clock runs again.
void Body::add_force(const Vector3 &force, bool wake)
{
    if (can_move())
        queue().add_force(*_state->actor, to_px(force), px::FORCE, wake);
}

void Body::add_force_at(const Vector3 &force, const Vector3 &position)
{
    if (can_move())
        queue().add_force_at_pos(*_state->actor, to_px(force), to_px(position, CM), px::FORCE);
}

void Body::accelerate(const Vector3 &acceleration)
{
    if (can_move())
        queue().add_force(*_state->actor, to_px(acceleration, CM), px::ACCELERATION, true);
}

void Body::accelerate_at(const Vector3 &acceleration, const Vector3 &position)
{
    if (can_move())
        queue().add_force_at_pos(*_state->actor, to_px(acceleration, CM), to_px(position, CM), px::ACCELERATION);
}

// An angular acceleration has no length in it, so unlike accelerate it is not scaled by CM.
void Body::rot_accelerate(const Vector3 &acceleration)
{
    if (can_move())
        queue().add_torque(*_state->actor, to_px(acceleration), px::ACCELERATION);
}

// With both masses 10 and v = 100 the impulse is 2 * 10 * 10 / 20 * 1 = 10. That changes the
// body's speed by 10 / 10 = 1 metre a second, the whole of v. It does not ask can_move, so a push
// is queued even while paused.
void Body::push(float mass, const Vector3 &v)
{
    State &s = *_state;
    if (s.actor == nullptr || s.motion != DYNAMIC)
        return;
    const float m = s.actor->mass();
    if (m + mass == 0.0f)
        return;
    queue().add_force(*s.actor, to_px(v, 2.0f * m * mass / (m + mass) * CM), px::IMPULSE, true); // an elastic hit
}

// Like push, but part of the hit goes into turning, so it weakens with the distance d from the
// centre of mass. At d = 0 the factor mass * k equals that of push. With both masses and i at 1 it
// is 1 there, and 2 / 3 at d = 1.
void Body::push_at(float mass, const Vector3 &v, const Vector3 &position)
{
    State &s = *_state;
    if (s.actor == nullptr || s.motion != DYNAMIC)
        return;
    const float m = s.actor->mass();
    const px::Vec3 inertia = s.actor->mass_space_inertia_tensor();
    const float i = std::min({inertia.x, inertia.y, inertia.z}); // the easiest axis to turn: the strongest turn
    // Taken in metres, because the inertia and masses it is combined with are the layer's.
    const float d = (to_px(position, CM) - s.actor->c_mass_global_pose().t).magnitude();
    const float denominator = d * d * m * mass + i * mass + i * m;
    if (denominator == 0.0f)
        return;
    const float k = 2.0f * i * m / denominator;
    queue().add_force_at_pos(*s.actor, to_px(v, mass * k * CM), to_px(position, CM), px::IMPULSE);
}

void Body::set_velocity(const Vector3 &v)
{
    if (_state->actor != nullptr)
        queue().set_linear_velocity(*_state->actor, to_px(v, CM));
}

void Body::set_angular_velocity(const Vector3 &v)
{
    if (_state->actor != nullptr)
        queue().set_angular_velocity(*_state->actor, to_px(v));
}

void Body::set_position(const Vector3 &position)
{
    if (_state->actor != nullptr)
        queue().set_global_position(*_state->actor, to_px(position, CM));
}

void Body::set_rotation(const GQuat &rotation)
{
    if (_state->actor != nullptr)
        queue().set_global_orientation_quat(*_state->actor, to_px(rotation));
}

void Body::put_to_sleep()
{
    if (_state->actor != nullptr)
        queue().put_to_sleep(*_state->actor);
}

void Body::sleep()
{
    State &s = *_state;
    // A static actor in the layer has no sleep to go to.
    if (s.actor != nullptr && s.motion != FIXED && s.tmpl.motion != BodyTemplate::MOTION_EDITABLE)
        queue().put_to_sleep(*s.actor);
}

void Body::wake_up(float counter)
{
    State &s = *_state;
    if (s.actor != nullptr && s.motion == DYNAMIC)
        queue().wake_up(*s.actor, counter);
}

// Changes only an actor with a single shape. The shape's description is left as it is, so an actor
// built anew has the size from the description again.
void Body::set_sphere_radius(float radius)
{
    State &s = *_state;
    if (s.actor == nullptr || s.actor->shape_count() != 1)
        return;
    px::Shape &shape = *s.actor->shape(0);
    if (shape.type() == px::SHAPE_SPHERE)
        queue().set_sphere_radius(shape, radius * CM);
    else if (shape.type() == px::SHAPE_CAPSULE) // any other single shape keeps its size
        queue().set_capsule_radius(shape, radius * CM);
}

// A negative anisotropic value means the same friction both ways. A friction of 0.5 with -1 gives
// 0.5 twice and clears the anisotropic flag; with 0.2 the two differ and the flag is raised.
void Body::set_friction(float friction, float anisotropic)
{
    State &s = *_state;
    if (s.actor == nullptr || s.actor->shape_count() == 0)
        return;
    px::MaterialDesc desc;
    // From the first shape's material: restitution and direction stay as they were.
    if (px::Material *material = s.scene->scene().material_from_index(s.actor->shape(0)->material_index()))
        desc = material->desc();
    desc.static_friction = desc.dynamic_friction = friction;
    desc.static_friction_v = desc.dynamic_friction_v = anisotropic >= 0.0f ? anisotropic : friction;
    if (desc.static_friction_v != friction)
        desc.flags |= px::MATERIAL_ANISOTROPIC;
    else
        desc.flags &= ~uint32_t(px::MATERIAL_ANISOTROPIC);
    const uint16_t index = s.scene->material_index(desc); // one material per description, shared by all who ask
    for (uint32_t i = 0; i < s.actor->shape_count(); ++i)
        queue().set_material(*s.actor->shape(i), index);
}

// Changes this actor alone. The total in the shapes stays, and mass() goes back to that total
// while the body has no actor.
void Body::set_mass(float mass)
{
    if (_state->actor != nullptr)
        _state->actor->set_mass(mass);
}

// ---- state

bool Body::moving_actor() const
{
    const State &s = *_state;
    return s.actor != nullptr && s.motion != FIXED && s.tmpl.motion != BodyTemplate::MOTION_EDITABLE;
}

Vector3 Body::velocity() const
{
    return moving_actor() ? from_px(_state->actor->linear_velocity(), 100.0f) : Vector3{};
}

Vector3 Body::angular_velocity() const
{
    return moving_actor() ? from_px(_state->actor->angular_velocity()) : Vector3{};
}

Vector3 Body::point_velocity(const Vector3 &point) const
{
    return moving_actor() ? from_px(_state->actor->point_velocity(to_px(point, CM)), 100.0f) : Vector3{};
}

Vector3 Body::animated_velocity() const
{
    const State &s = *_state;
    if ((s.actor == nullptr || s.motion == KEYFRAMED) && s.last_step > 0.00001f) // the object leads: its last move
        return (s.position - s.previous_position) * (1.0f / s.last_step);
    return velocity();
}

// turn leads from the previous rotation to the present one. Its axis times its angle over the step
// is the angular velocity: 0.1 radians in 0.05 give 2.
Vector3 Body::animated_angular_velocity() const
{
    const State &s = *_state;
    if ((s.actor == nullptr || s.motion == KEYFRAMED) && s.last_step > 0.00001f) {
        const GQuat turn = s.rotation * s.previous_rotation.conjugate();
        if (turn.w >= 0.9999f) // too small a turn for a sound axis
            return {};
        Vector3 axis;
        float angle = 0.0f;
        turn.to_axis_angle(axis, angle);
        return axis * (angle / s.last_step);
    }
    return angular_velocity();
}

// A live dynamic actor is asked itself, as set_mass may have changed it. Fixed, keyframed and
// disabled bodies answer with the total of their shapes.
float Body::mass() const
{
    const State &s = *_state;
    return s.actor != nullptr && s.motion == DYNAMIC ? s.actor->mass() : s.shapes.total_mass;
}

float Body::density() const
{
    return _state->shapes.total_volume > 0.0f ? mass() / _state->shapes.total_volume : 0.0f; // no volume, no density
}

// A mass of 5 in water of density 1000 gives 5 / 0.001 = 5000 cubic centimetres. Without a water
// density the body's own density is used, so the result is its own volume times a million.
float Body::displaced_volume() const
{
    const float w = _state->tmpl.water_density > 0.0f ? _state->tmpl.water_density : density();
    return w > 0.0f ? mass() / (w * 0.000001f) : 0.0f; // kg/m³ to kg/cm³
}

Vector3 Body::world_position() const
{
    const State &s = *_state;
    if (s.actor != nullptr)
        return from_px(s.actor->global_position(), 100.0f);
    return s.root != nullptr ? world_of(*s.root).translation() : Vector3{};
}

// The actor's pose if there is one, else the object's. The two differ during easing, when the
// object still lags behind its actor.
Matrix4 Body::world_matrix() const
{
    const State &s = *_state;
    if (s.actor != nullptr) {
        const px::Pose pose = s.actor->global_pose();
        return matrix_of(pose.M, from_px(pose.t, 100.0f));
    }
    return s.root != nullptr ? world_of(*s.root) : Matrix4::identity();
}

// The change of velocity an elastic hit by the other body gives this one. With equal masses r is 1
// and the result is d; for a light body hit by a very heavy one it nears 2d. A mass of 0 is
// replaced first, so the division by m has a usable value.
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

Vector3 Body::root_position() const
{
    return _state->root != nullptr ? world_of(*_state->root).translation() : Vector3{};
}

GQuat Body::root_rotation() const { return _state->root != nullptr ? rotation_of(world_of(*_state->root)) : GQuat{}; }

// Given where the object shows the body, not where the actor is. With the actor at 100, its centre
// of mass at 105 and the object still at 90, the result is 105 + (90 - 100) = 95.
Vector3 Body::center_of_mass() const
{
    const Vector3 object = root_position();
    if (_state->actor == nullptr || _state->motion == FIXED || _state->tmpl.motion == BodyTemplate::MOTION_EDITABLE)
        return object;
    // The actor's centre carried by the object's offset from the actor.
    return from_px(_state->actor->c_mass_global_pose().t, 100.0f) + (object - world_position());
}

// The shapes' bounds are in the body's own space, so their middle is carried into the world by the
// pose. Bounds from 0 to 10 on an axis give a middle of 5 and a half extent of 5.
OOBB Body::oobb() const
{
    const State &s = *_state;
    const Matrix4 pose = world_matrix();
    OOBB box;
    box.matrix = pose;
    box.matrix.set_translation(((s.shapes.bounds_min + s.shapes.bounds_max) * 0.5f) * pose); // centred on the shapes
    box.half_extents = (s.shapes.bounds_max - s.shapes.bounds_min) * 0.5f;
    return box;
}

bool Body::active() const { return _state->actor != nullptr && !_state->actor->is_sleeping(); }

// Adds up the dynamic bodies that hang together with this one through the unit's joints. reached
// is both the list still to visit and the record of bodies seen, so a ring of joints does not
// count a body twice or run on.
float Body::group_mass() const
{
    float total = mass();
    const BodyOwner::Constraints *constraints = owner() != nullptr ? owner()->model_constraints() : nullptr;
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
            // The body at the joint's other end. It is null if the joint does not touch this body,
            // or if nothing with a Body is at that end.
            const Body *next = x == reached[i] ? y : y == reached[i] ? x : nullptr;
            if (next == nullptr || std::find(reached.begin(), reached.end(), next) != reached.end())
                continue;
            // Fixed and keyframed partners are added too, so the search goes on through them
            // although they add no mass.
            reached.push_back(next);
            if (next->motion() == DYNAMIC) // fixed and keyframed partners carry no weight
                total += next->actor() != nullptr ? next->actor()->mass() : next->shapes().total_mass;
        }
    }
    return total;
}

// A body of 10 on its own gives 1; joined to a dynamic one of 30 it gives 4.
float Body::group_mass_ratio() const { return group_mass() / mass(); }

// Places the object and the actor together at the given transform, freed of scale and skew. If no
// sound rotation comes out of it, identity is used for both, so a broken matrix does not spread to
// the scene or the simulation.
void Body::set_base_transform(const Matrix4 &matrix)
{
    State &s = *_state;
    s.given_base_transform = matrix;
    s.base_transform = matrix;
    s.base_transform.orthonormalize();
    bool valid = true;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            valid = valid && std::isfinite(s.base_transform.m[r][c]);
    // Our normalizing turns a null axis into zeros, not NaNs: a lost axis fails too.
    valid = valid && s.base_transform.row(2).length() > 0.5f;
    if (!valid) {
        s.given_base_transform = s.base_transform = Matrix4::identity();
        ERR << "[Body] NULL transform found in " << name().c_str() << std::endl;
    }
    if (s.root != nullptr)
        s.root->set_world_matrix(s.base_transform);
    if (s.actor != nullptr)
        queue().set_global_pose(*s.actor, pose_of(s.base_transform));
}

// Without an actor the shape descriptions are drawn at the object's place, so a disabled body can
// be seen as well.
void Body::draw(uint32_t color, LineObject3D &lines) const
{
    const State &s = *_state;
    if (s.actor != nullptr) {
        draw_actor_shapes(*s.actor, world_matrix(), color, lines);
        return;
    }
    const Matrix4 pose = world_matrix();
    for (const BodyShapes::Entry &entry : s.shapes.shapes)
        draw_shape_desc(*entry.desc, pose, color, lines);
}

// Any name is stored, but only the callback one changes the flags. They change in the template
// copy alone: a live actor keeps its mask until apply_groups_mask or another path works it out
// again.
void Body::set_mover(idstring mover)
{
    State &s = *_state;
    s.tmpl.mover = mover;
    if (mover != idstring("callback"))
        return;
    s.tmpl.flags |= BodyTemplate::COLLIDES_WITH_MOVER | BodyTemplate::CALLBACK_MOVER;
    s.tmpl.flags &= ~(BodyTemplate::PUSHED_BY_MOVER | BodyTemplate::COLLISION_FORCE_FROM_MOVER |
                         BodyTemplate::GIVE_STANDING_VELOCITY | BodyTemplate::GET_STANDING_WEIGHT);
}

// Hands the pose and velocities of an enabled body to a disabled one of the same unit. A condition
// that is not met is logged, and both bodies stay as they are.
void Body::replace(Body &other)
{
    State &s = *_state;
    if (other.owner() != s.owner) {
        INF << "[Body:replace] Replaced body must belong to same unit." << std::endl;
        return;
    }
    if (other.actor() == nullptr) {
        INF << "[Body:replace] Replaced body must be enabled." << std::endl;
        return;
    }
    if (s.actor != nullptr) {
        INF << "[Body:replace] Replacing body must not be enabled." << std::endl;
        return;
    }
    const px::Pose pose = other.actor()->global_pose(); // read while the other still has its actor
    const px::Vec3 velocity = other.actor()->linear_velocity();
    const px::Vec3 angular = other.actor()->angular_velocity();
    other.reattach_root_object();
    // The other body is switched off before this one comes on, so that the two do not stand in one
    // place together and push each other apart.
    other.update_enabled(OWN_BIT, false, true);
    update_enabled(OWN_BIT, true, true);
    if (s.actor == nullptr)
        return;
    // Passed on as read, in the layer's units, so nothing is scaled. They are queued after
    // update_enabled, and so replace the velocities that carry_object_motion may have queued
    // there.
    queue().set_global_pose(*s.actor, pose);
    queue().set_linear_velocity(*s.actor, velocity);
    queue().set_angular_velocity(*s.actor, angular);
}

// ---- constraints

Body::ConstraintSide::~ConstraintSide()
{
    // The manager may be gone already. If it is there, it has to forget this side before the
    // memory goes, as its constraints point to it.
    if (ConstraintManager *manager = ConstraintManager::instance())
        manager->forget_body(*this);
}

// True for bodies whose actor is static in the layer. The motion alone does not tell, since an
// editable body reports KEYFRAMED in the editor.
bool Body::ConstraintSide::joins_world() const
{
    return _body.motion() == FIXED || _body.body_template().motion == BodyTemplate::MOTION_EDITABLE;
}

bool Body::ConstraintSide::hardware() const { return (_body.body_template().flags & BodyTemplate::HARDWARE) != 0; }

// Gives null for a null side and for one that does not belong to a Body.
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
    // Null without a manager too, so a caller that gets a list may use the manager without a test
    // of its own.
    return manager != nullptr ? list : nullptr;
}

} // namespace

// Collects the bodies tied to this one by enabled constraints, directly or through others. This
// body itself is not among them, and out is added to, not cleared.
void Body::collect_constrained_bodies(std::vector<Body *> &out) const
{
    ConstraintManager *manager = nullptr;
    const BodyOwner::Constraints *list = unit_constraints(*this, manager);
    if (list == nullptr)
        return;
    std::vector<const vko::ConstraintBody *> group{&_state->constraint_side};
    auto in_group = [&](const vko::ConstraintBody *b) { return std::find(group.begin(), group.end(), b) != group.end(); };
    // One pass is not enough when the list runs against the chain. Starting from A with B-C listed
    // before A-B, the first pass adds B, the second adds C and the third adds nothing and ends the
    // loop.
    for (bool grew = true; grew;) { // until a pass adds nothing
        grew = false;
        for (const auto &[name, id] : *list) {
            const Constraint &c = manager->constraint(id);
            // A constraint helps only if exactly one of its sides is in the group. With both in
            // there is nothing to add, and with neither it may be reached in a later pass.
            if (!manager->is_enabled(id) || c.body_a == nullptr || c.body_b == nullptr ||
                in_group(c.body_a) == in_group(c.body_b))
                continue;
            const vko::ConstraintBody *other = in_group(c.body_a) ? c.body_b : c.body_a;
            group.push_back(other);
            // A side without a Body is left out of the result but stays in the group, so the
            // search can go on beyond it.
            if (Body *body = of_side(other))
                out.push_back(body);
            grew = true;
        }
    }
}

// Lists only the enabled constraints that have this body as one of their sides; unlike
// collect_constrained_bodies it does not follow the chain any further.
std::vector<idstring> Body::constraint_names() const
{
    std::vector<idstring> names;
    ConstraintManager *manager = nullptr;
    const BodyOwner::Constraints *list = unit_constraints(*this, manager);
    if (list == nullptr)
        return names;
    for (const auto &[name, id] : *list) {
        const Constraint &c = manager->constraint(id);
        if (manager->is_enabled(id) && (c.body_a == &_state->constraint_side || c.body_b == &_state->constraint_side))
            names.push_back(name);
    }
    return names;
}

} // namespace ps3_name_collision
