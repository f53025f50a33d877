/*
 * Finds the physics bodies and units that lie in a region of space. A setter, called directly or
 * through read_script_args, fixes the region's kind and the fields that go with it; the
 * containment, bounding box and shape tests then switch on that kind. The find methods chain
 * collectors: candidates come from the physics scene or the unit manager, pass through collectors
 * that hold this query, and end in the caller's collector. Regions are kept in centimetres and
 * turned into metres on the way to the physics engine. Until a region is set, the find methods
 * find nothing.
 */
#include "world/volumequery.h"

#include "physics/body.h"
#include "physics/physicsscene.h"
#include "scene/scenemodel.h"
#include "veskox/scene/camera.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptcollectors.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "world/querycollectors.h"
#include "world/unit.h"
#include "world/unitmanager.h"

#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/shape.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cmath>
#include <string>

using ps3_name_collision::Body;

namespace vko {

namespace {

constexpr float SHORTEST = 0.0001f;  // cm: shorter axes and normals count as zero

// Everything handed to the physics engine goes through here and everything read back through
// centimetres(): 250 cm is 2.5 m there.
px::Vec3 metres(const Vector3 &v) { return {v.x * 0.01f, v.y * 0.01f, v.z * 0.01f}; }
Vector3 centimetres(const px::Vec3 &v) { return {v.x * 100.0f, v.y * 100.0f, v.z * 100.0f}; }
Vector3 min_of(const Vector3 &a, const Vector3 &b) { return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)}; }
Vector3 max_of(const Vector3 &a, const Vector3 &b) { return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}; }

// Squared distance from p to the endless line through a. The part of p - a along the axis is taken
// away and the rest measured, which needs a unit axis: with p - a = (3, 4, 10) and the axis along
// z, (3, 4, 0) is left, giving 25.
float line_distance_squared(const Vector3 &p, const Vector3 &a, const Vector3 &axis)
{
    const Vector3 d = p - a;
    return (d - axis * dot(axis, d)).length_squared();
}

// An oriented box in metres from a centre, three unit axes and half extents (cm).
px::Box make_box(const Vector3 &centre, const Vector3 axes[3], const Vector3 &half)
{
    px::Box box;
    box.center = metres(centre);
    box.extents = metres(half);
    // Each axis fills a column, not a row, so the rotation takes the box's own x direction to
    // axes[0].
    box.rot.row[0] = {axes[0].x, axes[1].x, axes[2].x};
    box.rot.row[1] = {axes[0].y, axes[1].y, axes[2].y};
    box.rot.row[2] = {axes[0].z, axes[1].z, axes[2].z};
    return box;
}

// The axis, then two axes across it, the first from the coordinate axis
// along which the axis is smallest.
void axes_along(const Vector3 &axis, Vector3 axes[3])
{
    const float x = std::fabs(axis.x), y = std::fabs(axis.y), z = std::fabs(axis.z);
    // The coordinate axis it is least along keeps the cross product long.
    const Vector3 e = x <= y && x <= z ? Vector3{1, 0, 0} : y <= z ? Vector3{0, 1, 0} : Vector3{0, 0, 1};
    // Only this product needs normalizing, since axis and e are seldom at right angles; the next
    // one is of two perpendicular unit vectors. The axis itself must be of unit length. For (0, 0,
    // 1), e is x, axes[0] becomes (0, 1, 0) and axes[1] (-1, 0, 0).
    axes[0] = cross(axis, e).normalized();
    axes[1] = cross(axis, axes[0]);
    axes[2] = axis;
}

} // namespace

// ---- the region

void VolumeQuery::set_sphere(const Vector3 &centre, float radius, Kind kind)
{
    // The kind is a parameter because several kinds are described by a centre and a radius and
    // differ only in how they are tested.
    _kind = kind;
    _a = centre;
    _radius = radius;
    _radius_squared = radius * radius;
}

