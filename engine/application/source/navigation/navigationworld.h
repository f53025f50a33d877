#pragma once

// What the navigation folder asks of the World its graphs and maps serve:
// units as scripts pass them, their handles and where they are, and the
// physics questions a navigation graph asks before it trusts a position or
// a link. The World publishes itself as this side too, so that navigation
// never includes the world above it.

#include "physics/slotmask.h"
#include "veskox/math/vector3.h"
#include "veskox/script/weakpointer.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <optional>

struct lua_State;

namespace vko {

class Unit;

// Which bodies a cast or an overlap sees; the label names the asker.
struct NavigationQuery {
    SlotMask slots = SlotMask::all();
    uint32_t required_ray_types = 1; // "body"
    uint32_t excluded_ray_types = 0;
    WeakPointer<Unit> ignored;
    const char *label = "";
};

// The closest hit of a line cast, in the cast's frame.
struct NavigationHit {
    bool hit = false;
    Vector3 position; // where the cast shape is at the hit: the contact point for a thin ray
    Vector3 normal;
    std::optional<float> walk_cos; // the hit body's own walk-angle cosine, when it has one
};

// An oriented box, or the rounded box of the same frame and extents (its
// forward sides, axis 1, capped by capsules of the side extent's radius).
struct NavigationBox {
    Vector3 axes[3]; // side, forward, up
    Vector3 centre;
    Vector3 half_extents;
    bool rounded = false;
};

// Line casts of one query and sphere radius made one after another (the
// samples of a walk): what they share is set up once for the run.
class NavigationLineCasts {
public:
    virtual ~NavigationLineCasts() = default;
    // As NavigationWorld::line_cast.
    virtual NavigationHit cast(const Vector3 &from, const Vector3 &to) = 0;
};

class NavigationWorld : public Singleton<NavigationWorld> {
public:
    // The unit of the script value at index: none for nil and for a unit
    // that is gone or no unit; a script error for a value that is no handle.
    virtual WeakPointer<Unit> weak_unit(lua_State *L, int index) = 0;
    // The unit's handle, or nil once it is gone.
    virtual void push_unit(lua_State *L, const WeakPointer<Unit> &unit) = 0;
    // The translation of the unit's world transform; none once it is gone.
    virtual std::optional<Vector3> unit_translation(const WeakPointer<Unit> &unit) = 0;

    // The closest hit from `from` to `to` of a sphere of that radius (a thin
    // ray for 0). Without a level nothing is hit.
    virtual NavigationHit line_cast(const NavigationQuery &query, const Vector3 &from, const Vector3 &to,
                                    float radius) = 0;
    // A run of such casts under one query and radius; the level is the one
    // of the moment it was made, and the run lives no longer than the call
    // that made it. Unless a world shares set-up between them, each is a
    // line_cast of its own.
    virtual std::unique_ptr<NavigationLineCasts> line_casts(const NavigationQuery &query, float radius);
    // Whether any body the query sees overlaps the box.
    virtual bool box_overlaps(const NavigationQuery &query, const NavigationBox &box) = 0;
};

// The run of a world that shares nothing between its casts.
class SeparateLineCasts : public NavigationLineCasts {
public:
    SeparateLineCasts(NavigationWorld &world, const NavigationQuery &query, float radius)
        : _world(world), _query(query), _radius(radius)
    {
    }
    NavigationHit cast(const Vector3 &from, const Vector3 &to) override
    {
        return _world.line_cast(_query, from, to, _radius);
    }

private:
    NavigationWorld &_world;
    NavigationQuery _query;
    float _radius;
};

inline std::unique_ptr<NavigationLineCasts> NavigationWorld::line_casts(const NavigationQuery &query, float radius)
{
    return std::make_unique<SeparateLineCasts>(*this, query, radius);
}

} // namespace vko
