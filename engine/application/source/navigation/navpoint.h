#pragma once

// Navpoint vectors: lists of marked points that scripts keep, each point
// with a position, a group name, a kind and an optional unit, consecutive
// points linked into chains that can be closed into loops. Scripts make the
// vectors and own them: a vector deletes itself when its last script
// handle goes, and its points go with it. Points are handed out as handles
// to the list's own elements, so growing or clearing the list ends them.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/script/scriptclass.h"
#include "veskox/script/weakpointer.h"

#include <cstdint>
#include <vector>

namespace vko {

class Unit;
class NavpointVector;

class Navpoint;
VKO_SCRIPT_CLASS(Navpoint, "Navpoint", NoScriptBase);

class Navpoint : public ScriptReferenceBase, public ScriptReference<Navpoint> {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0510;
    VKO_SCRIPT_OBJECT(Navpoint, push_new_handle)
    enum Kind : int32_t { NORMAL = 0, GOAL = 1, ENTER = 2 };

    Navpoint(NavpointVector *owner, const WeakPointer<Unit> &unit, const Vector3 &pos, idstring group);

    // Another class orders by type id; points by unit, then pos.x, pos.y,
    // pos.z, then the group's interned address.
    virtual bool less(const CanHaveWeakPointer &other) const;
    // The same unit, position and group; kind and links are not compared.
    bool same_place(const Navpoint &other) const;

    NavpointVector *owner;
    // Held weakly: a deleted unit reads as none.
    WeakPointer<Unit> unit;
    int32_t next = -1;
    int32_t prev = -1;
    Vector3 pos;
    idstring group;
    int32_t kind = NORMAL;
    // The unit's weak identity, taken when it was added and kept after it
    // is gone, so that order and comparison never change; 0 for none.
    uint32_t unit_key = 0;
};

class NavpointVector;
VKO_SCRIPT_CLASS(NavpointVector, "NavpointVector", NoScriptBase);

class NavpointVector : public ScriptReferenceBase, public ScriptReference<NavpointVector> {
public:
    static constexpr uint32_t TYPE_ID = 0x7402AB5A;
    VKO_SCRIPT_OBJECT(NavpointVector, push_new_handle)

    explicit NavpointVector(bool script_owned = false) : script_owned(script_owned) {}
    NavpointVector(const NavpointVector &) = delete;
    NavpointVector &operator=(const NavpointVector &) = delete;

    void on_last_reference() override;
    // Pushes a new, empty vector that its script handles own.
    static int push_new(lua_State *L);

    void clear();
    // Appends a point; it begins a chain when none is open, else it is
    // linked to the point before it. Answers the new point.
    Navpoint &add(const WeakPointer<Unit> &unit, const Vector3 &pos, idstring group);
    // Links the open chain's last point back to its first; the next add
    // begins a new chain. Nothing without an open chain.
    void close_loop();
    size_t size() const { return points.size(); }
    bool contains(const Navpoint &point) const;
    // A script-owned copy of the points with their links; no chain is open in it.
    NavpointVector *copy() const;
    // The point whose segment to its next lies closest to p, the earlier on
    // equal distances; points without a next are no segment's start. Null
    // when there is no segment or none is nearer than the largest float.
    const Navpoint *closest_segment(const Vector3 &p) const;
    // From p to the segment a-b, squared; a segment of no length is its point.
    static float segment_distance_squared(const Vector3 &p, const Vector3 &a, const Vector3 &b);

    bool script_owned;
    std::vector<Navpoint> points;
    int32_t chain_start = -1;
};

} // namespace vko
