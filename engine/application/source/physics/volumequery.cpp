/*
 * Finds physics bodies by region in two stages. The physics scene is first asked for shapes near
 * an axis-aligned box around the region, and the bodies behind them are then filtered by unit,
 * slot and exact region, and sorted by distance. Regions are kept in centimetres and converted to
 * metres just where they are handed to the physics engine. A setter or the script reader has to
 * choose the region before a search, since a query without one finds nothing. The free functions
 * at the end reuse the same scene calls for phantoms at a point and for bodies touching another
 * body.
 */
#include "physics/volumequery.h"

#include "physics/body.h"
#include "physics/physicsscene.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "world/unit.h"

#include "platform/physx/actor.h"
#include "platform/physx/scene.h"
#include "platform/physx/shape.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

using ps3_name_collision::Body;

namespace vko {

namespace {

constexpr float HUGE_EXTENT = 1e18f; // m: every shape of a scene lies inside

// Centimetres to metres: 250 becomes 2.5.
px::Vec3 metres(const Vector3 &v) { return {v.x * 0.01f, v.y * 0.01f, v.z * 0.01f}; }
Vector3 min_of(const Vector3 &a, const Vector3 &b) { return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)}; }
Vector3 max_of(const Vector3 &a, const Vector3 &b) { return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}; }

// Squared distance from p to the endless line through a. The axis must have unit length, or the
// part taken away along it is wrong. With p - a = (3, 4, 50) and the axis along z, (3, 4, 0) is
// left, giving 25.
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
    // The axes become the columns of the matrix, so each row collects one component of all three.
    // Filling the rows with the axes would turn the box the opposite way.
    box.rot.row[0] = {axes[0].x, axes[1].x, axes[2].x};
    box.rot.row[1] = {axes[0].y, axes[1].y, axes[2].y};
    box.rot.row[2] = {axes[0].z, axes[1].z, axes[2].z};
    return box;
}

// Passes each body once: non-phantoms, and phantoms too when asked.
class FindPhysicsReporter : public px::UserEntityReport<px::Shape *> {
public:
    FindPhysicsReporter(VolumeQuery::Bodies &out, bool bodies, bool phantoms)
        : _out(out), _bodies(bodies), _phantoms(phantoms)
    {
    }
    // The engine reports shapes, and a body with several shapes can turn up more than once, in one
    // batch or across batches.
    bool on_event(uint32_t count, px::Shape **shapes) override
    {
        for (uint32_t i = 0; i < count; ++i) {
            Body *body = static_cast<Body *>(shapes[i]->actor().user_data);
            // A phantom is judged by one flag and any other body by the other. Actors without a
            // body behind them are skipped.
            if (body == nullptr || !(body->phantom() ? _phantoms : _bodies))
                continue;
            // The search runs over the whole output list, so a body the caller had already put
            // there is not added again. First-reported order is kept.
            if (std::find(_out.begin(), _out.end(), body) == _out.end())
                _out.push_back(body);
        }
        // True asks the engine to go on reporting; false would end the query early.
        return true;
    }

private:
    VolumeQuery::Bodies &_out;
    bool _bodies;
    bool _phantoms;
};

} // namespace

// ---- the region

void VolumeQuery::set_sphere(const Vector3 &centre, float radius)
{
    _kind = SPHERE;
    _a = centre;
    _radius = radius;
    _radius_squared = radius * radius;
}

// The order of the ends matters: _axis points from a to b, and a is the cone's apex. With a equal
// to b the squared length is 0, so a cone or cylinder holds no point while a capsule acts as a
// sphere.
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

void VolumeQuery::set_aabb(const Vector3 &min, const Vector3 &max)
{
    // The corners are stored as given, not sorted. If min exceeds max on some axis, contains()
    // rejects every point.
    _kind = AABB;
    _box_min = min;
    _box_max = max;
}

