// The capsule mover's motion resolution: how one frame's target becomes the
// new position. The penetration test frees the start, slope following bends
// the motion into the standing plane, the horizontal pass slides along walls
// on the ground or bounces in the air, and the vertical pass finds the
// ground. Bodies touched or stood on are told and pushed.

#include "physics/body.h"
#include "physics/bodytemplate.h"
#include "physics/capsulepenetration.h"
#include "physics/defaultphysxmoverstate.h"
#include "physics/physicsscene.h"
#include "physics/pose.h"
#include "platform/physx/scene.h"
#include "platform/physx/shape.h"
#include "utility/debugflags.h"
#include "veskox/math/nice.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vko {

using ps3_name_collision::Body;

namespace {

constexpr uint32_t MAX_HITS = 100;
constexpr uint32_t EXAMINED = 20;
constexpr int MAX_PROJECTIONS = 5;
const px::GroupsMask MOVER_MASK{2, 0, 0, 0};
constexpr uint32_t GENERAL_LINES = 0; // the engine root's debug line object for everything
constexpr uint32_t NORMAL_COLOR = 0xFFFF0000;
constexpr uint32_t PATH_COLOR = 0xFF0000FF;

px::SweepQueryHit sweep_buffer[MAX_HITS]; // one per process, main thread only
px::Shape *penetration_buffer[MAX_HITS];

using State = DefaultPhysXMover::State;

void check(bool ok, const char *expression)
{
    if (!ok)
        throw DefaultPhysXMover::CheckFailed{expression};
}

px::Scene *scene()
{
    PhysicsScene *active = PhysicsScene::active();
    return active != nullptr ? &active->scene() : nullptr;
}

// The nearest hit of a body that blocks the mover; a later hit wins only
// when strictly nearer.
const px::SweepQueryHit *nearest_blocking(const State &s, uint32_t count)
{
    const px::SweepQueryHit *best = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        const px::SweepQueryHit &h = sweep_buffer[i];
        const Body *body = h.hit_shape != nullptr ? body_of(*h.hit_shape) : nullptr;
        if (body == nullptr || callback_body(*body) || s.ignored.count(const_cast<Body *>(body)) != 0)
            continue;
        if (best == nullptr || h.t < best->t)
            best = &h;
    }
    return best;
}

// Floor while the slope is gentle; between the two floor angles only while
// the floor timer lasts.
void classify_floor(State &s, SweepHit &hit)
{
    const float z = hit.body != nullptr ? walk_cos(*hit.body, s.floor_cos) : s.floor_cos;
    const float h = s.hard_floor_cos;
    const float n = hit.normal.z;
    const float dt = s.last_step;
    if (n <= std::min(z, h)) {
        hit.floor = false;
        s.floor_timer += 2.0f * dt;
    } else if (n <= z) {
        s.floor_timer += (1.0f + (n - h) / (z - h)) * dt;
        hit.floor = s.floor_timer <= s.floor_timer_limit;
    } else {
        hit.floor = true;
        s.floor_timer = std::clamp(s.floor_timer - dt, 0.0f, 1.0f);
    }
}

// The engine's debug lines while "show_collision_mover" is on, else null.
LineObject3D *sweep_lines()
{
    static const idstring name("show_collision_mover");
    DebugFlags *flags = DebugFlags::instance();
    if (flags == nullptr || Vesko::instance() == nullptr || !flags->flag(name))
        return nullptr;
    return &Vesko::instance()->debug_line_object(GENERAL_LINES);
}

void draw_hit(const SweepHit &hit, const Vector3 &from, float radius)
{
    if (LineObject3D *lines = sweep_lines()) {
        lines->add_line(hit.contact_point, hit.contact_point + hit.normal * radius, NORMAL_COLOR);
        lines->add_line(from, hit.position, PATH_COLOR);
    }
}

} // namespace

SweepHit sweep_miss(const Vector3 &from, const Vector3 &to)
{
    if (LineObject3D *lines = sweep_lines())
        lines->add_line(from, to, PATH_COLOR);
    SweepHit miss;
    miss.position = to;
    return miss;
}