// Sets up a cone, cylinder or capsule from a to b; a cone has its apex at a and the given radius
// at b. The unit axis and squared length are worked out once here for the point tests. If a and b
// coincide the squared length is zero, and a cone or cylinder then contains no point.
void VolumeQuery::set_segment(Kind kind, const Vector3 &a, const Vector3 &b, float radius)
{
    _kind = kind;
    _a = a;
    _b = b;
    _radius = radius;
    _radius_squared = radius * radius;
    _axis = (b - a).normalized();
    _length_squared = (b - a).length_squared();
}

// The corners are stored as given, so min must not exceed max on any axis, or no point can lie
// between them.
void VolumeQuery::set_aabb(const Vector3 &min, const Vector3 &max)
{
    _kind = AABB;
    _box_min = min;
    _box_max = max;
}

// Each axis carries both a direction and, as its length, a half extent: (0, 50, 0) makes the box
// 100 cm thick along y. The lengths go into the local box and the directions into the pose, which
// therefore has no scale.
void VolumeQuery::set_obb(const Vector3 &centre, const Vector3 axes[3])
{
    BoundingVolume local;
    Matrix4 pose;
    float half[3];
    for (int i = 0; i < 3; ++i) {
        const float length = axes[i].length();
        half[i] = length < SHORTEST ? 0.0f : length; // a vanishing axis gives a flat box
        pose.set_row(i, axes[i].normalized());
    }
    pose.set_translation(centre);
    local.max = {half[0], half[1], half[2]};
    local.min = local.max * -1.0f;
    local.flags = BoundingVolume::BOX_VALID;
    set_volume(local, pose);
}

// The inverse is kept beside the pose so that contains() can bring a point into the volume's own
// space, where the box is aligned with the axes whatever the pose does.
void VolumeQuery::set_volume(const BoundingVolume &local, const Matrix4 &pose)
{
    _kind = OBB;
    _local = local;
    _pose = pose;
    _inverse_pose = pose;
    _inverse_pose.invert();
}

// The corners must come row by row: 0 and 1 share an edge, 2 lies across from 0 along the other
// side, and 3 is diagonal to 0. With set_camera_frustum's order the side normals point outwards,
// which contains() and frustum_may_meet() rely on; a mirrored order would turn them inwards. The
// far plane is square to the line from the apex to the middle of corners 0 and 3.
void VolumeQuery::set_frustum(const Vector3 &apex, const Vector3 corners[4])
{
    _kind = FRUSTUM;
    _a = apex;
    std::copy(corners, corners + 4, _corners);
    const Vector3 c1 = corners[0] - apex, c2 = corners[1] - apex, c3 = corners[2] - apex, c4 = corners[3] - apex;
    _side_normals[0] = cross(c2, c1).normalized();
    _side_normals[1] = cross(c4, c2).normalized();
    _side_normals[2] = cross(c3, c4).normalized();
    _side_normals[3] = cross(c1, c3).normalized();
    _far_normal = ((corners[0] + corners[3]) * 0.5f - apex).normalized();
}

// The cone opens along the camera's z axis from the offset. Its radius is measured between two
// transformed points, so a scale in the camera's matrix reaches the radius as well as the length.
void VolumeQuery::set_camera_cone(const Camera &camera, const Vector3 &offset, float radius, float length)
{
    const Matrix4 &to_world = camera.world_matrix();
    const Vector3 base = to_world.transform_point(offset + Vector3{0, 0, length});
    const Vector3 rim = to_world.transform_point(offset + Vector3{0, radius, length});
    set_segment(CONE, to_world.transform_point(offset), base, (rim - base).length());
}

// p and q are opposite corners in camera space, and the apex lies midway between them. Their z
// counts only for the apex, as the far corners all take depth. With p (-10, -5, 0) and q (10, 5,
// 0) the apex is the camera's origin and corner 1 is (10, -5, depth).
void VolumeQuery::set_camera_frustum(const Camera &camera, const Vector3 &p, const Vector3 &q, float depth)
{
    const Matrix4 &to_world = camera.world_matrix();
    const Vector3 corners[4] = {to_world.transform_point({p.x, p.y, depth}), to_world.transform_point({q.x, p.y, depth}),
                                to_world.transform_point({p.x, q.y, depth}), to_world.transform_point({q.x, q.y, depth})};
    set_frustum(to_world.transform_point((p + q) * 0.5f), corners);
}