void VolumeQuery::set_obb(const Vector3 &centre, const Vector3 axes[3])
{
    _kind = OBB;
    // The centre goes into _b here, unlike the sphere, which keeps its centre in _a.
    _b = centre;
    float half[3];
    for (int i = 0; i < 3; ++i) {
        // An axis vector carries direction and half extent together: (10, 10, 0) gives a half
        // extent of 14.14 along (0.707, 0.707, 0). Lengths under 0.0001 count as a flat side.
        half[i] = axes[i].length() < 0.0001f ? 0.0f : axes[i].length();
        _obb_axes[i] = axes[i].normalized();
    }
    _obb_half = {half[0], half[1], half[2]};
}

// Points on the surface count as inside for spheres, boxes and capsules, but not for cones and
// cylinders. Of all the kinds, GROWN_SPHERE alone uses extra.
bool VolumeQuery::contains(const Vector3 &p, float extra) const
{
    switch (_kind) {
    case SPHERE:
        return (p - _a).length_squared() <= _radius_squared;
    case CONE: {
        const float f = dot(_axis, p - _a);
        const float side = (p - _a - _axis * f).length_squared();
        // Compares squared slopes, which avoids a square root; f > 0 is tested first, so the
        // division by f * f is not reached at the apex. For length 100 and radius 50 the limit is
        // 0.25: at f = 50 a point 20 off the axis gives 400 / 2500 = 0.16 and is inside, one 30
        // off gives 0.36 and is outside.
        return f > 0.0f && f * f < _length_squared && _radius_squared / _length_squared > side / (f * f);
    }
    case AABB:
        return _box_min.x <= p.x && p.x <= _box_max.x && _box_min.y <= p.y && p.y <= _box_max.y &&
               _box_min.z <= p.z && p.z <= _box_max.z;
    case OBB:
        // The offset from the centre is projected on each box axis, and one projection beyond its
        // half extent is enough to reject the point.
        for (int i = 0; i < 3; ++i)
            if (std::fabs(dot(p - _b, _obb_axes[i])) > _obb_half[i])
                return false;
        return true;
    case GROWN_SPHERE:
        return (p - _a).length() <= _radius + extra;
    case CAPSULE: {
        const float h = _length_squared;
        float d;
        // The distances to the two ends decide what to measure against: an end, or the line
        // between them. With ends at z 0 and 100 and radius 10, a point at z 108 is at least a
        // segment length from _a, so it is measured from _b: 8, inside the cap.
        if ((p - _a).length_squared() >= h)
            d = (p - _b).length_squared();
        else if ((p - _b).length_squared() >= h)
            d = (p - _a).length_squared();
        else
            d = line_distance_squared(p, _a, _axis);
        return d <= _radius_squared;
    }
    case CYLINDER: {
        const float f = dot(_axis, p - _a);
        // Both end faces are excluded, so a point level with _a is outside.
        return f > 0.0f && f * f < _length_squared && line_distance_squared(p, _a, _axis) < _radius_squared;
    }
    case EVERYTHING:
    case ALL:
        return true;
    default:
        return false;
    }
}

// Gives an enclosing box in metres, ready for the engine. False means the kind has no such box,
// and the output is then left untouched.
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
        // The radius is added on every axis whatever the direction of the segment. That is looser
        // than needed, but the box must not miss a shape, and later tests narrow the result.
        lo = min_of(_a, _b) - r;
        hi = max_of(_a, _b) + r;
        break;
    case AABB:
        lo = _box_min;
        hi = _box_max;
        break;
    case OBB: {
        Vector3 extent;
        // Each turned axis adds its absolute share to the upright box. Half extents 10 and 5
        // turned 45 degrees about z reach 0.707 * 10 + 0.707 * 5 = 10.6 along x.
        for (int i = 0; i < 3; ++i)
            extent = extent + Vector3{std::fabs(_obb_axes[i].x), std::fabs(_obb_axes[i].y),
                                      std::fabs(_obb_axes[i].z)} *
                                  _obb_half[i];
        lo = _b - extent;
        hi = _b + extent;
        break;
    }
    default:
        return false;
    }
    box.min = metres(lo);
    box.max = metres(hi);
    return true;
}