SweepHit capsule_sweep(DefaultPhysXMover &mover, const Vector3 &from, const Vector3 &to, bool nudge)
{
    if (from == to)
        return sweep_miss(from, to);
    State &s = mover.state();
    const float dist = (to - from).length();
    const Vector3 dir = (to - from).normalized();
    const float e = std::clamp(dist * 0.15f + 0.1f, 0.2f, 1.0f); // cm: the nudge of a purely vertical sweep
    Vector3 end = to;
    if (nudge && from.x == to.x && from.y == to.y) // a purely vertical motion goes slightly sideways
        end += Vector3{e, e, 0.0f};
    px::Scene *sc = scene();
    if (sc == nullptr)
        return sweep_miss(from, to);
    const px::Capsule capsule = scene_capsule(mover_capsule(from, mover.radius(), mover.height()));
    const uint32_t count =
        sc->linear_capsule_sweep(capsule, to_nx_vector((end - from) * 0.01f),
                                 px::SWEEP_STATICS | px::SWEEP_DYNAMICS | px::SWEEP_ALL_HITS, nullptr, MAX_HITS,
                                 sweep_buffer, nullptr, 0xffffffffu, &MOVER_MASK);
    const px::SweepQueryHit *best = nearest_blocking(s, std::min(count, MAX_HITS));
    if (best == nullptr || best->t >= 1.0f)
        return sweep_miss(from, to);
    float t = best->t;
    if (t < 0.0f) {
        check(t > -0.1f, "hit.t > -0.1f");
        t = 0.0f;
    }
    SweepHit hit;
    hit.hit = true;
    hit.t = t;
    hit.body = body_of(*best->hit_shape);
    hit.contact_point = to_vector3(best->point) * 100.0f;
    hit.normal = to_vector3(best->normal);
    if (!nice(hit.normal)) // a degenerate contact: straight back along the motion
        hit.normal = (from - to).normalized();
    hit.position = from * (1.0f - t) + to * t - dir * std::min(dist, 0.2f); // backed off the contact
    classify_floor(s, hit);
    draw_hit(hit, from, mover.radius());
    return hit;
}

namespace {

float velocity_length(const Vector3 &v) { return v.length(); }

// Removes from m its part into every stored plane it points into.
Vector3 constrain(Vector3 m, const Vector3 *planes, int count)
{
    for (int pass = 0; pass < MAX_PROJECTIONS; ++pass) {
        bool projected = false;
        for (int q = 0; q < count; ++q) {
            const float d = dot(planes[q], m);
            if (d < 1e-4f) { // one just projected out has 0 and counts again
                m -= planes[q] * d;
                projected = true;
            }
        }
        if (!projected)
            break;
    }
    return m;
}

// Keeps the part of v along n when it leaves the surface; the part into it
// comes back reversed, scaled by c.
Vector3 reflect(const Vector3 &v, const Vector3 &n, float c)
{
    const float b = dot(n, v);
    return b < 0.0f ? v - n * b + n * (-c * b) : v;
}

} // namespace

void DefaultPhysXMover::touch_body(const SweepHit &hit)
{
    Body *body = hit.body;
    if (body == nullptr)
        return;
    if (has_flag(*body, BodyTemplate::COLLISION_FORCE_FROM_MOVER) && body->motion() == Body::DYNAMIC)
        body->push(_mass * _s->push_force, _s->wanted_velocity * time_scale());
    if (_owner != nullptr)
        body->mover_collision_callback(*_owner, _velocity, hit.contact_point, hit.normal, sampled_velocity());
}

void DefaultPhysXMover::stand_on_body(const SweepHit &hit)
{
    Body *body = hit.body;
    if (body == nullptr || !has_flag(*body, BodyTemplate::GET_STANDING_WEIGHT))
        return;
    body->add_force_at(_gravity * 0.01f * _mass, hit.contact_point); // newtons: the mover's weight, every frame
    if (!_s->previous_ground) // just landed
        body->push_at(_mass, _velocity * time_scale(), hit.contact_point);
}

void DefaultPhysXMover::update_surface_velocity(const SweepHit &hit)
{
    State &s = *_s;
    s.surface_velocity = {};
    s.surface_angular_velocity = {};
    Body *body = hit.body;
    if (body == nullptr || body->motion() == Body::FIXED || !has_flag(*body, BodyTemplate::GIVE_STANDING_VELOCITY))
        return;
    s.surface_velocity = body->point_velocity(hit.contact_point) * time_scale();
    s.surface_angular_velocity = body->angular_velocity() * time_scale();
}

