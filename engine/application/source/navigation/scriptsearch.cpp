/*
 * Keeps the maps and graphs that scripts ask for by name and binds the service's methods to Lua.
 * Requests go through made_on_request, while find_map only looks.
 */
#include "navigation/scriptsearch.h"

#include "lua.h"

namespace vko {

namespace {

// Indexing the std::map files a null pointer under a new name, which is filled at once from the
// remaining arguments. The object lives on the heap, so the reference stays good while other names
// are added, until clear.
template <class T, class... Made>
T &made_on_request(std::map<idstring, std::unique_ptr<T>> &objects, idstring name, const Made &...made)
{
    std::unique_ptr<T> &found = objects[name];
    if (found == nullptr)
        found = std::make_unique<T>(made...);
    return *found;
}

} // namespace

ScriptSearch::~ScriptSearch() { clear(); }

SearchMap &ScriptSearch::map(idstring name) { return made_on_request(_maps, name, name); }

const SearchMap *ScriptSearch::find_map(idstring name) const
{
    const auto found = _maps.find(name);
    return found != _maps.end() ? found->second.get() : nullptr;
}

SearchGraph &ScriptSearch::graph(idstring name) { return made_on_request(_graphs, name); }

NavGraph &ScriptSearch::nav(idstring name) { return made_on_request(_navigation_graphs, name); }

void ScriptSearch::update()
{
    for (auto &[name, map] : _maps)
        map->update_followed();
    for (auto &[name, graph] : _navigation_graphs)
        graph->update();
}

void ScriptSearch::clear()
{
    _maps.clear();
    _graphs.clear();
    _navigation_graphs.clear();
}

namespace {

// Asks for the map by name, making an empty one for a new name, and leaves the arguments from
// stack index 3 on for the map to read.
int find(lua_State *L, ScriptSearch &self)
{
    return self.map(script::Arg<idstring>::read(L, 2)).script_find(L, 3);
}

int cluster_items(lua_State *L, ScriptSearch &) { return cluster::script_cluster(L, 2); }

} // namespace

void ScriptBinding<ScriptSearch>::methods(ScriptMethods<ScriptSearch> &m)
{
    m.method<&ScriptSearch::map>("map");     // map(name) -> SearchMap
    m.method<&ScriptSearch::graph>("graph"); // graph(name) -> SearchGraph
    m.method<&ScriptSearch::nav>("nav");     // nav(name) -> NavGraph
    // find(name, shape, position, radius[, max_results]) -> {SearchMapObject, ...}, nearest first
    m.custom<&find>("find");
    // cluster(items, centre, max_count, max_angle in degrees) -> {n, dir, distance, items, pos}
    m.custom<&cluster_items>("cluster");
}

} // namespace vko
