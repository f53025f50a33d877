#pragma once

// Which bodies lie in a region: a sphere, cone, cylinder, capsule, box,
// oriented box or everything, with a slot mask, a unit to ignore and the
// option words of the script form. One query lives on its caller's stack;
// the scene is asked for the shapes in the region's box and each body is
// then tested against the region itself.

#include "physics/slotmask.h"
#include "veskox/math/vector3.h"

#include "platform/physx/types.h"

#include <cstdint>
#include <vector>

struct lua_State;

namespace ps3_name_collision {
class Body;
}
namespace vko::px {
class Shape;
}
namespace vko::px {
class Shape;
}

namespace vko {

class PhysicsScene;
class Unit;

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
    using Bodies = std::vector<ps3_name_collision::Body *>;

    explicit VolumeQuery(const PhysicsScene *scene) : _scene(scene) {}

    // [unit,] {option word,} region word, its arguments, slots... An unknown
    // region word leaves the query without a region: it finds nothing.
    void read_script_args(lua_State *L, int first, int last);

    void set_sphere(const Vector3 &centre, float radius);
    // Cone (apex, base centre, base radius), capsule or cylinder.
    void set_segment(Kind kind, const Vector3 &a, const Vector3 &b, float radius);
    void set_aabb(const Vector3 &min, const Vector3 &max);
    // Each axis gives a box direction and its half extent.
    void set_obb(const Vector3 &centre, const Vector3 axes[3]);
    void set_all() { _kind = ALL; }

    Kind kind() const { return _kind; }
    bool contains(const Vector3 &p, float extra_radius) const;
    // Some shape of the body's actor meets the region.
    bool overlaps_body(const ps3_name_collision::Body &body) const;
    // Bodies of units in the region, nearest to point A first.
    void find_bodies(Bodies &out) const;
    // The bodies (phantoms too for "all") whose shapes' bounds meet the
    // region's box, each once.
    void physics_overlap(Bodies &out) const;

    SlotMask slot_mask = SlotMask::all();
    Unit *ignored_unit = nullptr;
    bool force_physics = false;
    bool force_slot = false;
    bool intersect = false;
    bool disabled = false;

private:
    bool region_box(px::Bounds3 &box) const;
    bool shape_overlaps(const px::Shape &shape) const;

    const PhysicsScene *_scene;
    Kind _kind = NONE;
    Vector3 _a, _b;
    float _radius = 0.0f;
    float _radius_squared = 0.0f;
    Vector3 _axis;
    float _length_squared = 0.0f;
    Vector3 _box_max{-1.0f, -1.0f, -1.0f};
    Vector3 _box_min{1.0f, 1.0f, 1.0f};
    Vector3 _obb_axes[3];
    Vector3 _obb_half;
};

// The phantoms whose shapes' bounds hold the point, each once.
void phantoms_at(const PhysicsScene &scene, const Vector3 &point, VolumeQuery::Bodies &out);

// The non-phantom bodies of units in the slots whose shapes meet the body's
// box, sphere and capsule shapes, the body itself included, each once.
void overlapping_bodies(const ps3_name_collision::Body &body, const SlotMask &slots, VolumeQuery::Bodies &out);

// A new array table of the bodies; answers 1.
int push_bodies(lua_State *L, const VolumeQuery::Bodies &bodies);

} // namespace vko