bool DefaultPhysXMover::penetration_test(Vector3 &start, Vector3 &target)
{
    State &s = *_s;
    if (s.penetration_check_disabled)
        return false;
    s.ground_from_penetration = false;
    const MoverCapsule capsule = mover_capsule(start, _radius, _height);
    px::Scene *sc = scene();
    if (sc == nullptr || !sc->check_overlap_capsule(scene_capsule(capsule), px::ALL_SHAPES, 0xffffffffu, &MOVER_MASK)) {
        s.last_free = start;
        return false;
    }
    uint32_t count = std::min(sc->overlap_capsule_shapes(scene_capsule(capsule), px::ALL_SHAPES, MAX_HITS,
                                                         penetration_buffer, nullptr, 0xffffffffu, &MOVER_MASK, true),
                              MAX_HITS);
    bool statics = false;
    for (uint32_t i = 0; i < count && !statics; ++i)
        if (const Body *body = body_of(*penetration_buffer[i]))
            statics = static_like(*body);
    if (!statics) { // only movable bodies: the start still counts as free to fall back to
        s.last_free = start;
        count = std::min(count, EXAMINED);
    }
    bool changed = false;
    for (uint32_t i = 0; i < count; ++i)
        changed |= penetration_push(*penetration_buffer[i], capsule, statics, start, target, changed);
    if (statics && s.have_last_free())
        start = s.last_free;
    return changed;
}

bool DefaultPhysXMover::penetration_push(const px::Shape &shape, const MoverCapsule &capsule, bool statics,
                                         const Vector3 &start, Vector3 &target, bool changed)
{
    State &s = *_s;
    Body *x = body_of(shape);
    if (x == nullptr)
        return false;
    if (statics && !static_like(*x)) { // through dynamic bodies while stuck in static ones
        s.ignored.insert(x);
        return false;
    }
    Vector3 p = -capsule_penetration(shape, capsule, standing());
    const Vector3 n = p.normalized();
    if (_owner != nullptr)
        x->mover_collision_callback(*_owner, x->velocity(), {_position.x, _position.y, _position.z + _height * 0.5f + _radius},
                                    n, sampled_velocity());
    if (callback_body(*x))
        return false;
    if (walk_cos(*x, s.floor_cos) < n.z) { // a floor-like push: only its vertical part remains
        s.ground_from_penetration = true;
        s.standing_body.assign(x);
        SweepHit floor;
        floor.hit = true;
        floor.body = x;
        floor.contact_point = start + p;
        floor.normal = n;
        update_surface_velocity(floor);
        p.x = 0.0f;
        p.y = 0.0f;
    }
    if (s.ground && s.standing_normal.z < -n.z) // a push down into the ground it stands on is taken out
        p -= s.standing_normal * dot(s.standing_normal, p);
    if (!static_like(*x))
        s.ignored.insert(x);
    return !changed && apply_push_out(start, target, p); // only the first push-out that changes the target
}

// One sweep of a horizontal pass: p moves to where it stops.
SweepHit DefaultPhysXMover::checked_sweep(Vector3 &p, const Vector3 &target)
{
    check(nice(p), "nice(current)");
    check(nice(target), "nice(target)");
    const SweepHit h = capsule_sweep(*this, p, target, true);
    p = h.position;
    check(nice(p), "nice(current)");
    return h;
}

void DefaultPhysXMover::slide_pass(Vector3 &p, Vector3 m)
{
    const int iterations = _s->tuning.pass_iterations;
    Vector3 planes[4];
    const Vector3 m0 = m;
    for (int i = 0; i < iterations; ++i) {
        const Vector3 target = p + m;
        const SweepHit h = checked_sweep(p, target);
        if (!h.hit)
            break;
        Vector3 r = target - p;
        check(nice(r), "nice(delta)");
        Vector3 n = h.normal;
        if (!h.floor && _velocity.z <= 0.0f) { // a wall stands upright for the slide
            n.z = 0.0f;
            n = n.normalized();
            r.z = 0.0f;
        }
        planes[i] = n;
        touch_body(h);
        m = constrain(r, planes, i + 1);
        if (dot(m0, m) <= 0.0f) // the slide would turn back against the wanted motion
            break;
    }
    check(nice(p), "nice(current)");
}

