#include "world/querycollectors.h"

#include "physics/body.h"
#include "scene/scenemodel.h"
#include "world/unit.h"
#include "world/unitmanager.h"
#include "world/volumequery.h"

#include "veskox/scene/object3d.h"

#include "platform/physx/actor.h"
#include "platform/physx/shape.h"

#include <algorithm>

namespace vko {

namespace {

bool in_slots(const ps3_name_collision::BodyOwner *owner, const SlotMask &slots)
{
    return owner != nullptr && slots.test(owner->slot());
}

// A unit the query may report: in its slots and not the one it ignores.
bool wanted(const VolumeQuery &query, const Unit *unit)
{
    return in_slots(unit, query.slot_mask) && unit != query.ignored_unit;
}

bool body_in_region(const VolumeQuery &query, const Body &body, float extra_radius)
{
    return query.intersect ? query.overlaps_body(body) : query.contains(body.root_position(), extra_radius);
}

float model_radius(const Unit &unit)
{
    return unit.scene_model() != nullptr ? unit.scene_model()->bounding_radius() : 0.0f;
}

// A unit the slot walk hands over: enabled unless disabled ones count too.
bool walked_and_wanted(const VolumeQuery &query, const Unit *unit, bool disabled_too)
{
    return (disabled_too || unit->enabled()) && wanted(query, unit);
}

// The walk's test of each body of each unit, place by place; inside(p, r)
// is the region's test of point p grown by r.
template <class Inside>
void walk_places(const VolumeQuery &query, const std::vector<UnitManager::BodyPlace> &places, bool disabled_too,
                 Inside inside, Collector<Unit *> &out)
{
    const Unit *taken = nullptr; // a unit's places lie together: after its first body inside, the rest go by
    for (const UnitManager::BodyPlace &place : places) {
        if (place.unit == taken)
            continue;
        const Object3D *root = place.root;
        if (root == nullptr || (root->parent() == nullptr && !root->dirty())) { // reading it changes nothing
            if (!inside(root != nullptr ? root->position() : Vector3{}, place.reach) ||
                !walked_and_wanted(query, place.unit, disabled_too) || place.body->actor() == nullptr)
                continue;
        } else if (!walked_and_wanted(query, place.unit, disabled_too) || place.body->actor() == nullptr ||
                   !inside(place.body->root_position(), place.reach)) { // brings its chain up to date, as the walk did
            continue;
        }
        if (!place.body->actor()->read_actor_flag(px::ACTOR_DISABLE_COLLISION)) {
            out.collect(place.unit);
            taken = place.unit;
        }
    }
}

} // namespace

float body_reach(const Body &body)
{
    const Vector3 size = body.shapes().bounds_max - body.shapes().bounds_min;
    return std::max(0.0f, std::max({size.x, size.y, size.z}) * 0.5f);
}

void find_units_at_body_places(const VolumeQuery &query, const UnitManager &units, bool disabled_too,
                               Collector<Unit *> &out)
{
    for (int32_t slot = 0; slot < UnitManager::SLOTS; ++slot) {
        if (!query.slot_mask.test(slot))
            continue;
        const auto &places = units.body_places(slot);
        auto sphere = [&](const Vector3 &p, float) { return query.sphere_contains(p); };
        auto any = [&](const Vector3 &p, float r) { return query.contains(p, r); };
        if (query.kind() == VolumeQuery::SPHERE)
            walk_places(query, places, disabled_too, sphere, out);
        else
            walk_places(query, places, disabled_too, any, out);
    }
    out.done();
}

bool FindPhysicsReporter::on_event(uint32_t count, px::Shape **shapes)
{
    // The bodies first, in a loop of their own: no read there waits on
    // another shape's, so the cache misses of many shapes overlap.
    _bodies.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        _bodies[i] = Body::of(&shapes[i]->actor());
    for (Body *body : _bodies) {
        if (body == nullptr || !(_mode & (body->phantom() ? PHANTOMS : BODIES)))
            continue;
        if (_passed.insert(body))
            next().collect(body);
    }
    return true;
}

void ExtractBodiesCollector::collect(Unit *const &unit)
{
    if (!wanted(_query, unit) || unit->scene_model() == nullptr)
        return;
    for (const auto &body : unit->scene_model()->bodies())
        next().collect(body.get());
}

void BodyFinderBodyCollector::collect(Body *const &body)
{
    if (body->actor() != nullptr && wanted(_query, body->unit()) && body_in_region(_query, *body, 0.0f))
        next().collect(body);
}

void BodyFinderUnitCollector::collect(Unit *const &unit)
{
    if (!wanted(_query, unit))
        return;
    if (_position_mode) {
        if (_query.contains(unit->position(), model_radius(*unit)))
            next().collect(unit);
        return;
    }
    if (unit->scene_model() == nullptr)
        return;
    for (const auto &body : unit->scene_model()->bodies()) {
        const px::Actor *actor = body->actor();
        if (actor == nullptr || !body_in_region(_query, *body, body_reach(*body)))
            continue;
        if (!actor->read_actor_flag(px::ACTOR_DISABLE_COLLISION)) // asked last: most bodies lie outside
            return next().collect(unit); // once, at its first body inside
    }
}

void UnitsFromBodiesCollector::collect(Body *const &body)
{
    Unit *unit = body->unit();
    if (body->actor() == nullptr || !wanted(_query, unit))
        return;
    if (body_in_region(_query, *body, model_radius(*unit)) && _passed.insert(unit))
        next().collect(unit);
}

void IgnorePhantomUnitCollector::collect(Body *const &body)
{
    if (body->unit() != _unit)
        next().collect(body);
}

Vector3 sort_position(const Body &body) { return body.world_position(); }
Vector3 sort_position(const Unit &unit) { return unit.position(); }

void Activate::collect(Body *const &body)
{
    if (body->motion() == Body::DYNAMIC)
        body->wake_up(1.0f);
}

} // namespace vko
