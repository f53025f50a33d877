/*
 * Answers which simulated cloths meet a box and where a segment hits them, for C++ callers and for
 * Lua. Both searches walk the same list of plain cloth pointers and cull by world bounds first, so
 * a cloth has to be removed before it is destroyed. The Lua functions at the end read their
 * vectors from the stack, call the manager's methods and turn the answers into arrays that count
 * from 1.
 */
#include "physics/clothmanagerquellan.h"

#include "veskox/script/scriptvector3.h"

#include <algorithm>

#include "lua.h"

namespace vko {

namespace {

// On one axis the ranges overlap when the larger minimum is not past the smaller maximum. For 0 to
// 10 and 10 to 20 that is 10 <= 10, so touching boxes meet.
bool boxes_meet(const Vector3 &min_a, const Vector3 &max_a, const Vector3 &min_b, const Vector3 &max_b)
{
    return std::max(min_a.x, min_b.x) <= std::min(max_a.x, max_b.x) &&
           std::max(min_a.y, min_b.y) <= std::min(max_a.y, max_b.y) &&
           std::max(min_a.z, min_b.z) <= std::min(max_a.z, max_b.z);
}

bool meets(ps3_name_collision::Cloth &cloth, const Vector3 &min, const Vector3 &max)
{
    const ps3_name_collision::Cloth::Bounds &bounds = cloth.world_bounds();
    return boxes_meet(bounds.min, bounds.max, min, max);
}

} // namespace

void ClothManagerQuellan::add(Cloth &cloth) { _cloths.push_back(&cloth); }

void ClothManagerQuellan::remove(Cloth &cloth)
{
    const auto found = std::find(_cloths.begin(), _cloths.end(), &cloth);
    if (found != _cloths.end())
        _cloths.erase(found); // erased, not swapped out: finds answer in the order cloths became simulated
}

void ClothManagerQuellan::for_each_in_box(const Vector3 &min, const Vector3 &max, Collector<Cloth *> &collector) const
{
    for (Cloth *cloth : _cloths)
        if (meets(*cloth, min, max))
            collector.collect(cloth);
    collector.done();
}

std::vector<ClothManagerQuellan::Cloth::Hit> ClothManagerQuellan::raycast(const Vector3 &from, const Vector3 &to) const
{
    // The ray's box culls whole cloths before any triangle is looked at.
    const Vector3 min(std::min(from.x, to.x), std::min(from.y, to.y), std::min(from.z, to.z));
    const Vector3 max(std::max(from.x, to.x), std::max(from.y, to.y), std::max(from.z, to.z));
    std::vector<Cloth::Hit> hits;
    for (Cloth *cloth : _cloths) {
        Cloth::Hit hit;
        // A cloth whose bounds meet the box may still be missed by the ray itself; it then adds no
        // hit.
        if (meets(*cloth, min, max) && cloth->raycast(from, to, hit))
            hits.push_back(hit);
    }
    return hits;
}

namespace {

using ps3_name_collision::Cloth;

struct TableCollector : Collector<Cloth *> {
    // The table stays on the stack while cloths are collected; collect relies on finding it just
    // under the pushed cloth.
    explicit TableCollector(lua_State *L) : L(L) { lua_newtable(L); }
    void collect(Cloth *const &cloth) override
    {
        cloth->push(L);
        lua_rawseti(L, -2, ++count);
    }
    lua_State *L;
    int count = 0;
};

int find_cloths(lua_State *L, ClothManagerQuellan &self)
{
    TableCollector table(L);
    // Arguments 2 and 3 are counted from the bottom of the stack, so the table pushed above does
    // not move them.
    self.for_each_in_box(script::vector3_at(L, 2), script::vector3_at(L, 3), table);
    return 1;
}

int raycast(lua_State *L, ClothManagerQuellan &self)
{
    const std::vector<Cloth::Hit> hits = self.raycast(script::vector3_at(L, 2), script::vector3_at(L, 3));
    lua_createtable(L, int(hits.size()), 0);
    for (size_t i = 0; i < hits.size(); ++i) {
        Cloth::push_hit(L, hits[i]);
        lua_rawseti(L, -2, int(i) + 1);
    }
    return 1;
}

} // namespace

void ScriptBinding<ClothManagerQuellan>::methods(ScriptMethods<ClothManagerQuellan> &m)
{
    // find_cloths(min, max) -> {Cloth, ...}: bounds meeting the box, in the order the cloths became simulated
    m.custom<&find_cloths>("find_cloths");
    // raycast(from, to) -> {hit, ...}: each hit as Cloth:raycast answers it, in list order
    m.custom<&raycast>("raycast");
}

} // namespace vko