// Tests a single point in centimetres. The extra distance widens a GROWN_SPHERE only; the other
// kinds ignore it.
bool VolumeQuery::contains(const Vector3 &p, float extra) const
{
    switch (_kind) {
    case SPHERE:
        return sphere_contains(p);
    case CONE: {
        // f is how far the point lies along the axis, side its squared distance from it. With
        // radius 50 and length 100, a point 60 along and 20 aside gives 0.25 > 400 / 3600 and is
        // inside; 40 aside gives 0.44 and is out. Testing f > 0 first also keeps the division from
        // meeting zero.
        const float f = dot(_axis, p - _a);
        const float side = (p - _a - _axis * f).length_squared();
        // All squared: the radius grows linearly from the apex, so no root is needed.
        return f > 0.0f && f * f < _length_squared && _radius_squared / _length_squared > side / (f * f);
    }
    case FRUSTUM:
        // The four side planes pass through the apex and their normals point outwards, so being
        // beyond one of them is enough to be out. Points on a plane count as inside.
        for (const Vector3 &n : _side_normals)
            if (dot(n, p) > dot(n, _a))
                return false;
        return dot(_far_normal, p) <= dot(_far_normal, _corners[0]);
    case AABB:
        return _box_min.x <= p.x && p.x <= _box_max.x && _box_min.y <= p.y && p.y <= _box_max.y &&
               _box_min.z <= p.z && p.z <= _box_max.z;
    case OBB: {
        // Comparing in local space lets the stored radius and corners be used unchanged, even
        // under a scaled pose.
        const Vector3 local = _inverse_pose.transform_point(p);
        // Each part the volume has must hold the point: a sphere-and-box volume is their common part.
        if ((_local.flags & BoundingVolume::SPHERE_VALID) && local.length_squared() > _local.radius * _local.radius)
            return false;
        if ((_local.flags & BoundingVolume::BOX_VALID) &&
            !(_local.min.x <= local.x && local.x <= _local.max.x && _local.min.y <= local.y &&
              local.y <= _local.max.y && _local.min.z <= local.z && local.z <= _local.max.z))
            return false;
        return true;
    }
    case GROWN_SPHERE:
        return (p - _a).length() <= _radius + extra;
    case CAPSULE: {
        const float h = _length_squared;
        float d;
        if ((p - _a).length_squared() >= h)
            d = (p - _b).length_squared();
        else if ((p - _b).length_squared() >= h)
            d = (p - _a).length_squared();
        else
            d = line_distance_squared(p, _a, _axis);
        return d <= _radius_squared;
    }
    case CYLINDER: {
        // The sign of f must be tested by itself because squaring loses it: at length 100, a point
        // 30 behind the start would otherwise pass.
        const float f = dot(_axis, p - _a);
        return f > 0.0f && f * f < _length_squared && line_distance_squared(p, _a, _axis) < _radius_squared;
    }
    // These two part ways in the physics search: EVERYTHING still has a box from its centre and
    // radius, while ALL has no bounds and visits every actor.
    case EVERYTHING:
    case ALL:
        return true;
    default:
        return false;
    }
}

