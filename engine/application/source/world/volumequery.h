#pragma once

// Which units, bodies or phantoms lie in a region: a sphere, cone,
// cylinder, capsule, box, oriented box, camera cone or frustum, or
// everything, with a slot mask, a unit to ignore and the option words of
// the script form. One query lives on its caller's stack. Results go
// through the chains of world/querycollectors: the units of the slots
// are walked, or the scene is asked for the shapes in the region's box,
// and each item is then tested against the region itself.

#include "physics/slotmask.h"
#include "veskox/collections/collector.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"
#include "veskox/scene/boundingvolume.h"

#include "platform/physx/types.h"

#include <cstdint>
#include <vector>

struct lua_State;

namespace ps3_name_collision {
class Body;
}
namespace vko::px {
class Actor;
class Shape;
}

namespace vko {

class Object3D;

class Camera;
class PhysicsScene;
class Unit;
class UnitManager;

class VolumeQuery {
public:
    enum Kind : int32_t {
        NONE = 0,
        SPHERE = 1,
        CONE = 2,
        FRUSTUM = 3,
        AABB = 4,
        OBB = 5,
        GROWN_SPHERE = 6,
        CAPSULE = 7,
        CYLINDER = 8,
        EVERYTHING = 9,
        ALL = 10,
    };
    using Body = ps3_name_collision::Body;
    using Bodies = std::vector<Body *>;

    // The scene answers the physics overlaps, the manager the slot walks;
    // either may be null, and then finds nothing through it.
    explicit VolumeQuery(const PhysicsScene *scene, const UnitManager *units = nullptr)
        : _scene(scene), _units(units)
    {
    }

    // [unit,] {option word,} region word, its arguments, slots... An unknown
    // region word leaves the query without a region: it finds nothing.
    void read_script_args(lua_State *L, int first, int last);

    // A sphere, or with GROWN_SPHERE one grown by each tested item's radius.
    void set_sphere(const Vector3 &centre, float radius, Kind kind = SPHERE);
    // Cone (apex, base centre, base radius), capsule or cylinder.
    void set_segment(Kind kind, const Vector3 &a, const Vector3 &b, float radius);
    void set_aabb(const Vector3 &min, const Vector3 &max);
    // Each axis gives a box direction and its half extent.
    void set_obb(const Vector3 &centre, const Vector3 axes[3]);
    // A local volume under a world matrix.
    void set_volume(const BoundingVolume &local, const Matrix4 &pose);
    // Apex and the far rectangle's corners c1 to c4 (c1, c4 opposite).
    void set_frustum(const Vector3 &apex, const Vector3 corners[4]);
    // The camera's view of offset + (0, 0, length) with that base radius.
    void set_camera_cone(const Camera &camera, const Vector3 &offset, float radius, float length);
    // The camera's pyramid from the middle of p and q to the rectangle p, q at depth.
    void set_camera_frustum(const Camera &camera, const Vector3 &p, const Vector3 &q, float depth);
    void set_all() { _kind = ALL; }

    Kind kind() const { return _kind; }
    // Point A: what sorted finds measure distances from.
    const Vector3 &reference_point() const { return _a; }
    bool contains(const Vector3 &p, float extra_radius) const;
    // contains for a SPHERE region, which the finds' loops inline.
    bool sphere_contains(const Vector3 &p) const { return (p - _a).length_squared() <= _radius_squared; }
    // Some shape of the body's actor meets the region.
    bool overlaps_body(const Body &body) const;

    // The chains. Each finishes its collector; with no region it finds
    // nothing and finishes nothing.
    void find_bodies(Collector<Body *> &out) const;
    void find_units(Collector<Unit *> &out) const;
    void find_units_by_position(Collector<Unit *> &out) const;
    // The same, nearest to point A first.
    void sorted_find_bodies(Collector<Body *> &out) const;
    void sorted_find_units(Collector<Unit *> &out) const;
    void sorted_find_units_by_position(Collector<Unit *> &out) const;
    // The bodies (phantoms too for "all") whose shapes' bounds meet the
    // region's box, each once.
    void physics_overlap(Collector<Body *> &out) const;

    SlotMask slot_mask = SlotMask::all();
    Unit *ignored_unit = nullptr;
    bool force_physics = false;
    bool force_slot = false;
    bool intersect = false;
    bool disabled = false;

private:
    bool region_box(px::Bounds3 &box) const;
    bool shape_overlaps(const px::Shape &shape) const;
    bool frustum_may_meet(const px::Actor &actor) const;
    void walk_units(Collector<Unit *> &out) const;

    const PhysicsScene *_scene;
    const UnitManager *_units;
    Kind _kind = NONE;
    Vector3 _a, _b;
    Vector3 _corners[4];
    Vector3 _side_normals[4];
    Vector3 _far_normal;
    float _radius = 0.0f;
    float _radius_squared = 0.0f;
    Vector3 _axis;
    float _length_squared = 0.0f;
    Vector3 _box_max{-1.0f, -1.0f, -1.0f};
    Vector3 _box_min{1.0f, 1.0f, 1.0f};
    BoundingVolume _local;
    Matrix4 _pose, _inverse_pose;
};

// The script front ends: a query of the arguments from index first on, run
// sorted into a new table on the stack; answer 1.
enum class ScriptFind { BODIES, UNITS, UNITS_QUICK };
int script_find(lua_State *L, const PhysicsScene *scene, const UnitManager *units, int first, ScriptFind what);
// find_phantoms(position[, unit]): the unit's own phantoms left out.
int script_find_phantoms(lua_State *L, const PhysicsScene *scene, int first);

// The phantoms whose shapes' bounds hold the point, each once, then done.
void phantoms_at(const PhysicsScene &scene, const Vector3 &point, Collector<ps3_name_collision::Body *> &out);

} // namespace vko
