#pragma once

// One rigid body of a unit: a physics actor (none while disabled) made from
// its shapes and a private copy of its template, tied to the object of the
// unit's scene graph that it moves or follows. It keeps actor and object in
// step every frame, filters and reports collisions on its unit and takes
// forces and state changes. Centimetres outside, metres in the actor.
// Main thread only; actor changes go through the deferred physics queue.

#include "physics/bodyowner.h"
#include "physics/bodytemplate.h"
#include "physics/constraint.h"
#include "veskox/scene/animatable.h"
#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/oobb.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vko {
class LineObject3D;
class Object3D;
class PhysicsScene;
} // namespace vko

namespace ps3_name_collision {
class Body;
}
namespace vko {
VKO_SCRIPT_CLASS(ps3_name_collision::Body, "Body", NoScriptBase);
}

namespace ps3_name_collision {

using vko::idstring;
using vko::Vector3;
using vko::GQuat;

// What a body is made of: its shape descriptions with their object names
// and start flags, and the measures of the whole set. The descriptions
// belong to the body's builder, which outlives its bodies.
struct BodyShapes {
    struct Entry {
        const vko::px::ShapeDesc *desc = nullptr;
        idstring name;
        bool enabled_at_start = true;
    };
    std::vector<Entry> shapes;
    float bounding_radius = 0.0f; // metres
    float total_area = 0.0f;      // m²
    float total_volume = 0.0f;    // m³
    float total_mass = 0.0f;      // kg
    Vector3 bounds_min{1, 1, 1};   // cm, in the root object's frame; empty while min > max
    Vector3 bounds_max{-1, -1, -1};

    const Entry *find(idstring name) const;
};

class Body : public vko::Animatable, public vko::ScriptReferenceBase, public vko::ScriptReference<Body> {
public:
    static constexpr uint32_t TYPE_ID = 0x4A666905;
    VKO_SCRIPT_REGISTRATION(Body)
    bool is_a(uint32_t id) const override { return vko::script::class_is_a<Body>(*this, id); }
    void push(lua_State *L) override { vko::ScriptReference<Body>::push_cached_handle(L, this); }
    enum Motion : int32_t { DYNAMIC = 1, KEYFRAMED = 2, FIXED = 3 };
    static constexpr uint32_t OWN_BIT = 1;   // the body's own switch
    static constexpr uint32_t OWNER_BIT = 2; // its scene model's switch

    Body(vko::PhysicsScene &scene, BodyShapes shapes, const vko::BodyTemplate &tmpl, vko::Object3D *root,
         bool phantom);
    ~Body() override;
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;

    // Answers for the script-reference base, not for the animatable's ids.
    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == 0x0024AA91; }
    uint32_t type_id() const override { return TYPE_ID; }
    // Physics drives a dynamic body's object; other bodies follow theirs.
    void add_dependencies(std::vector<vko::Animatable *> &list) override;
    void add_dependents(std::vector<vko::Animatable *> &list) override;

    // The World's clock as bodies read it: game time and the current step
    // (0 while paused); the World sets it before its units update.
    static void set_frame(float time, float step);
    static float frame_time();
    static float frame_step();
    // The World's box in centimetres.
    static void set_world_bounds(const Vector3 &min, const Vector3 &max);

    // The life of the actor.
    bool update_enabled(uint32_t bits, bool on, bool restore_velocity);
    void set_motion(int32_t kind);
    void create_actor();
    void release_actor();
    void apply_collision_state(bool on);
    // The level's scene goes: the body lets go of its actors there and has
    // none until it enters the next level's scene, which gives it the actor
    // its switches ask for.
    void leave_scene();
    void enter_scene(vko::PhysicsScene &scene);

    // The frame's synchronisation of actor and object.
    void update_animation() override;
    void sync_to_owner();
    // Newtons on a body of that surface (m²) moving at velocity in wind (both cm/s).
    static Vector3 wind_force(const Vector3 &wind, const Vector3 &velocity, float coefficient, float area);
    void interpolate(int32_t steps);
    void teleport_to_state(const Vector3 &position, const GQuat &rotation, const Vector3 &velocity,
                           const Vector3 &angular_velocity);
    // A state received from the network; false when it is dropped.
    bool set_network_state(const Vector3 &position, const GQuat &rotation, const Vector3 &velocity,
                           const Vector3 &angular_velocity, float time, uint16_t sequence);

    // Filtering and events.
    vko::px::GroupsMask update_collision_filter() const;
    void apply_groups_mask();
    void set_collisions_enabled(bool on);
    void add_contact_listener();
    void remove_contact_listener();
    void set_collision_script_tag(idstring tag);
    void set_disable_collision_with_unit(BodyOwner &other);
    void collision_callback(Body &other, const Vector3 &point, const Vector3 &normal);
    // A mover of that unit, moving so, hit the body: the unit's
    // mover-collision callback (given the mover's sampled velocity too), then
    // the collision callback with the mover's unit, no other body and one
    // quiet time for all movers.
    void mover_collision_callback(BodyOwner &mover, const Vector3 &mover_velocity, const Vector3 &point,
                                  const Vector3 &normal, const Vector3 &sampled_velocity = {});
    // The fraction under water, with the point, normal and surface when
    // given; 1 when the body entered, 2 when it left, else 0.
    int32_t set_water_state(float value, const std::optional<Vector3> &point, const std::optional<Vector3> &normal,
                            idstring water_name);
    void on_wake();
    void on_sleep();
    // The body whose actor this is, or null.
    static Body *of(const vko::px::Actor *actor);
    // A touch reported by the scene, passed to the listening bodies.
    static void contact(const vko::px::ContactPair &pair);
    // Whether the group rules of the two templates let them collide.
    static bool templates_collide(const vko::BodyTemplate &a, const vko::BodyTemplate &b);