// Gives the region's axis-aligned bounds in metres for the physics scene's first, coarse search.
// They may be larger than the region but must not be smaller, or bodies would be lost before the
// finer tests. Returns false and leaves the box alone for kinds without bounds, such as ALL.
bool VolumeQuery::region_box(px::Bounds3 &box) const
{
    Vector3 lo, hi;
    const Vector3 r{_radius, _radius, _radius};
    switch (_kind) {
    case SPHERE:
    case GROWN_SPHERE:
    case EVERYTHING:
        lo = _a - r;
        hi = _a + r;
        break;
    case CONE:
    case CYLINDER:
    case CAPSULE:
        // A cone is widened by its full radius at the apex too, which only makes the box looser
        // there.
        lo = min_of(_a, _b) - r;
        hi = max_of(_a, _b) + r;
        break;
    case FRUSTUM:
        // The apex and the four far corners are all the corners a frustum has, so their extremes
        // bound it.
        lo = hi = _a;
        for (const Vector3 &c : _corners) {
            lo = min_of(lo, c);
            hi = max_of(hi, c);
        }
        break;
    case AABB:
        lo = _box_min;
        hi = _box_max;
        break;
    case OBB:
        if (_local.flags & BoundingVolume::BOX_VALID) {
            lo = hi = _pose.transform_point(_local.min);
            // The bits of the number choose max or min on x, y and z: corner 5 is max x, min y,
            // max z. Corner 0, all min, has already seeded the bounds. All eight are needed since
            // a rotation can make any of them the extreme.
            for (int corner = 1; corner < 8; ++corner) {
                const Vector3 c = _pose.transform_point({corner & 1 ? _local.max.x : _local.min.x,
                                                         corner & 2 ? _local.max.y : _local.min.y,
                                                         corner & 4 ? _local.max.z : _local.min.z});
                lo = min_of(lo, c);
                hi = max_of(hi, c);
            }
        } else if (_local.flags & BoundingVolume::SPHERE_VALID) {
            const Vector3 s{_local.radius, _local.radius, _local.radius};
            lo = _pose.translation() - s;
            hi = _pose.translation() + s;
        } else {
            return false; // a volume with neither part bounds nothing
        }
        break;
    default:
        return false;
    }
    box.min = metres(lo);
    box.max = metres(hi);
    return true;
}

// Whether the sphere about some shape's bounds lies, within its radius, on
// the inner side of the frustum's five planes: the cheap test before the boxes.
bool VolumeQuery::frustum_may_meet(const px::Actor &actor) const
{
    for (uint32_t i = 0; i < actor.shape_count(); ++i) {
        const px::Bounds3 bounds = actor.shape(i)->world_bounds();
        const Vector3 lo = centimetres(bounds.min), hi = centimetres(bounds.max);
        // The sphere reaches the corners of the bounds, so it encloses the whole shape: bounds of
        // 60 by 80 by 0 cm give a radius of 50.
        const Vector3 centre = (lo + hi) * 0.5f;
        const float radius = (hi - lo).length() * 0.5f;
        // The normals have unit length, so each difference is the distance in centimetres by which
        // the centre lies outside a plane. A centre 30 outside may still reach in with a radius of
        // 50.
        bool inside = dot(_far_normal, centre) - dot(_far_normal, _corners[0]) <= radius;
        for (const Vector3 &n : _side_normals)
            inside = inside && dot(n, centre) - dot(n, _a) <= radius;
        if (inside)
            return true;
    }
    return false;
}

