/*
 * Moves a capsule through the physics scene and exposes it to Lua. update() carries the mover
 * along with the body it stands on, integrates velocity and gravity into a target, sends that
 * through move() and starts the next step from the resolved position; afterwards it may push the
 * dynamic bodies it touches. State holds what passes between steps: the ground flag, the standing
 * body and its last pose, the bodies already pushed. The script functions at the end work on the
 * same State. Lengths are centimetres here and metres in the PhysX scene, hence the factors of
 * 100.
 */
#include "physics/defaultphysxmover.h"

#include "physics/body.h"
#include "physics/bodytemplate.h"
#include "physics/capsulepenetration.h"
#include "physics/defaultphysxmoverstate.h"
#include "physics/physicsscene.h"
#include "physics/pose.h"
#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/shape.h"
#include "veskox/math/nice.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"

#include <cmath>

#include "lauxlib.h"

namespace vko {

using ps3_name_collision::Body;

namespace {

constexpr float DEGREES = 3.14159265f / 180.0f;
constexpr uint32_t MAX_SHAPES = 100;
// Rounds of pushing out that find_free_position() tries before it gives up.
constexpr uint32_t FREE_TRIES = 4;
const px::GroupsMask STATIC_MASK{2, 0, 0, 0};
const px::GroupsMask PUSH_MASK{4, 0, 0, 0};

uint32_t movers_made = 0; // staggers the periodic work of the movers

px::Shape *overlap_buffer[MAX_SHAPES]; // one per process, main thread only

// Kept as the square root: a bounce's speed is scaled by it, its energy by
// the restitution itself. A negative restitution has no root: it keeps nothing.
float restitution_factor(float restitution) { return restitution > 0.0f ? std::sqrt(restitution) : 0.0f; }

// Null while no physics scene is active; the queries below then report no overlap, so a mover
// counts as free.
px::Scene *scene()
{
    PhysicsScene *active = PhysicsScene::active();
    return active != nullptr ? &active->scene() : nullptr;
}

// Leaves the shapes found in overlap_buffer and returns how many. The next call overwrites them,
// so a result has to be used up before another query.
uint32_t overlaps(const MoverCapsule &capsule, px::ShapesType types, const px::GroupsMask &mask, bool accurate)
{
    px::Scene *s = scene();
    if (s == nullptr)
        return 0;
    return s->overlap_capsule_shapes(scene_capsule(capsule), types, MAX_SHAPES, overlap_buffer, nullptr, 0xffffffffu,
                                     &mask, accurate);
}

// A yes or no query that collects no shapes; resolve_at() asks it first and gathers the list only
// on a hit.
bool overlaps_anything(const MoverCapsule &capsule)
{
    px::Scene *s = scene();
    return s != nullptr && s->check_overlap_capsule(scene_capsule(capsule), px::ALL_SHAPES, 0xffffffffu, &STATIC_MASK);
}

} // namespace

MoverTuning mover_tuning(bool high_quality)
{
    if (!high_quality)
        return {};
    return {0.0f, true, true, 1, 1, 4};
}

bool static_like(const Body &body)
{
    // Both are static actors in the layer.
    return body.motion() == Body::FIXED || body.body_template().motion == BodyTemplate::MOTION_EDITABLE;
}

// Both values are cosines, not angles: a steeper limit is a smaller number. A body's template
// replaces the mover's own limit only when it gives an angle.
float walk_cos(const Body &body, float floor_cos)
{
    const BodyTemplate &t = body.body_template();
    return t.max_walk_angle_given ? t.max_walk_cos : floor_cos;
}

bool has_flag(const Body &body, uint32_t flag) { return (body.body_template().flags & flag) != 0; }

bool callback_body(const Body &body) { return has_flag(body, BodyTemplate::CALLBACK_MOVER); }

Body *body_of(const px::Shape &shape) { return Body::of(&shape.actor()); }

std::unique_ptr<Mover> DefaultPhysXMoverData::create_mover(ps3_name_collision::BodyOwner *owner,
                                                           const Vector3 &start) const
{
    return std::make_unique<DefaultPhysXMover>(owner, *this, start);
}

DefaultPhysXMover::DefaultPhysXMover(ps3_name_collision::BodyOwner *owner, const DefaultPhysXMoverData &data,
                                     const Vector3 &start)
    : Mover(owner, data, start), _s(std::make_unique<State>())
{
    // The tunables are copied out of the shared data, so the script setters change this mover
    // alone.
    State &s = *_s;
    s.damp_standing = data.damp_standing;
    s.damping = data.damping;
    // A restitution of 0.25 is stored as 0.5; the script getter squares it back.
    s.restitution = restitution_factor(data.restitution);
    // Turned into a cosine once here: a limit of 60 degrees becomes 0.5.
    s.floor_cos = std::cos(data.max_floor_angle * DEGREES);
    s.hard_floor_cos = std::cos(data.max_hard_floor_angle * DEGREES);
    s.floor_timer_limit = data.floor_timer_limit;
    s.push_force = data.push_force;
    s.uphill_cost = data.uphill_cost;
    s.tuning = mover_tuning(data.high_quality);
    s.step_counter = ++movers_made;
}

// Deleting _s needs State to be a complete type, as it is here.
DefaultPhysXMover::~DefaultPhysXMover() = default;

// Ground alone is not enough: a mover with upward or zero vertical speed is not standing. The
// downward speed integrate() keeps while on the ground is what holds this true from step to step.
bool DefaultPhysXMover::standing() const { return _s->ground && _velocity.z < 0.0f; }

void DefaultPhysXMover::teleport(const Vector3 &p)
{
    Mover::teleport(p);
    _s->last_free = {State::NO_POSITION, State::NO_POSITION, State::NO_POSITION}; // the old free place is elsewhere
}

void DefaultPhysXMover::integrate(float dt)
{
    // A stiff mover keeps its velocity and gets no motion from it or from gravity; the
    // displacement given to update() still moves it.
    if (_s->stiff)
        return;
    // Uses the velocity from before this step, so it has to come ahead of the damping below. From
    // rest, a gravity of -1000 over 0.1 s gives -5.
    _integration_position += _velocity * dt + _gravity * (dt * dt * 0.5f);
    if (standing()) { // relaxes towards -100 cm/s, which keeps the mover on the ground
        const float k = std::exp(-_s->damp_standing * dt);
        _velocity.x *= k;
        _velocity.y *= k;
        // Only the distance to -100 shrinks: with k = 0.5 a speed of -20 becomes 80 * 0.5 - 100 =
        // -60. Gravity is left out on the ground, so the speed settles there instead of growing.
        _velocity.z = (_velocity.z + 100.0f) * k - 100.0f;
        return;
    }
    // The exponential makes damping independent of the step length: two half steps keep the same
    // share of the speed as one whole step.
    _velocity *= std::exp(-_s->damping * dt);
    _velocity += _gravity * dt;
}

// Ratio of the frame's step to the unit's own: a unit running at half speed, 0.01 s in a frame of
// 0.02 s, gives 2.
float DefaultPhysXMover::time_scale() const
{
    const float own = _owner != nullptr ? _owner->clock_step() : 0.0f;
    return own != 0.0f ? Body::frame_step() / own : 1.0f; // a stopped unit clock scales nothing
}

namespace {

// The standing body, when it may carry the mover.
Body *carrier(const DefaultPhysXMover &mover)
{
    const DefaultPhysXMover::State &s = mover.state();
    Body *body = s.standing_body.get();
    // Without a pose from the previous update there is nothing to measure the body's motion
    // against, so the mover is not carried.
    if (!mover.standing() || body == nullptr || !s.have_body_pose || body->actor() == nullptr)
        return nullptr;
    return has_flag(*body, BodyTemplate::COLLIDES_WITH_MOVER) && !static_like(*body) ? body : nullptr;
}

Matrix4 inverse(const Matrix4 &m)
{
    // invert() works in place, so it is given a copy.
    Matrix4 inv = m;
    inv.invert();
    return inv;
}

GQuat about_z(float angle)
{
    GQuat q;
    q.set_axis_angle({0.0f, 0.0f, 1.0f}, angle);
    return q;
}

} // namespace

void DefaultPhysXMover::update(float dt, const Vector3 &displacement, const GQuat &rotation)
{
    State &s = *_s;
    _rotation = rotation;
    s.last_step = dt;
    if (Body *body = carrier(*this)) { // sideways and up with the body, never down
        // Into the body's space by its old pose and out again by its present one, so turning
        // carries the mover too. A body that slid from x 100 to 110 takes a mover at 105 to 115.
        const Vector3 carried = _position * inverse(s.body_pose) * body->world_matrix();
        _position.x = carried.x;
        _position.y = carried.y;
        // A body rising by 5 lifts the mover by 5; a sinking one adds 0 and leaves the descent to
        // the integration.
        _position.z += std::max(carried.z - _position.z, 0.0f);
        // The integration starts from the carried place, otherwise the target would lie back where
        // the mover stood before.
        _integration_position = _position;
    }
    // A zero step still carries the mover and refreshes the body pose below, but must not reach
    // the divisions by dt.
    if (dt != 0.0f) {
        _sampled_position = _position;
        ++s.step_counter;
        _sample_time = dt;
        const Vector3 start = _position;
        // Has to run before the target is formed, since it advances _integration_position.
        integrate(dt);
        const Vector3 target = _integration_position + displacement;
        // Taken before the move: the speed that was asked for, not what collisions left of it.
        s.wanted_velocity = (target - start) / dt;
        const float spin = s.surface_angular_velocity.z;
        // Compares squares, so spins up to 0.001 rad/s are ignored in either direction. At 0.5
        // rad/s a step of 0.02 s turns the mover by 0.01 rad.
        if (standing() && spin * spin > 1e-6f)
            _rotation = _rotation * about_z(spin * dt);
        checked_move(start, target);
        // Drops the part of the motion that was blocked. If 10 cm were wanted and 4 cm were
        // possible, the next step goes on from 4 and builds up no debt.
        _integration_position = _position;
        // The length is squared, so the limit is a move of more than 1 cm.
        if (s.tuning.high_quality_steps && (_position - start).length_squared() > 1.0f)
            push_dynamic_bodies(start, _position, dt);
    }
    // Read again after the move, which may have changed both the ground and the body. The pose
    // stored here is the old pose of the next update's carry.
    Body *body = s.standing_body.get();
    s.have_body_pose = standing() && body != nullptr && body->motion() != Body::FIXED;
    if (s.have_body_pose)
        s.body_pose = body->world_matrix();
    _rotation = upright(_rotation, {0.0f, 0.0f, 1.0f}); // a mover only ever turns about z
}

// Keeps a failed check inside move() from leaving update(): the mover is put back and stopped, and
// goes on with the next step. Only CheckFailed is caught; other exceptions pass through.
void DefaultPhysXMover::checked_move(const Vector3 &start, const Vector3 &target)
{
    try {
        move(target);
    } catch (const CheckFailed &failed) {
        State &s = *_s;
        if (s.reported_checks.insert(failed.expression).second) // each failing check logged once per mover
            ERR << "[DefaultPhysXMover] " << failed.expression << " in unit "
                << (_owner != nullptr ? _owner->name().s() : "") << std::endl;
        _position = s.have_last_free() ? s.last_free : start; // back to where it last stood free
        _velocity = {};
    }
}

// Pushes a body when contact begins, not while it lasts. pushed holds the bodies touched in the
// previous run and this_step collects those of the present one; a body missing from one run is
// dropped and can be pushed again at the next touch. Steps that do not call this leave the list as
// it was.
void DefaultPhysXMover::push_dynamic_bodies(const Vector3 &from, const Vector3 &to, float dt)
{
    constexpr uint32_t EXAMINED = 10;
    State &s = *_s;
    // Queried at the place the mover reached; shapes beyond the tenth are left out.
    const uint32_t count = std::min(overlaps(mover_capsule(to, _radius, _height), px::DYNAMIC_SHAPES, PUSH_MASK, false),
                                    EXAMINED);
    const Vector3 v = (to - from) / dt;
    for (uint32_t i = 0; i < count; ++i) {
        px::Shape &shape = *overlap_buffer[i];
        Body *body = body_of(shape);
        if (body == nullptr || !has_flag(*body, BodyTemplate::PUSHED_BY_MOVER))
            continue;
        if (s.pushed.count(body) != 0) { // still overlapped: no second push
            // Carried over into the new list, or a lasting contact would be pushed again in every
            // second run.
            s.this_step.insert(body);
            continue;
        }
        if (s.this_step.count(body) != 0) // a body of several shapes is pushed once
            continue;
        // Halfway between the mover and the shape's origin, standing in for a contact point: 100
        // and 140 give 120.
        const Vector3 c = (to + to_vector3(shape.global_pose().t) * 100.0f) * 0.5f;
        const Vector3 h = Vector3{c.x - from.x, c.y - from.y, 0.0f}.normalized(); // the kick stays level
        body->push(_mass * s.push_force, v);
        const float kick = body->body_template().kick_velocity;
        // Only the kick is scaled by the clocks; the push above uses the mover's speed as it is.
        if (kick > 0.0f)
            body->push(_mass * s.push_force, h * kick * time_scale());
        if (_owner != nullptr)
            body->mover_collision_callback(*_owner, v, c, h, sampled_velocity());
        s.this_step.insert(body);
    }
    // The swap has to come before the clear, which then empties the older list.
    s.pushed.swap(s.this_step); // what was touched this step is what the next one leaves alone
    s.this_step.clear();
}

namespace {

// Pushes the capsule at test out of what it overlaps into candidate;
// whether anything moved it.
bool resolve_at(const DefaultPhysXMover &mover, const Vector3 &test, Vector3 &candidate)
{
    // Only the first 20 shapes are handled. False means free to the caller, and that includes an
    // overlap with nothing but callback bodies, which are not pushed out of.
    constexpr uint32_t EXAMINED = 20;
    const MoverCapsule capsule = mover_capsule(test, mover.radius(), mover.height());
    if (!overlaps_anything(capsule))
        return false;
    const uint32_t count = std::min(overlaps(capsule, px::ALL_SHAPES, STATIC_MASK, true), EXAMINED);
    bool adjusted = false;
    for (uint32_t i = 0; i < count; ++i) {
        const px::Shape &shape = *overlap_buffer[i];
        const Body *body = body_of(shape);
        if (body == nullptr || callback_body(*body))
            continue;
        // Depths are measured at test while the corrections gather in candidate, so the shapes of
        // one round all see the same capsule. The |= evaluates each call even after adjusted is
        // true.
        adjusted |= apply_push_out(test, candidate, -capsule_penetration(shape, capsule, mover.standing()));
    }
    return adjusted;
}

} // namespace

// Repeats resolve_at() from the corrected place, since leaving one shape can lead into another.
// Success needs a round that moves nothing, so a correction made in the fourth round is not
// accepted. On failure out holds the unchanged position.
bool DefaultPhysXMover::find_free_position(float max_distance, Vector3 &out)
{
    out = _position;
    Vector3 candidate = _position;
    Vector3 test = _position;
    for (uint32_t tries = 0; tries < FREE_TRIES; ++tries) {
        if (!resolve_at(*this, test, candidate)) {
            out = candidate;
            return true;
        }
        // Measured from the mover's position and not from the last try, so small corrections
        // cannot add up past the limit.
        if ((candidate - _position).length() > max_distance)
            return false;
        test = candidate;
    }
    return false;
}

Vector3 DefaultPhysXMover::body_penetration(Body &body)
{
    constexpr uint32_t EXAMINED = 20;
    const px::Actor *actor = body.actor();
    if (actor == nullptr || actor->shape_count() != 1) // only a lone sphere or capsule is tested
        return {};
    const px::Shape &own = *actor->shapes()[0];
    MoverCapsule capsule;
    if (own.type() == px::SHAPE_SPHERE) {
        // A sphere is a capsule whose two ends coincide, so one penetration path serves both
        // shapes.
        capsule.p0 = capsule.p1 = to_vector3(own.global_pose().t) * 100.0f;
        capsule.radius = own.radius() * 100.0f;
    } else if (own.type() == px::SHAPE_CAPSULE) {
        px::Capsule world;
        own.world_capsule(world);
        capsule = {to_vector3(world.segment.p0) * 100.0f, to_vector3(world.segment.p1) * 100.0f, world.radius * 100.0f};
    } else
        return {};
    const uint32_t count = std::min(overlaps(capsule, px::ALL_SHAPES, STATIC_MASK, true), EXAMINED);
    // Sums up what would move the body out of its obstacles; the body itself is not moved here.
    Vector3 push;
    for (uint32_t i = 0; i < count; ++i) {
        const Body *other = body_of(*overlap_buffer[i]);
        if (other != nullptr && other != &body) // the body's own shape is no obstacle to it
            accumulate_push(push, -capsule_penetration(*overlap_buffer[i], capsule, standing()));
    }
    return push;
}

} // namespace vko