    // Forces and state changes; each silently skips its precondition.
    void add_force(const Vector3 &force, bool wake);
    void add_force_at(const Vector3 &force, const Vector3 &position);
    void accelerate(const Vector3 &acceleration);
    void accelerate_at(const Vector3 &acceleration, const Vector3 &position);
    void rot_accelerate(const Vector3 &acceleration);
    void push(float mass, const Vector3 &velocity);
    void push_at(float mass, const Vector3 &velocity, const Vector3 &position);
    void set_velocity(const Vector3 &velocity);
    void set_angular_velocity(const Vector3 &velocity);
    void set_position(const Vector3 &position);
    void set_rotation(const GQuat &rotation);
    void put_to_sleep();
    void sleep();
    void wake_up(float counter);
    void set_sphere_radius(float radius);
    void set_friction(float friction, float anisotropic);
    void set_shape_enabled(idstring name, bool enabled);
    void set_mass(float mass);
    // Moves pose and velocities of an enabled body of the same unit to this
    // disabled one and disables the other; a refused case is logged.
    void replace(Body &other);
    // "callback" makes the body a callback mover's; the name is kept.
    void set_mover(idstring mover);

    // State.
    Vector3 velocity() const;
    Vector3 angular_velocity() const;
    Vector3 point_velocity(const Vector3 &point) const;
    Vector3 animated_velocity() const;
    Vector3 animated_angular_velocity() const;
    // The actor's when dynamic, else the shapes'.
    float mass() const;
    // kg/m³; 0 without volume.
    float density() const;
    // cm³; 0 for density 0.
    float displaced_volume() const;
    Vector3 world_position() const;
    vko::Matrix4 world_matrix() const;
    // The velocity change of a collision with the other; mass 0 counts as 100,000 kg.
    Vector3 impact(const Body &other) const;
    // The root object's world position and rotation.
    Vector3 root_position() const;
    GQuat root_rotation() const;
    // cm, world: the actor's centre of mass for a moving body, else the object's position.
    Vector3 center_of_mass() const;
    // The shapes' bounds under the actor's pose, or the object's without an actor.
    vko::OOBB oobb() const;
    // An actor that is awake.
    bool active() const;

    // The mass of the dynamic bodies joined to this one through its scene
    // model's constraints, its own included; and that over its own mass.
    float group_mass() const;
    float group_mass_ratio() const;
    // Places the body by the matrix (orthonormalized); a matrix that does not
    // make a transform places it at the origin, logged.
    void set_base_transform(const vko::Matrix4 &matrix);
    const vko::Matrix4 &base_transform() const;
    // The actor's shapes, or without an actor the descriptions, at the body's pose.
    void draw(uint32_t color, vko::LineObject3D &lines) const;

    idstring name() const;
    idstring tag() const;
    void set_tag(idstring tag);
    vko::px::Actor *actor() const;
    vko::px::Actor *cached_actor() const;
    int32_t motion() const;
    uint32_t enable_bits() const;
    bool enabled() const;
    bool interpolating() const;
    int32_t contact_listener_count() const;
    vko::BodyTemplate &body_template();
    const vko::BodyTemplate &body_template() const;
    // The unit that adopted the body, or null.
    vko::Unit *unit() const;
    BodyOwner *owner() const;
    void set_owner(BodyOwner *owner);
    vko::Object3D *root_object() const;
    const BodyShapes &shapes() const;
    float in_water() const;
    const Vector3 &water_point() const;
    const Vector3 &water_normal() const;
    bool phantom() const;

    // Constraints: the manager sees the body through its side, which tells
    // the manager when the body goes.
    vko::ConstraintBody &constraint_side();
    // The body of a side, null for a side that is no body's.
    static Body *of_side(const vko::ConstraintBody *side);
    // The bodies joined to this one through its unit's enabled constraints,
    // transitively and each once, in discovery order, this body left out.
    void collect_constrained_bodies(std::vector<Body *> &out) const;
    // The names of its unit's enabled constraints that touch it, in the
    // scene model's order.
    std::vector<idstring> constraint_names() const;

private:
    struct State;
    class ConstraintSide;

    bool can_move() const;
    bool moving_actor() const;
    void keyframed_move();
    void dynamic_write_back();
    void interpolation_step();
    void give_pending_state();
    void ease_object(int32_t steps);
    void set_object_from_actor();
    void detach_root_object();
    void reattach_root_object();
    void ignore_pairs_of_unit();
    void replay_shape_overrides();
    void set_shape_enabled_on_actor(idstring shape_name, bool enabled);
    void mark_model_changed();
    bool caching_allowed() const;
    void carry_object_motion();
    // "<body> in <unit>", as the creation checks report it.
    std::string where() const;
    int32_t first_shape_enabled_at_start() const;
    bool quiet(Body *other, bool mover, float now);
    void raise_collision(BodyOwner *other_owner, Body *other, float speed, const Vector3 &point,
                         const Vector3 &normal, const Vector3 &other_velocity);
    uint16_t shape_group() const;
    void queue_actor_flags(bool on);

    std::unique_ptr<State> _state;
};

} // namespace ps3_name_collision
