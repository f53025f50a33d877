#include "world/physiceffectwater.h"

#include "physics/body.h"
#include "physics/mover.h"
#include "utility/debugflags.h"
#include "world/physiceffectmanager.h"
#include "world/physiceffects.h"
#include "world/submergedvolume.h"
#include "world/unit.h"

#include "veskox/math/nice.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/script/protectedcall.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/vesko.h"
#include "veskox/xml/expression.h"

#include "lua.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <utility>

namespace vko {
namespace PhysicsEffects {

namespace {

using Body = ps3_name_collision::Body;

constexpr uint32_t GENERAL_LINES = 0;
constexpr uint32_t UNIT_WATER_COLOR = 0xff9999ff;
constexpr uint32_t BUOYANCY_COLOR = 0xffff0000;
constexpr uint32_t DRAG_COLOR = 0xff00ffff;
constexpr float LOWEST_LEVEL = -3.4028235e38f; // what a unit out of every water is told
constexpr int DRAG_ROUNDS = 5;

// The engine's debug lines while "show_water" is on, else null.
LineObject3D *water_lines()
{
    static const idstring name("show_water");
    DebugFlags *flags = DebugFlags::instance();
    if (flags == nullptr || Vesko::instance() == nullptr || !flags->flag(name))
        return nullptr;
    return &Vesko::instance()->debug_line_object(GENERAL_LINES);
}

// Unit length, or zero when too short to have a direction.
Vector3 direction_of(const Vector3 &v) { return v.length() < 0.0001f ? Vector3{} : v.normalized(); }

template <class Object> struct Entry {
    WeakPointer<Object> object;
    WaterTracker::Sample sample;
    bool reported = false; // its one line about an unusable body or a bad value was written
};

// Keep the first sample of the frame unless a later one has a higher surface.
template <class Object>
void record(std::map<const Object *, Entry<Object>> &entries, Object &object, float level, const Vector3 &flow,
            const Vector3 &normal, const WaterAction &water, ScriptRef callback)
{
    Entry<Object> &entry = entries[&object];
    if (entry.sample.touched && level <= entry.sample.level) // in two waters, the higher surface holds it
        return;
    entry.object.assign(&object);
    entry.sample = {level, flow, normal, true, &water, std::move(callback)};
}

// callback(event, object, fraction, position, normal, level); a script error
// goes on to the frame's caller.
template <class Object>
void call_back(const WaterTracker::Sample &sample, const char *event, Object &object, float fraction,
               const Vector3 &position)
{
    if (!sample.callback.valid())
        return;
    script::protected_call(sample.callback.main_state(), [&](lua_State *L) {
        sample.callback.push(L);
        lua_pushstring(L, event);
        object.push(L);
        lua_pushnumber(L, fraction);
        script::push_vector3(L, position);
        script::push_vector3(L, sample.normal);
        lua_pushnumber(L, sample.level);
        lua_call(L, 6, 0);
    });
}

// The enter (1) or exit (2) that set_water_state answered, called back.
void tell(const WaterTracker::Sample &sample, Body &body, int32_t result, float fraction, const Vector3 &position)
{
    if (result != 0)
        call_back(sample, result == 1 ? "enter" : "exit", body, result == 1 ? fraction : 0.0f, position);
}

void leave(const WaterTracker::Sample &sample, Body &body, const Vector3 &position)
{
    tell(sample, body, body.set_water_state(0.0f, std::nullopt, std::nullopt, idstring()), 0.0f, position);
}

// cm³: from the body's own density when it has one, else its shapes' volume.
float water_volume(const Body &body)
{
    const float displaced = body.displaced_volume();
    return displaced > 0.0f ? displaced : body.shapes().total_volume * 1000000.0f;
}

// What the computation divides by; a body lacking one is skipped, told once.
bool usable(Entry<Body> &entry, const Body &body, const OOBB &box)
{
    const Vector3 &h = box.half_extents;
    const char *lack = body.shapes().shapes.empty()          ? "has no shape(s)"
                       : h.x * h.y * h.z <= 0.0f             ? "has no box volume"
                       : water_volume(body) <= 0.0f          ? "has no water volume"
                       : body.mass() <= 0.0f                 ? "has no mass"
                                                             : nullptr;
    if (lack != nullptr && !entry.reported) {
        ERR << "[PhysicEffects] Body(" << body.name().s() << ") " << lack << std::endl;
        entry.reported = true;
    }
    return lack == nullptr;
}

// A heavy body lying still: its fraction from its bounds, no force.
void rest(const WaterTracker::Sample &sample, Body &body, const OOBB &box)
{
    Vector3 low = box.corner(0), high = low;
    for (int k = 1; k < 8; ++k) {
        const Vector3 c = box.corner(k);
        low = {std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
        high = {std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
    }
    const float span = high.z - low.z;
    const float fraction = span > 0.0f ? std::clamp((sample.level - low.z) / span, 0.0f, 1.0f) : 0.0f;
    const Vector3 at((low.x + high.x) * 0.5f, (low.y + high.y) * 0.5f, sample.level);
    if (fraction > 0.0f)
        tell(sample, body, body.set_water_state(fraction, at, sample.normal, sample.water->surface), fraction, at);
    else
        tell(sample, body, body.set_water_state(0.0f, std::nullopt, std::nullopt, idstring()), 0.0f, at);
}

// The water's values for one body, evaluated when it is updated.
struct Water {
    float density;
    Vector3 gravity;
    float velocity_damp;
    float rotation_damp;
};

Water evaluate(EffectManager &manager, const WaterAction &water)
{
    Expression &e = manager.evaluator();
    return {e.evaluate_float(water.density), e.evaluate_vector3(water.gravity), e.evaluate_float(water.velocity_damp),
            e.evaluate_float(water.rotation_damp)};
}

// The drag that, applied over dt, gives the relative velocity it was
// computed from: a few rounds of the quadratic law on the predicted speed.
Vector3 implicit_drag(const Vector3 &u, const Vector3 &others, float area, const Water &water, float mass, float dt)
{
    const Vector3 w = u + others * (dt / mass);
    float s = w.length();
    if (s <= 0.0f)
        return {};
    Vector3 drag;
    for (int round = 0; round < DRAG_ROUNDS; ++round) {
        const float c = 0.25f * (s + 1.0f) * area * water.velocity_damp * water.density;
        drag = w * -(c / (1.0f + c * dt / mass));
        const float next = (u + (drag + others) * (dt / mass)).length();
        // Close enough: within 0.1 m/s or a tenth of the speed.
        if (std::fabs(next - s) < 0.1f || (s > 0.0f && next / s > 0.9f && next / s < 1.1f))
            break;
        s = next;
    }
    return drag;
}

// m², the box seen along the unit direction d.
float projected_area(const OOBB &box, const Vector3 &d)
{
    const Vector3 &h = box.half_extents;
    return 4.0f *
           (std::fabs(dot(box.axis(0), d)) * h.y * h.z + std::fabs(dot(box.axis(1), d)) * h.x * h.z +
            std::fabs(dot(box.axis(2), d)) * h.x * h.y) *
           0.0001f;
}

} // namespace

struct WaterTracker::State {
    std::map<const Unit *, Entry<Unit>> units;
    std::map<const Body *, Entry<Body>> bodies;

    void update_unit(Entry<Unit> &entry);
    void update_body(Entry<Body> &entry, EffectManager &manager, float dt);
    void float_body(Entry<Body> &entry, Body &body, const OOBB &box, const Water &water, float dt);
    template <class Map> static void forget_untouched(Map &entries);
};

void WaterTracker::State::update_unit(Entry<Unit> &entry)
{
    Unit *unit = entry.object.get();
    if (unit == nullptr)
        return;
    const Sample &s = entry.sample;
    // Untouched this frame: out of every water, which the unit hears as its exit.
    const int32_t result = s.touched ? unit->set_water_level(s.level, s.flow, s.normal)
                                     : unit->set_water_level(LOWEST_LEVEL, {}, {0, 0, 1});
    const Vector3 at = unit->local_position();
    if (LineObject3D *lines = water_lines(); lines != nullptr && s.touched && s.level > at.z) {
        const float radius = unit->mover() != nullptr ? unit->mover()->radius() : 0.0f;
        lines->add_cylinder(at, {at.x, at.y, s.level}, radius, UNIT_WATER_COLOR, 16, 2, 4);
    }
    if (result == 1)
        call_back(s, "enter", *unit, unit->water_fraction(), at);
    else if (result == 2)
        call_back(s, "exit", *unit, 0.0f, at);
}

void WaterTracker::State::update_body(Entry<Body> &entry, EffectManager &manager, float dt)
{
    Body *body = entry.object.get();
    if (body == nullptr)
        return;
    if (!entry.sample.touched) {
        leave(entry.sample, *body, body->center_of_mass());
        return;
    }
    const OOBB box = body->oobb();
    if (!usable(entry, *body, box))
        return;
    const Water water = evaluate(manager, *entry.sample.water);
    const float volume = water_volume(*body) * 0.000001f;
    // Clearly heavier than water and nearly still: it lies on the bottom, and
    // forces on it would only make it jitter there.
    if ((body->mass() / volume) / water.density > 1.1f && (body->velocity() * 0.01f).length() < 0.1f) {
        rest(entry.sample, *body, box);
        return;
    }
    float_body(entry, *body, box, water, dt);
}

void WaterTracker::State::float_body(Entry<Body> &entry, Body &body, const OOBB &box, const Water &water, float dt)
{
    Sample &s = entry.sample;
    const Vector3 n = direction_of(s.normal);
    const Vector3 centre = box.center();
    const VolumeCentroid under = submerged_volume(box, {{centre.x, centre.y, s.level}, n}, water_lines());
    if (under.volume <= 0.0f) {
        leave(s, body, body.center_of_mass());
        return;
    }
    const Vector3 &h = box.half_extents;
    const float mass = body.mass();
    const float body_volume = water_volume(body) * 0.000001f;
    // The body fills only part of its box; its part under water is taken alike.
    const float fill = body_volume / (8.0f * h.x * h.y * h.z * 0.000001f);
    const float volume = under.volume * fill * 0.000001f; // m³ of the body's own volume under water
    const float fraction = volume / body_volume;
    tell(s, body, body.set_water_state(fraction, under.centroid, s.normal, s.water->surface), fraction,
         under.centroid);

    const Vector3 buoyancy = water.gravity * -(water.density * volume);
    const Vector3 weight = water.gravity * mass; // only to predict the step: the scene applies gravity itself
    const Unit *unit = body.unit();
    if (unit != nullptr && s.water->no_drift_slots.test(unit->slot())) // these ride the surface, never carried off
        s.flow = {0.0f, 0.0f, s.flow.z};
    const Vector3 u = body.velocity() * 0.01f - s.flow;
    const float area = projected_area(box, direction_of(u));
    const Vector3 drag = implicit_drag(u, weight + buoyancy, area, water, mass, dt);
    const Vector3 omega = body.angular_velocity();
    const float k = std::min(omega.length(), 1.0f); // a spinning body takes it at its centre of mass
    const Vector3 com = body.center_of_mass();
    const Vector3 at = under.centroid * (1.0f - k) + com * k;
    const Vector3 damping = omega * -(water.rotation_damp * 5.0f);
    if (!finite(buoyancy + drag) || !finite(at) || !finite(damping)) {
        if (!entry.reported)
            ERR << "[PhysicEffects] Bad value in water action " << s.water->name.s() << std::endl;
        entry.reported = true;
        return;
    }
    body.add_force_at(buoyancy + drag, at);
    body.rot_accelerate(damping);
    if (LineObject3D *lines = water_lines()) {
        lines->add_line(under.centroid, under.centroid + buoyancy * (10.0f / mass), BUOYANCY_COLOR);
        lines->add_line(com, com + drag * (10.0f / mass), DRAG_COLOR);
    }
}

template <class Map> void WaterTracker::State::forget_untouched(Map &entries)
{
    for (auto entry = entries.begin(); entry != entries.end();) {
        if (!entry->second.sample.touched) {
            entry = entries.erase(entry);
            continue;
        }
        entry->second.sample.touched = false;
        ++entry;
    }
}

WaterTracker::WaterTracker() : _d(std::make_unique<State>()) {}

WaterTracker::~WaterTracker() = default;

void WaterTracker::record_body_sample(Body &body, float level, const Vector3 &flow, const Vector3 &normal,
                                      const WaterAction &water, ScriptRef callback)
{
    record(_d->bodies, body, level, flow, normal, water, std::move(callback));
}

void WaterTracker::record_unit_sample(Unit &unit, float level, const Vector3 &flow, const Vector3 &normal,
                                      const WaterAction &water, ScriptRef callback)
{
    record(_d->units, unit, level, flow, normal, water, std::move(callback));
}

void WaterTracker::update(EffectManager &manager, float dt)
{
    for (auto &[key, entry] : _d->units)
        _d->update_unit(entry);
    for (auto &[key, entry] : _d->bodies)
        _d->update_body(entry, manager, dt);
    // After the updates, which told the untouched ones they left: each exit is heard once.
    State::forget_untouched(_d->units);
    State::forget_untouched(_d->bodies);
}

void WaterTracker::leave_all()
{
    // Taken out first: what the callbacks record meanwhile is not walked here.
    auto units = std::exchange(_d->units, {});
    auto bodies = std::exchange(_d->bodies, {});
    for (auto &[key, entry] : units) {
        entry.sample.touched = false;
        _d->update_unit(entry);
    }
    for (auto &[key, entry] : bodies)
        if (Body *body = entry.object.get())
            leave(entry.sample, *body, body->center_of_mass());
}

const WaterTracker::Sample *WaterTracker::body_sample(const Body &body) const
{
    auto found = _d->bodies.find(&body);
    return found != _d->bodies.end() ? &found->second.sample : nullptr;
}

const WaterTracker::Sample *WaterTracker::unit_sample(const Unit &unit) const
{
    auto found = _d->units.find(&unit);
    return found != _d->units.end() ? &found->second.sample : nullptr;
}

} // namespace PhysicsEffects
} // namespace vko