// Tests one shape against the region with the physics engine's own overlap calls. Kinds it has no
// call for are stood in for by boxes, so a shape just outside a cone, cylinder or frustum can
// still count.
bool VolumeQuery::shape_overlaps(const px::Shape &shape) const
{
    switch (_kind) {
    case SPHERE:
    case GROWN_SPHERE:
        return shape.check_overlap_sphere({metres(_a), _radius * 0.01f});
    case AABB:
    case EVERYTHING: {
        px::Bounds3 box;
        return region_box(box) && shape.check_overlap_aabb(box);
    }
    case OBB: {
        // The engine's box takes unit axes and separate half extents, so the scale has to be moved
        // out of the pose's rows: a half extent of 10 with a row of length 2 becomes 20. The
        // centre is transformed separately because the local box need not lie about its origin.
        Vector3 axes[3], half = (_local.max - _local.min) * 0.5f;
        for (int i = 0; i < 3; ++i) // a scaled pose scales the box
            axes[i] = _pose.row(i).normalized();
        half = {half.x * _pose.row(0).length(), half.y * _pose.row(1).length(), half.z * _pose.row(2).length()};
        return shape.check_overlap_obb(make_box(_pose.transform_point((_local.max + _local.min) * 0.5f), axes, half));
    }
    case CAPSULE:
        return shape.check_overlap_capsule({{metres(_a), metres(_b)}, _radius * 0.01f});
    case CYLINDER:
    case CONE:
    case FRUSTUM: {
        // The starting values suit a cone or cylinder: b is the far centre and the radius the half
        // size both ways. A frustum replaces them.
        Vector3 axes[3], far_centre = _b, far_half{_radius, _radius, 0.0f};
        if (_kind == FRUSTUM) { // the far rectangle's own directions and half sizes
            far_centre = (_corners[0] + _corners[3]) * 0.5f;
            axes[0] = (_corners[1] - _corners[0]).normalized();
            axes[2] = (far_centre - _a).normalized();
            axes[1] = cross(axes[2], axes[0]);
            far_half = {(_corners[1] - _corners[0]).length() * 0.5f, (_corners[2] - _corners[0]).length() * 0.5f, 0};
        } else {
            axes_along(_axis, axes);
        }
        const float length = (far_centre - _a).length();
        if (_kind == CYLINDER)
            return shape.check_overlap_obb(make_box((_a + _b) * 0.5f, axes, {_radius, _radius, length * 0.5f}));
        // Three boxes narrowing towards the apex: shapes test boxes, not cones.
        for (int i = 0; i < 3; ++i) {
            // Each box runs from its own start to the far end. With length 300 and a far half size
            // of 60 they begin at 0, 100 and 200 with half sizes 20, 40 and 60. Each is as wide as
            // the region gets within its own third, so together they leave no part uncovered.
            const float near = length * static_cast<float>(i) / 3.0f;
            const float share = static_cast<float>(i + 1) / 3.0f;
            const Vector3 centre = _a + axes[2] * ((near + length) * 0.5f);
            if (shape.check_overlap_obb(make_box(centre, axes, {far_half.x * share, far_half.y * share, (length - near) * 0.5f})))
                return true;
        }
        return false;
    }
    // ALL ends up here and accepts every shape.
    default:
        return true;
    }
}

// One overlapping shape is enough. A body without an actor, or whose actor has no shapes, overlaps
// nothing, even when the kind is ALL.
bool VolumeQuery::overlaps_body(const Body &body) const
{
    px::Actor *actor = body.actor();
    if (actor == nullptr)
        return false;
    if (_kind == FRUSTUM && !frustum_may_meet(*actor)) // the box tests below are dearer
        return false;
    for (uint32_t i = 0; i < actor->shape_count(); ++i)
        if (shape_overlaps(*actor->shape(i)))
            return true;
    return false;
}

// ---- finding

void VolumeQuery::physics_overlap(Collector<Body *> &out) const
{
    // Each way out of this method calls done, also when nothing could be searched, so the
    // collector is told of the end whatever happens.
    if (_scene == nullptr)
        return out.done();
    const px::Scene &scene = _scene->scene();
    // ALL must be handled before the box search, as region_box() has no box for it and would end
    // the search empty.
    if (_kind == ALL) { // every actor's body, phantoms included, in the scene's order
        for (uint32_t i = 0; i < scene.actor_count(); ++i)
            if (Body *body = Body::of(scene.actors()[i]))
                out.collect(body);
        return out.done();
    }
    px::Bounds3 box;
    if (!region_box(box))
        return out.done();
    // The region's bounding box only; the collectors then test each body exactly.
    FindPhysicsReporter reporter(out, FindPhysicsReporter::BODIES);
    scene.overlap_aabb_shapes(box, px::ALL_SHAPES, 0, nullptr, &reporter);
    out.done();
}