// Tests real shapes, unlike contains(), which tests one point. Cones and cylinders are
// approximated with oriented boxes.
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
    case OBB:
        return shape.check_overlap_obb(make_box(_b, _obb_axes, _obb_half));
    case CAPSULE:
        return shape.check_overlap_capsule({{metres(_a), metres(_b)}, _radius * 0.01f});
    case CYLINDER:
    case CONE: {
        const float x = std::fabs(_axis.x), y = std::fabs(_axis.y), z = std::fabs(_axis.z);
        // Picks the world axis least aligned with _axis, so the cross product below cannot shrink
        // to nearly zero. For an axis along z this is x.
        const Vector3 e = x <= y && x <= z ? Vector3{1, 0, 0} : y <= z ? Vector3{0, 1, 0} : Vector3{0, 0, 1};
        const Vector3 u = cross(_axis, e).normalized();
        const Vector3 axes[3] = {u, cross(_axis, u), _axis};
        const float length = std::sqrt(_length_squared);
        // The box encloses the cylinder, so a shape that touches just a corner of it, up to 1.41
        // radii from the axis, counts as overlapping.
        if (_kind == CYLINDER)
            return shape.check_overlap_obb(make_box((_a + _b) * 0.5f, axes, {_radius, _radius, length * 0.5f}));
        for (int i = 0; i < 3; ++i) { // three boxes narrowing towards the apex
            // All three boxes end at the base and start ever further from the apex. For length 90
            // and radius 30 they span 0 to 90 with half width 10, 30 to 90 with 20, and 60 to 90
            // with 30.
            const float near = length * static_cast<float>(i) / 3.0f;
            const float width = _radius * static_cast<float>(i + 1) / 3.0f;
            const Vector3 centre = _a + _axis * ((near + length) * 0.5f);
            if (shape.check_overlap_obb(make_box(centre, axes, {width, width, (length - near) * 0.5f})))
                return true;
        }
        return false;
    }
    default:
        // ALL has no border to test, so any shape meets it.
        return true;
    }
}

bool VolumeQuery::overlaps_body(const Body &body) const
{
    px::Actor *actor = body.actor();
    if (actor == nullptr)
        return false;
    for (uint32_t i = 0; i < actor->shape_count(); ++i)
        if (shape_overlaps(*actor->shape(i)))
            return true;
    return false;
}

// ---- finding

void VolumeQuery::physics_overlap(Bodies &out) const
{
    if (_scene == nullptr)
        return;
    px::Bounds3 box;
    // ALL must be handled before region_box(), which refuses it and would end the search.
    if (_kind == ALL)
        box = {{-HUGE_EXTENT, -HUGE_EXTENT, -HUGE_EXTENT}, {HUGE_EXTENT, HUGE_EXTENT, HUGE_EXTENT}};
    else if (!region_box(box))
        return;
    FindPhysicsReporter reporter(out, true, _kind == ALL); // "all" feeds phantoms too
    _scene->scene().overlap_aabb_shapes(box, px::ALL_SHAPES, 0, nullptr, &reporter);
}

void VolumeQuery::find_bodies(Bodies &out) const
{
    if (_kind == NONE)
        return;
    // A fresh list keeps the caller's earlier entries out of the duplicate check. Results are
    // appended to out, which is not cleared.
    Bodies found;
    physics_overlap(found);
    std::vector<std::pair<float, Body *>> keyed;
    for (Body *body : found) {
        Unit *unit = body->unit();
        // The null test on the unit has to come before the slot is read. Bodies without a unit are
        // dropped here.
        if (body->actor() == nullptr || unit == nullptr || !slot_mask.test(unit->slot()) || unit == ignored_unit)
            continue;
        // By default a body counts when its root position is inside; with intersect, one touching
        // shape is enough. A large body can thus be found by its edge although its origin is far
        // outside.
        if (intersect ? !overlaps_body(*body) : !contains(body->root_position(), 0.0f))
            continue;
        keyed.emplace_back((body->world_position() - _a).length_squared(), body);
    }
    // Squared distances sort the same way as distances. The sort is stable, so equally distant
    // bodies stay in the order the scene reported them.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &l, const auto &r) { return l.first < r.first; });
    for (const auto &[key, body] : keyed)
        out.push_back(body);
}