void DefaultPhysXMover::air_pass(Vector3 &p, Vector3 m)
{
    const float c = _s->restitution;
    for (int i = 0; i < _s->tuning.pass_iterations; ++i) {
        const Vector3 target = p + m;
        const SweepHit h = checked_sweep(p, target);
        if (!h.hit)
            break;
        touch_body(h);
        const Vector3 r = target - p;
        check(nice(r), "nice(delta)");
        m = reflect(r, h.normal, c);
        _velocity = reflect(_velocity, h.normal, c);
    }
    check(nice(p), "nice(current)");
}

// Moving down the higher stop came first; moving up the lower one.
SweepHit DefaultPhysXMover::vertical_sweep(const Vector3 &p, const Vector3 &target)
{
    const bool vertical = p.x == target.x && p.y == target.y && p.z != target.z;
    if (!vertical || !_s->tuning.dual_vertical_sweep)
        return capsule_sweep(*this, p, target, true);
    const SweepHit nudged = capsule_sweep(*this, p, target, true);
    const SweepHit straight = capsule_sweep(*this, p, target, false);
    if (target.z < p.z)
        return straight.position.z < nudged.position.z ? nudged : straight;
    return straight.position.z > nudged.position.z ? nudged : straight;
}

void DefaultPhysXMover::vertical_pass(Vector3 &p, const Vector3 &v)
{
    State &s = *_s;
    s.previous_ground = s.ground;
    s.ground = s.ground_from_penetration;
    Vector3 r = v;
    for (int i = 0; i < s.tuning.pass_iterations; ++i) {
        const Vector3 target = p + r;
        const SweepHit h = vertical_sweep(p, target);
        p = h.position;
        if (!h.hit)
            break;
        r = target - p;
        if (!h.floor) { // a wall: slide along it, losing the speed into it
            const Vector3 &n = h.normal;
            r -= n * dot(n, r);
            if (dot(n, _velocity) < 0.0f)
                _velocity -= n * dot(n, _velocity);
            continue;
        }
        s.ground = true;
        s.standing_normal = h.normal;
        s.standing_body.assign(h.body);
        update_surface_velocity(h);
        stand_on_body(h);
        break;
    }
    check(nice(p), "nice(current)");
}

// Bends d into the standing plane: downhill freely, uphill slowed by the
// uphill cost; answers the climb.
float DefaultPhysXMover::follow_slope(Vector3 &d) const
{
    const State &s = *_s;
    if (!s.ground || velocity_length(_velocity) <= 2.0f * velocity_length(s.surface_velocity))
        return 0.0f;
    const Vector3 &n = s.standing_normal;
    check(n.z != 0.0f, "_standing_normal.z != 0");
    const float rise = -(n.x * d.x + n.y * d.y) / n.z;
    if (rise < 0.0f) {
        d.z += rise;
        return 0.0f;
    }
    if (rise == 0.0f)
        return 0.0f;
    const float flat = d.x * d.x + d.y * d.y;
    const float j = s.uphill_cost * s.uphill_cost * rise * rise + flat;
    const float k = j != 0.0f ? std::sqrt(flat / j) : 0.0f;
    d.x *= k;
    d.y *= k;
    d.z -= k * rise;
    return k * rise;
}

void DefaultPhysXMover::move(const Vector3 &target)
{
    State &s = *_s;
    const Vector3 a = s.pending_offset;
    Vector3 b = _position - a;
    Vector3 t = target;
    s.pending_offset = {};
    s.ignored.clear();
    if (s.step_counter % s.tuning.penetration_period == 0)
        penetration_test(b, t);
    Vector3 d = t - b - a;
    const float lift = follow_slope(d);
    const Vector3 m{d.x + a.x, d.y + a.y, lift};
    const Vector3 v{0.0f, 0.0f, d.z + a.z};
    Vector3 p = b;
    if (m.length() <= s.tuning.small_move) { // carried into the next frame's move
        p = b + m;
        s.pending_offset = m;
    } else if (standing() || s.stiff)
        slide_pass(p, m);
    else
        air_pass(p, m);
    s.ignored.clear();
    if (!standing() || s.step_counter % s.tuning.vertical_pass_period == 0) {
        p -= s.pending_offset;
        vertical_pass(p, v);
        p += s.pending_offset;
    }
    _position = p;
}

} // namespace vko