// Passes on units by slot without looking at the region; that test is left to the collector.
// Without a unit manager it reports an empty search.
void VolumeQuery::walk_units(Collector<Unit *> &out) const
{
    if (_units == nullptr)
        return out.done();
    if (disabled)
        _units->collect_weak_units(out, slot_mask);
    else
        _units->collect_units(out, slot_mask);
}

void VolumeQuery::find_bodies(Collector<Body *> &out) const
{
    // An unset region returns before any collector is made, so out gets no call at all, not even
    // done.
    if (_kind == NONE)
        return;
    // Both routes end in this collector, which gets the query to test against. The usual route
    // starts from the physics scene; force_slot starts from the units and takes the bodies from
    // them, so it needs the unit manager instead of the scene.
    BodyFinderBodyCollector finder(out, *this);
    if (force_slot) {
        ExtractBodiesCollector extract(finder, *this);
        walk_units(extract);
    } else {
        physics_overlap(finder);
    }
}

void VolumeQuery::find_units(Collector<Unit *> &out) const
{
    if (_kind == NONE)
        return;
    // force_physics is looked at first and so wins over intersect.
    if (force_physics) {
        UnitsFromBodiesCollector units(out, *this);
        physics_overlap(units);
    } else if (intersect || _units == nullptr) {
        // This route also serves when there is no unit manager: walk_units() then ends the search
        // with nothing found, and the last branch can rely on having a manager to dereference.
        BodyFinderUnitCollector finder(out, *this, false);
        walk_units(finder);
    } else {
        find_units_at_body_places(*this, *_units, disabled, out);
    }
}

// Always goes through the units; force_physics does not change the route here.
void VolumeQuery::find_units_by_position(Collector<Unit *> &out) const
{
    if (_kind == NONE)
        return;
    BodyFinderUnitCollector finder(out, *this, true);
    walk_units(finder);
}

// Puts a sorting collector between the search and out. It is given _a as its point of reference: a
// sphere's centre, a segment's start or a frustum's apex.
void VolumeQuery::sorted_find_bodies(Collector<Body *> &out) const
{
    SortCollector<Body> sort(out, _a);
    find_bodies(sort);
}

void VolumeQuery::sorted_find_units(Collector<Unit *> &out) const
{
    SortCollector<Unit> sort(out, _a);
    find_units(sort);
}

void VolumeQuery::sorted_find_units_by_position(Collector<Unit *> &out) const
{
    SortCollector<Unit> sort(out, _a);
    find_units_by_position(sort);
}

void phantoms_at(const PhysicsScene &scene, const Vector3 &point, Collector<Body *> &out)
{
    FindPhysicsReporter reporter(out, FindPhysicsReporter::PHANTOMS);
    // Equal corners shrink the box to the point itself.
    const px::Bounds3 box{metres(point), metres(point)};
    scene.scene().overlap_aabb_shapes(box, px::ALL_SHAPES, 0, nullptr, &reporter);
    out.done();
}

// ---- script front ends

int script_find(lua_State *L, const PhysicsScene *scene, const UnitManager *units, int first, ScriptFind what)
{
    VolumeQuery query(scene, units);
    // Arguments are read up to the present top of the stack before a table collector exists, so
    // nothing it puts on the stack can be taken for an argument.
    query.read_script_args(L, first, lua_gettop(L));
    if (what == ScriptFind::BODIES) {
        LuaTableCollector<Body> table(L);
        query.sorted_find_bodies(table);
    } else {
        LuaTableCollector<Unit> table(L);
        if (what == ScriptFind::UNITS)
            query.sorted_find_units(table);
        else
            query.sorted_find_units_by_position(table);
    }
    return 1;
}