void phantoms_at(const PhysicsScene &scene, const Vector3 &point, VolumeQuery::Bodies &out)
{
    FindPhysicsReporter reporter(out, false, true);
    // Both corners are the same point, so the box has no volume and meets just those bounds that
    // hold the point.
    const px::Bounds3 box{metres(point), metres(point)};
    scene.scene().overlap_aabb_shapes(box, px::ALL_SHAPES, 0, nullptr, &reporter);
}

void overlapping_bodies(const Body &body, const SlotMask &slots, VolumeQuery::Bodies &out)
{
    px::Actor *actor = body.actor();
    if (actor == nullptr)
        return;
    // The scene comes from the body's own actor, so the search covers the scene the body lives in.
    const px::Scene &scene = actor->scene();
    struct Shapes : px::UserEntityReport<px::Shape *> {
        std::vector<px::Shape *> list;
        bool on_event(uint32_t count, px::Shape **found) override
        {
            list.insert(list.end(), found, found + count);
            return true;
        }
    } report;
    for (uint32_t i = 0; i < actor->shape_count(); ++i) {
        const px::Shape &shape = *actor->shape(i);
        px::Sphere sphere;
        px::Capsule capsule;
        // The shape's type picks the matching engine query. Other shapes log a warning and are
        // passed over, and the remaining shapes are still searched.
        if (shape.type() == px::SHAPE_BOX)
            scene.overlap_obb_shapes(shape.world_obb(), px::ALL_SHAPES, 0, nullptr, &report);
        else if (shape.world_sphere(sphere))
            scene.overlap_sphere_shapes(sphere, px::ALL_SHAPES, 0, nullptr, &report);
        else if (shape.world_capsule(capsule))
            scene.overlap_capsule_shapes(capsule, px::ALL_SHAPES, 0, nullptr, &report);
        else
            WRN << "[Body] Cannot get body intersections for other than box/sphere/capsule." << std::endl;
    }
    for (px::Shape *shape : report.list) {
        Body *other = static_cast<Body *>(shape->actor().user_data);
        if (other == nullptr || other->phantom() || other->unit() == nullptr || !slots.test(other->unit()->slot()))
            continue;
        // Two shapes of the body may both touch the same neighbour, so the raw list can hold
        // repeats.
        if (std::find(out.begin(), out.end(), other) == out.end())
            out.push_back(other);
    }
}

int push_bodies(lua_State *L, const VolumeQuery::Bodies &bodies)
{
    lua_createtable(L, static_cast<int>(bodies.size()), 0);
    for (size_t i = 0; i < bodies.size(); ++i) {
        bodies[i]->push(L);
        // The pushed body is on top and the table just below it, at -2. The call pops the body, so
        // the stack is level again for the next one. Lua arrays start at 1, hence i + 1.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// ---- script arguments

void VolumeQuery::read_script_args(lua_State *L, int first, int last)
{
    int i = first;
    if (i <= last && lua_isuserdata(L, i) && !lua_isstring(L, i)) {
        ignored_unit = script::resolve<Unit>(L, i);
        ++i;
    }
    std::string word = i <= last && lua_isstring(L, i) ? lua_tostring(L, i) : "";
    ++i;
    // Option words may come in any order and may repeat; the first other word is taken as the
    // region. Here i already points one past the current word. For 'intersect', 'sphere', centre,
    // radius from index 1, the loop ends with i = 3, so the centre is read at 3, the radius at 4
    // and the slots from 5. Past the last argument the word is empty, which ends the loop.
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
    // A missing or non-numeric argument raises a Lua error here instead of reading as 0.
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
        const Vector3 axes[3] = {vec(i + 1), vec(i + 2), vec(i + 3)};
        set_obb(vec(i), axes);
        i += 4;
    } else if (word == "all") {
        set_all();
    } else {
        return; // no region: nothing is found and nothing more is read
    }
    // Each region branch moved i past its own arguments, so whatever remains up to last is read as
    // slots.
    slot_mask = SlotMask::from_script_args(L, i, last);
}

} // namespace vko
