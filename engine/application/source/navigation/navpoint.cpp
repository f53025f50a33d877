/*
 * Builds, links, searches and copies lists of points, and binds both types to scripts. Points sit
 * in one array and refer to each other by index, so links stay right when the array moves or is
 * copied whole. Adding extends the open chain, closing turns that chain into a loop, and the next
 * add starts another. The script functions at the end read their arguments from stack index 2,
 * after the object itself, and hand points out through one helper that turns index -1 into nil.
 */
#include "navigation/navpoint.h"

#include "navigation/scriptarguments.h"

#include "veskox/script/scriptvector3.h"
#include "veskox/utility/error.h"

#include <cfloat>
#include <memory>

#include "lua.h"

namespace vko {

namespace {

// Gives 0 both for a reference without a weak block and for one whose block no longer has an
// object, so such points compare as having no unit.
uint32_t key_of(const WeakPointer<Unit> &unit)
{
    CanHaveWeakPointer *object = unit.block() == NO_WEAK_BLOCK ? nullptr : weak_block_object(unit.block());
    return object != nullptr ? object->key() : 0;
}

} // namespace

Navpoint::Navpoint(NavpointVector *owner, const WeakPointer<Unit> &unit, const Vector3 &pos, idstring group)
    : owner(owner), unit(unit), pos(pos), group(group), unit_key(key_of(unit))
{
}

bool Navpoint::less(const CanHaveWeakPointer &other) const
{
    // Fields are compared in turn and the first difference decides. Points that tie on all of them
    // are equivalent, whatever their kind, links or owner.
    const auto *point = dynamic_cast<const Navpoint *>(&other);
    if (point == nullptr)
        return type_id() < other.type_id();
    if (unit_key != point->unit_key)
        return unit_key < point->unit_key;
    if (pos.x != point->pos.x)
        return pos.x < point->pos.x;
    if (pos.y != point->pos.y)
        return pos.y < point->pos.y;
    if (pos.z != point->pos.z)
        return pos.z < point->pos.z;
    // Orders by address, not by text, so groups do not come out alphabetically.
    return reinterpret_cast<uintptr_t>(group.c_str()) < reinterpret_cast<uintptr_t>(point->group.c_str());
}

bool Navpoint::same_place(const Navpoint &other) const
{
    // Coordinates must match exactly, without tolerance: a point at x = 1.0 is not the same place
    // as one at 1.001.
    return unit_key == other.unit_key && pos.x == other.pos.x && pos.y == other.pos.y && pos.z == other.pos.z &&
           group == other.group;
}

void NavpointVector::on_last_reference()
{
    // A vector built with the default flag is left alone here and stays with whoever holds it.
    // Nothing may touch a member after the delete.
    if (script_owned)
        delete this;
}

int NavpointVector::push_new(lua_State *L)
{
    // The flag must be true, or the last handle would go without freeing the vector. Until push
    // returns, the unique_ptr frees it if an exception leaves.
    auto made = std::make_unique<NavpointVector>(true);
    made->push(L);
    made.release(); // its handle owns it now
    return 1;
}

void NavpointVector::clear()
{
    points.clear();
    // Must go with the points: with a stale start, the next add would get i = 0 and try to link to
    // an element before the first.
    chain_start = -1;
}

Navpoint &NavpointVector::add(const WeakPointer<Unit> &unit, const Vector3 &pos, idstring group)
{
    points.emplace_back(this, unit, pos, group); // may move every point: older handles end
    const int32_t i = int32_t(points.size() - 1);
    // While a chain is open its last point is the array's last, so the predecessor is i - 1.
    // Adding three points to an empty vector leaves next as 1, 2, -1, prev as -1, 0, 1 and
    // chain_start at 0.
    if (chain_start == -1) {
        chain_start = i;
    } else {
        points[size_t(i) - 1].next = i;
        points[size_t(i)].prev = i - 1;
    }
    return points.back();
}

void NavpointVector::close_loop()
{
    if (chain_start == -1)
        return;
    // With a closed loop in 0 to 2 and an open chain of 3 and 4, point 3 gets prev 4 and point 4
    // gets next 3; the earlier loop is untouched. A chain of one point links to itself.
    const int32_t last = int32_t(points.size() - 1);
    points[size_t(chain_start)].prev = last;
    points[size_t(last)].next = chain_start;
    chain_start = -1;
}

bool NavpointVector::contains(const Navpoint &point) const
{
    for (const Navpoint &each : points)
        if (each.same_place(point))
            return true;
    return false;
}

NavpointVector *NavpointVector::copy() const
{
    auto made = std::make_unique<NavpointVector>(true);
    made->points = points;
    // The copied indices hold as they are, but each owner must be redirected, since prev and next
    // look their index up in the owner's array.
    for (Navpoint &point : made->points)
        point.owner = made.get();
    return made.release();
}

const Navpoint *NavpointVector::closest_segment(const Vector3 &p) const
{
    const Navpoint *closest = nullptr;
    float best = FLT_MAX; // a distance that is not a number never wins
    for (const Navpoint &point : points) {
        // The last point of an open chain starts no segment, so a single point counts only once
        // its loop is closed.
        if (point.next == -1)
            continue;
        const float d = segment_distance_squared(p, point.pos, points[size_t(point.next)].pos);
        if (d < best) {
            best = d;
            closest = &point;
        }
    }
    return closest;
}

float NavpointVector::segment_distance_squared(const Vector3 &p, const Vector3 &a, const Vector3 &b)
{
    const Vector3 ab = b - a;
    const float length_squared = ab.length_squared();
    // Also keeps the division below from dividing by zero.
    if (length_squared == 0) // a lone point looped onto itself
        return (p - a).length_squared();
    // t is how far along a-b the projection of p falls. For a = (0,0,0), b = (4,0,0) and p =
    // (1,3,0) it is 4 / 16 = 0.25, the nearest point is (1,0,0) and the result 9. Outside 0 to 1
    // the nearer end counts.
    const float t = dot(p - a, ab) / length_squared;
    if (t <= 0)
        return (p - a).length_squared();
    if (t >= 1)
        return (p - b).length_squared();
    return (p - (a + ab * t)).length_squared();
}

namespace {

// Any index other than -1 must lie within the owner's points; it is not checked here, so callers
// see to it.
int push_point(lua_State *L, const NavpointVector &owner, int32_t index)
{
    if (index == -1)
        lua_pushnil(L);
    else
        const_cast<Navpoint &>(owner.points[size_t(index)]).push(L);
    return 1;
}

int unit(lua_State *L, Navpoint &self)
{
    navigation::push_unit(L, self.unit);
    return 1;
}

int prev(lua_State *L, Navpoint &self) { return push_point(L, *self.owner, self.prev); }
int next(lua_State *L, Navpoint &self) { return push_point(L, *self.owner, self.next); }
int pos(lua_State *L, Navpoint &self) { return script::return_vector3(L, self.pos); }

int group(lua_State *L, Navpoint &self)
{
    lua_pushstring(L, self.group.s().c_str());
    return 1;
}

template <int32_t KIND> int is_kind(lua_State *L, Navpoint &self)
{
    lua_pushboolean(L, self.kind == KIND);
    return 1;
}

template <int32_t KIND> int set_kind(lua_State *, Navpoint &self)
{
    // A point has one kind at a time, so setting one replaces the last.
    self.kind = KIND;
    return 0;
}

int add(lua_State *L, NavpointVector &self)
{
    const WeakPointer<Unit> unit = navigation::unit_argument(L, 2, "NavpointVector");
    const Vector3 position = script::vector3_at(L, 3);
    // The new point is pushed at once, before another add can move it.
    self.add(unit, position, script::Arg<idstring>::read(L, 4)).push(L);
    return 1;
}

int get(lua_State *L, NavpointVector &self)
{
    const int64_t index = script::Arg<int64_t>::read(L, 2);
    // The range is checked in 64 bits before narrowing; otherwise 4294967296 would turn into index
    // 0.
    VKO_CHECK_ARGUMENT(index >= 0 && index < int64_t(self.size()),
                       "[NavpointVector] get: index " << navigation::value_text(L, 2) << " is outside [0, "
                                                      << self.size() << ")");
    return push_point(L, self, int32_t(index));
}

int back(lua_State *L, NavpointVector &self)
{
    // Without this check, the size minus one would end up as -1 and the script would get nil
    // instead of an error.
    VKO_CHECK_ARGUMENT(!self.points.empty(), "[NavpointVector] back: the vector is empty");
    return push_point(L, self, int32_t(self.size() - 1));
}

int contains(lua_State *L, NavpointVector &self)
{
    const Navpoint *point = script::Arg<Navpoint *>::read(L, 2);
    // Points are compared by value, so one from another vector can match.
    lua_pushboolean(L, point != nullptr && self.contains(*point));
    return 1;
}

int copy(lua_State *L, NavpointVector &self)
{
    std::unique_ptr<NavpointVector> made(self.copy());
    made->push(L);
    made.release(); // its handle owns it now
    return 1;
}

int closest_segment(lua_State *L, NavpointVector &self)
{
    const Navpoint *closest = self.closest_segment(script::vector3_at(L, 2));
    // The result points into this vector's own array, so subtracting its start gives the index.
    return push_point(L, self, closest == nullptr ? -1 : int32_t(closest - self.points.data()));
}

} // namespace

void ScriptBinding<Navpoint>::methods(ScriptMethods<Navpoint> &m)
{
    m.custom<&unit>("unit");                            // unit() -> Unit or nil
    m.custom<&prev>("prev");                            // prev() -> Navpoint or nil
    m.custom<&next>("next");                            // next() -> Navpoint or nil
    m.custom<&pos>("pos");                              // pos() -> Vector3
    m.custom<&group>("group");                          // group() -> string, "" without a group
    m.custom<&is_kind<Navpoint::NORMAL>>("is_normal");  // is_normal() -> boolean
    m.custom<&is_kind<Navpoint::GOAL>>("is_goal");      // is_goal() -> boolean
    m.custom<&is_kind<Navpoint::ENTER>>("is_enter");    // is_enter() -> boolean
    m.custom<&set_kind<Navpoint::NORMAL>>("set_normal"); // set_normal()
    m.custom<&set_kind<Navpoint::GOAL>>("set_goal");     // set_goal()
    m.custom<&set_kind<Navpoint::ENTER>>("set_enter");   // set_enter()
}

void ScriptBinding<NavpointVector>::methods(ScriptMethods<NavpointVector> &m)
{
    m.method<&NavpointVector::clear>("clear");           // clear()
    m.custom<&add>("add");                               // add(unit or nil, position[, group]) -> Navpoint
    m.method<&NavpointVector::close_loop>("close_loop"); // close_loop()
    m.custom<&get>("get");                               // get(index from 0) -> Navpoint
    m.custom<&back>("back");                             // back() -> Navpoint
    m.custom<&contains>("contains");                     // contains(point) -> boolean
    m.custom<&copy>("copy");                             // copy() -> NavpointVector
    m.custom<&closest_segment>("closest_segment");       // closest_segment(position) -> Navpoint or nil
    // size() -> number of points
    m.method<&NavpointVector::size>("size");
}

} // namespace vko