namespace vko {

namespace {

using Self = DefaultPhysXMover;

int push_bool(lua_State *L, bool value)
{
    lua_pushboolean(L, value);
    return 1;
}

int push_number(lua_State *L, float value)
{
    lua_pushnumber(L, value);
    return 1;
}

// The script object is argument 1, so values start at 2. Anything that is not convertible to a
// number raises a Lua error.
float arg_number(lua_State *L) { return float(luaL_checknumber(L, 2)); }

int standing(lua_State *L, Self &self) { return push_bool(L, self.standing()); }
int standing_normal(lua_State *L, Self &self) { return script::return_vector3(L, self.state().standing_normal); }
int surface_velocity(lua_State *L, Self &self) { return script::return_vector3(L, self.state().surface_velocity); }
int surface_angular_velocity(lua_State *L, Self &self)
{
    return script::return_vector3(L, self.state().surface_angular_velocity);
}
int damping(lua_State *L, Self &self) { return push_number(L, self.state().damping); }
int set_damping(lua_State *L, Self &self)
{
    self.state().damping = arg_number(L);
    return 0;
}
int damp_standing(lua_State *L, Self &self) { return push_number(L, self.state().damp_standing); }
int set_damp_standing(lua_State *L, Self &self)
{
    self.state().damp_standing = arg_number(L);
    return 0;
}
int restitution(lua_State *L, Self &self) { return push_number(L, self.state().restitution * self.state().restitution); }
int set_restitution(lua_State *L, Self &self)
{
    self.state().restitution = restitution_factor(arg_number(L));
    return 0;
}
int stiff(lua_State *L, Self &self) { return push_bool(L, self.state().stiff); }
int set_stiff(lua_State *L, Self &self)
{
    // Lua truth applies: nil, false or no argument clear it, and the number 0 sets it.
    self.state().stiff = lua_toboolean(L, 2) != 0;
    return 0;
}
int uphill_cost(lua_State *L, Self &self) { return push_number(L, self.state().uphill_cost); }
int set_uphill_cost(lua_State *L, Self &self)
{
    self.state().uphill_cost = arg_number(L);
    return 0;
}

// Off the ground until a vertical pass finds floor again.
int jump(lua_State *, Self &self)
{
    self.state().ground = false;
    self.state().ground_from_penetration = false;
    // Falling speed is dropped, as the pull of up to 100 cm/s kept on the ground would eat into
    // the jump. Upward speed stays; the jump itself adds none, so the script sets it.
    if (self.velocity().z < 0.0f)
        self.set_velocity({self.velocity().x, self.velocity().y, 0.0f});
    return 0;
}

int standing_body(lua_State *L, Self &self)
{
    if (Body *body = self.state().standing_body.get())
        body->push(L);
    else
        lua_pushnil(L);
    return 1;
}

int velocity(lua_State *L, Self &self) { return script::return_vector3(L, self.velocity()); }
int sampled_velocity(lua_State *L, Self &self) { return script::return_vector3(L, self.sampled_velocity()); }

// A velocity that is not finite would poison every later position: refused
// before it is stored.
int set_velocity(lua_State *L, Self &self)
{
    const Vector3 v = script::arg_vector3(L, 2);
    if (!nice(v))
        return luaL_error(L, "nice(_velocity)");
    self.set_velocity(v);
    return 0;
}

int test_penetration(lua_State *L, Self &self)
{
    Vector3 from = script::arg_vector3(L, 2);
    Vector3 to = script::arg_vector3(L, 3);
    // The test corrects to in place; without a correction the script gets no result at all, not
    // nil.
    if (!self.penetration_test(from, to))
        return 0;
    return script::return_vector3(L, to);
}

int test_collision(lua_State *L, Self &self)
{
    const Vector3 from = script::arg_vector3(L, 2);
    const Vector3 to = script::arg_vector3(L, 3);
    SweepHit hit;
    try {
        // Sweeps without moving the mover. A failed check becomes a Lua error for the calling
        // script, unlike in checked_move(), which logs it and resets the mover.
        hit = capsule_sweep(self, from, to, false);
    } catch (const Self::CheckFailed &failed) {
        return luaL_error(L, "%s", failed.expression);
    }
    if (!hit.hit)
        return 0;
    script::return_vector3(L, hit.position);
    // The position is already on the Lua stack, so the 1 counts it along with the normal.
    return 1 + script::return_vector3(L, hit.normal);
}

int set_disable_penetration_check(lua_State *L, Self &self)
{
    self.state().penetration_check_disabled = lua_toboolean(L, 2) != 0;
    return 0;
}

int set_high_quality(lua_State *L, Self &self)
{
    // Replaces the whole tuning, so values changed one by one would be lost.
    self.state().tuning = mover_tuning(lua_toboolean(L, 2) != 0);
    return 0;
}

} // namespace

// The strings are the names scripts call, so changing one breaks its callers, while the functions
// behind them can be renamed freely.
void ScriptBinding<DefaultPhysXMover>::methods(ScriptMethods<DefaultPhysXMover> &m)
{
    m.custom_property<&standing>("standing");                                 // standing() -> boolean
    m.custom_property<&standing_normal>("standing_normal");                   // standing_normal() -> Vector3
    m.custom_property<&surface_velocity>("surface_velocity");                 // surface_velocity() -> Vector3, cm/s
    // surface_angular_velocity() -> Vector3, rad/s
    m.custom_property<&surface_angular_velocity>("surface_angular_velocity");
    m.custom_property<&damping>("damping");                                   // damping() -> number, 1/s
    m.custom_writer<&set_damping>("set_damping");                             // set_damping(number)
    m.custom_property<&damp_standing>("damp_standing");                       // damp_standing() -> number, 1/s
    m.custom_writer<&set_damp_standing>("set_damp_standing");                 // set_damp_standing(number)
    m.custom_property<&restitution>("restitution");                           // restitution() -> number
    m.custom_writer<&set_restitution>("set_restitution");                     // set_restitution(number): below 0 keeps nothing
    m.custom_property<&stiff>("stiff");                                       // stiff() -> boolean
    m.custom_writer<&set_stiff>("set_stiff");                                 // set_stiff(boolean)
    m.custom_property<&uphill_cost>("uphill_cost");                           // uphill_cost() -> number
    m.custom_writer<&set_uphill_cost>("set_uphill_cost");                     // set_uphill_cost(number)
    m.custom<&jump>("jump");                                                  // jump()
    m.custom_property<&standing_body>("standing_body");                       // standing_body() -> Body | nil
    m.custom_property<&velocity>("velocity");                                 // velocity() -> Vector3, cm/s
    m.custom_property<&sampled_velocity>("sampled_velocity");                 // sampled_velocity() -> Vector3
    m.custom_writer<&set_velocity>("set_velocity");                           // set_velocity(Vector3): finite only
    m.custom<&test_penetration>("test_penetration"); // test_penetration(from, to) -> corrected to | nothing
    m.custom<&test_collision>("test_collision");     // test_collision(from, to) -> position, normal | nothing
    // set_disable_penetration_check(boolean)
    m.custom<&set_disable_penetration_check>("set_disable_penetration_check");
    m.custom<&set_high_quality>("set_high_quality");                           // set_high_quality(boolean)
}

} // namespace vko