int script_find_phantoms(lua_State *L, const PhysicsScene *scene, int first)
{
    const Vector3 point = script::vector3_at(L, first);
    // The unit is optional: anything but a userdata in its place means that no unit is ignored.
    const Unit *ignored = lua_isuserdata(L, first + 1) ? script::resolve<Unit>(L, first + 1) : nullptr;
    // Made before the scene is checked, so the script gets its table back even without a scene.
    LuaTableCollector<Body> table(L);
    if (scene == nullptr)
        return 1;
    if (ignored == nullptr) {
        phantoms_at(*scene, point, table);
    } else {
        IgnorePhantomUnitCollector others(table, ignored);
        phantoms_at(*scene, point, others);
    }
    return 1;
}

// ---- script arguments

void VolumeQuery::read_script_args(lua_State *L, int first, int last)
{
    // Reads, in order, an optional unit to ignore, any number of option words, the region word
    // with its values, and the slot arguments. From here i is the next argument to read. For
    // "intersect", "sphere", a centre and 100 starting at 1, the region word is found at 2, its
    // values at 3 and 4, and the slots begin at 5.
    int i = first;
    if (i <= last && lua_isuserdata(L, i) && !lua_isstring(L, i)) {
        ignored_unit = script::resolve<Unit>(L, i);
        ++i;
    }
    // A missing or unsuitable argument becomes an empty word, which matches no option and no
    // region and so ends the reading.
    std::string word = i <= last && lua_isstring(L, i) ? lua_tostring(L, i) : "";
    ++i;
    for (;;) {
        if (word == "intersect")
            intersect = true;
        else if (word == "disabled")
            disabled = true;
        else if (word == "force_physics")
            force_physics = true;
        else if (word == "force_slot")
            force_slot = true;
        else
            break;
        word = i <= last && lua_isstring(L, i) ? lua_tostring(L, i) : "";
        ++i;
    }
    auto vec = [&](int k) { return script::vector3_at(L, k); };
    // luaL_checknumber raises a Lua error if the value is not a number.
    auto num = [&](int k) { return static_cast<float>(luaL_checknumber(L, k)); };
    if (word == "sphere") {
        set_sphere(vec(i), num(i + 1));
        i += 2;
    } else if (word == "cone" || word == "cylinder" || word == "capsule") {
        set_segment(word == "cone" ? CONE : word == "cylinder" ? CYLINDER : CAPSULE, vec(i), vec(i + 1), num(i + 2));
        i += 3;
    } else if (word == "aabb") {
        set_aabb(vec(i), vec(i + 1));
        i += 2;
    } else if (word == "obb") {
        // The centre comes first in the arguments, followed by the three half axes.
        const Vector3 axes[3] = {vec(i + 1), vec(i + 2), vec(i + 3)};
        set_obb(vec(i), axes);
        i += 4;
    } else if (word == "object") {
        // If the object does not resolve, no region is set and the search finds nothing; the unit
        // and camera words below behave alike.
        if (const Object3D *object = script::resolve<Object3D>(L, i))
            set_volume(object->local_bounding_volume(), object->world_matrix());
        i += 1;
    } else if (word == "unit") {
        const Unit *unit = script::resolve<Unit>(L, i);
        // A unit's volume comes from its scene model, so a unit without one gives no region.
        if (unit != nullptr && unit->scene_model() != nullptr)
            set_volume(unit->scene_model()->local_bounding_volume(), unit->transform_matrix());
        i += 1;
    } else if (word == "camera_cone") {
        if (const Camera *camera = script::resolve<Camera>(L, i))
            set_camera_cone(*camera, vec(i + 1), num(i + 2), num(i + 3));
        i += 4;
    } else if (word == "camera_frustum") {
        if (const Camera *camera = script::resolve<Camera>(L, i))
            set_camera_frustum(*camera, vec(i + 1), vec(i + 2), num(i + 3));
        i += 4;
    } else if (word == "all") {
        set_all();
    }
    if (_kind == NONE)
        return; // no region: nothing is found and nothing more is read
    // Slots are read from wherever the region left i. Each region word must therefore step i past
    // exactly its own values, as "cone" does with 3 and "camera_cone" with 4, and a new one has to
    // do likewise.
    slot_mask = SlotMask::from_script_args(L, i, last);
}

} // namespace vko
