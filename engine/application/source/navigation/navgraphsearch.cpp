// What scripts use a navigation graph for: paths between two points (each
// end attached to the closest acceptable node, then a weighted A* over the
// links), the best node near a point, and the nodes around a point. One
// query may block single nodes and spheres that neither its end points nor
// its links enter.
//
// The open list and the candidate, path and blocking lists are shared by
// every graph of the process: queries run one at a time on the main thread,
// and a find_close filter, the one place a script runs inside a query, may
// start none (the claim below refuses it with a script error).

#include "navigation/navgraph.h"

#include "navigation/scriptarguments.h"

#include "veskox/render/lineobject3d.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "lua.h"

namespace vko {

namespace {

// End points attach to nodes closer than this; rings start at the first reach.
constexpr float END_LIMIT = 1600.0f;
constexpr float FIRST_RING = 400.0f;
constexpr float FIND_CLOSE_LIMIT = 5000.0f;
// has_reach wants this many nodes in the walk: the node and four others.
constexpr size_t REACH_NODES = 5;
// debug_draw_path raises its points off the floor so the lines show.
constexpr float DRAW_RAISE = 100.0f;
constexpr uint32_t DRAW_COLOR = 0xFFFF0000;
// The engine root's debug line object for everything.
constexpr uint32_t GENERAL_LINES = 0;

using Entry = std::pair<float, int32_t>; // estimate, node

struct QueryScratch {
    std::vector<Entry> open; // a min-heap on the estimate alone
    std::vector<int32_t> found;
    std::vector<Entry> candidates; // squared distance, node
    std::vector<int32_t> reach;
    std::vector<int32_t> excluded;
    std::vector<NavGraph::BlockingSphere> spheres;
    std::vector<Vector3> path;
    bool claimed = false;
};

QueryScratch &scratch()
{
    static QueryScratch shared;
    return shared;
}

bool later_estimate(const Entry &a, const Entry &b) { return a.first > b.first; }

// A script query holds the scratch for its whole call; only a find_close
// filter can find it held.
class ScratchClaim {
public:
    ScratchClaim()
    {
        VKO_CHECK_ARGUMENT(!scratch().claimed, "[NavGraph] A find_close filter cannot run graph queries");
        scratch().claimed = true;
    }
    ~ScratchClaim() { scratch().claimed = false; }
    ScratchClaim(const ScratchClaim &) = delete;
    ScratchClaim &operator=(const ScratchClaim &) = delete;
};

bool inside_any(const Vector3 &p, const std::vector<NavGraph::BlockingSphere> &spheres)
{
    for (const NavGraph::BlockingSphere &sphere : spheres)
        if (sphere.radius_squared > (p - sphere.centre).length_squared())
            return true;
    return false;
}

// The segment comes closer to a centre than its sphere's radius.
bool segment_blocked(const Vector3 &a, const Vector3 &b, const std::vector<NavGraph::BlockingSphere> &spheres)
{
    const Vector3 d = b - a;
    const float length_squared = d.length_squared();
    for (const NavGraph::BlockingSphere &sphere : spheres) {
        float t = length_squared > 0.0f ? dot(sphere.centre - a, d) / length_squared : 0.0f;
        t = std::clamp(t, 0.0f, 1.0f);
        if (sphere.radius_squared > (a + d * t - sphere.centre).length_squared())
            return true;
    }
    return false;
}

bool is_excluded(int32_t n, const std::vector<int32_t> &excluded)
{
    return std::find(excluded.begin(), excluded.end(), n) != excluded.end();
}

} // namespace

float NavGraph::edge_cost(const Vector3 &p, const Vector3 &q)
{
    const float dx = p.x - q.x, dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy) + 2.0f * std::fabs(p.z - q.z);
}

bool NavGraph::has_reach(int32_t n) const
{
    std::vector<int32_t> &seen = scratch().reach;
    seen.assign(1, n);
    for (size_t next = 0; next < seen.size(); ++next) { // breadth first, in discovery order
        const Node &node = _nodes[size_t(seen[next])];
        for (int8_t k = 0; k < node.link_count; ++k) {
            const Link &link = node.links[k];
            if (link.flags != 0 || std::find(seen.begin(), seen.end(), link.target) != seen.end())
                continue;
            seen.push_back(link.target);
            if (seen.size() == REACH_NODES)
                return true;
        }
    }
    return false;
}

int32_t NavGraph::find_closest(const Vector3 &point, float inner, float outer, bool clearance,
                               const std::vector<int32_t> &excluded, const std::vector<BlockingSphere> &spheres,
                               const CandidateFilter *filter) const
{
    QueryScratch &s = scratch();
    const bool point_blocked = inside_any(point, spheres);
    s.found.clear();
    _lookup.query_annulus(point, inner, outer, s.found);
    s.candidates.clear();
    for (const int32_t c : s.found)
        if (has_reach(c))
            s.candidates.push_back({(_nodes[size_t(c)].position - point).length_squared(), c});
    std::sort(s.candidates.begin(), s.candidates.end()); // by distance, then by index
    const NavigationQuery query = make_shape_query("NavGraph::find_closest");
    for (size_t i = 0; i < s.candidates.size(); ++i) {
        const int32_t c = s.candidates[i].second;
        const Vector3 at = _nodes[size_t(c)].position; // a copy: the filter may add nodes
        if (is_excluded(c, excluded))
            continue;
        // From inside a sphere only the candidate's own place counts, or no way would leave it.
        if (point_blocked ? inside_any(at, spheres) : segment_blocked(at, point, spheres))
            continue;
        if (clearance && !clearance_test(query, at, point, false))
            continue;
        if (filter == nullptr || (*filter)(at, point))
            return c;
    }
    return -1;
}

int32_t NavGraph::closest_node(const Vector3 &point, bool clearance, const std::vector<int32_t> &excluded,
                               const std::vector<BlockingSphere> &spheres, float limit,
                               const CandidateFilter *filter) const
{
    const int32_t exact = find_node(point);
    if (exact >= 0 && has_reach(exact) && !is_excluded(exact, excluded) &&
        !inside_any(_nodes[size_t(exact)].position, spheres))
        return exact; // an exact hit needs no clearance and no filter
    float inner = 0.0f, outer = std::min(FIRST_RING, limit);
    int32_t found = find_closest(point, inner, outer, clearance, excluded, spheres, filter);
    while (found < 0 && outer < limit) {
        inner = outer;
        outer = std::min(2.0f * outer, limit);
        found = find_closest(point, inner, outer, clearance, excluded, spheres, filter);
    }
    return found;
}

bool NavGraph::astar(int32_t start, int32_t goal, const std::vector<int32_t> &excluded,
                     const std::vector<BlockingSphere> &spheres, float weight)
{
    if (start < 0 || goal < 0)
        return false;
    const int32_t start_island = _nodes[size_t(start)].island, goal_island = _nodes[size_t(goal)].island;
    if (start_island != -1 && goal_island != -1 && start_island != goal_island)
        return false;
    if (_search_counter == INT32_MAX) { // no stamp of an earlier run may come round again
        for (Node &node : _nodes)
            node.search_stamp = 0;
        _search_counter = 0;
    }
    const int32_t stamp = ++_search_counter;
    for (const int32_t e : excluded) {
        if (e < 0 || e == start || e == goal || size_t(e) >= _nodes.size())
            continue;
        _nodes[size_t(e)].search_stamp = stamp; // seen and closed: never entered
        _nodes[size_t(e)].closed = 1;
    }
    const Vector3 target = _nodes[size_t(goal)].position;
    Node &first = _nodes[size_t(start)];
    first.search_stamp = stamp;
    first.parent = -1;
    first.cost = 0.0f;
    first.estimate = weight * edge_cost(first.position, target);
    first.closed = 0;
    std::vector<Entry> &open = scratch().open;
    open.assign(1, {first.estimate, start});
    for (int32_t pops = 0; pops < _max_search_nodes && !open.empty(); ++pops) {
        std::pop_heap(open.begin(), open.end(), later_estimate);
        const int32_t current = open.back().second;
        open.pop_back();
        if (current == goal)
            return true;
        Node &node = _nodes[size_t(current)];
        if (node.closed != 0)
            continue; // a stale duplicate; it counted as a pop
        node.closed = 1;
        for (int8_t k = 0; k < node.link_count; ++k) {
            const Link &link = node.links[k];
            if (link.flags != 0)
                continue;
            Node &next = _nodes[size_t(link.target)];
            if (!spheres.empty() && segment_blocked(node.position, next.position, spheres))
                continue;
            const float cost = node.cost + edge_cost(node.position, next.position);
            if (next.search_stamp != stamp) {
                next.search_stamp = stamp;
                next.closed = 0;
            } else if (next.closed != 0 || !(cost < next.cost)) {
                continue;
            }
            next.parent = current;
            next.cost = cost;
            next.estimate = cost + weight * edge_cost(next.position, target);
            open.push_back({next.estimate, link.target}); // an older entry stays behind
            std::push_heap(open.begin(), open.end(), later_estimate);
        }
    }
    return false;
}

void NavGraph::find_path(const Vector3 &from, const Vector3 &to, const std::vector<int32_t> &excluded,
                         const std::vector<BlockingSphere> &spheres, std::vector<Vector3> &path)
{
    path.clear();
    const int32_t start = closest_node(from, true, excluded, spheres, END_LIMIT, nullptr);
    const int32_t goal = closest_node(to, true, excluded, spheres, END_LIMIT, nullptr);
    // Beyond the pop cap a nearly greedy run may still get there.
    if (!astar(start, goal, excluded, spheres, SEARCH_WEIGHT) && !astar(start, goal, excluded, spheres, RETRY_WEIGHT))
        return;
    path.push_back(to);
    for (int32_t n = goal; n != -1; n = _nodes[size_t(n)].parent)
        path.push_back(_nodes[size_t(n)].position);
    path.push_back(from);
    std::reverse(path.begin(), path.end());
}

// ---- script methods

namespace {

void add_blocking_sphere(const NavGraph &graph, const Vector3 &centre, float radius, std::vector<int32_t> &excluded,
                         std::vector<NavGraph::BlockingSphere> &spheres)
{
    graph.lookup().query_sphere(centre, radius, excluded);
    spheres.push_back({centre, radius * radius});
}

// Element i of the table at index, a Vector3, or a script error naming it.
Vector3 vector_element(lua_State *L, int table, int i, const char *what)
{
    lua_rawgeti(L, table, i);
    const Vector3 *found = script::find_vector3(L, -1);
    VKO_CHECK_ARGUMENT(found != nullptr, "[NavGraph] " << what << " " << i << " is "
                                                       << navigation::value_text(L, -1) << ", not a Vector3");
    const Vector3 v = *found;
    lua_pop(L, 1);
    return v;
}

} // namespace

void NavGraph::parse_blocking(lua_State *L, int index, std::vector<int32_t> &excluded,
                              std::vector<BlockingSphere> &spheres) const
{
    const int top = lua_gettop(L);
    if (index <= top && lua_istable(L, index)) {
        const int pairs = int(lua_objlen(L, index));
        for (int i = 1; i <= pairs; ++i) {
            lua_rawgeti(L, index, i);
            const int pair = lua_gettop(L);
            VKO_CHECK_ARGUMENT(lua_istable(L, pair), "[NavGraph] Blocking sphere " << i << " is "
                                                         << navigation::value_text(L, pair)
                                                         << ", not {centre, radius}");
            const Vector3 centre = vector_element(L, pair, 1, "Centre of blocking sphere");
            lua_rawgeti(L, pair, 2);
            const float radius = float(lua_tonumber(L, -1));
            lua_pop(L, 2);
            add_blocking_sphere(*this, centre, radius, excluded, spheres);
        }
        if (index + 1 <= top && lua_istable(L, index + 1)) {
            const int positions = int(lua_objlen(L, index + 1));
            for (int i = 1; i <= positions; ++i)
                excluded.push_back(find_node(vector_element(L, index + 1, i, "Blocked position")));
        }
        return;
    }
    for (int i = index; i <= top;) {
        if (lua_type(L, i) == LUA_TSTRING && std::strcmp(lua_tostring(L, i), "sphere") == 0) {
            const Vector3 centre = script::vector3_at(L, i + 1);
            add_blocking_sphere(*this, centre, float(lua_tonumber(L, i + 2)), excluded, spheres);
            i += 3;
        } else if (const Vector3 *p = script::find_vector3(L, i)) {
            excluded.push_back(find_node(*p)); // -1 when no node is there, which blocks nothing
            ++i;
        } else {
            ++i; // anything else is skipped
        }
    }
}

namespace {

void push_positions(lua_State *L, const NavGraph &graph, const std::vector<Vector3> &points)
{
    lua_createtable(L, int(points.size()), 0);
    for (size_t i = 0; i < points.size(); ++i) {
        script::push_vector3(L, graph.to_world(points[i]));
        lua_rawseti(L, -2, int(i + 1));
    }
}

void push_nodes(lua_State *L, const NavGraph &graph, const std::vector<int32_t> &nodes)
{
    lua_createtable(L, int(nodes.size()), 0);
    for (size_t i = 0; i < nodes.size(); ++i) {
        script::push_vector3(L, graph.to_world(graph.nodes()[size_t(nodes[i])].position));
        lua_rawseti(L, -2, int(i + 1));
    }
}

// The nodes sorted by their squared distance to p, nearest first.
void sort_by_distance(const NavGraph &graph, const Vector3 &p, std::vector<int32_t> &nodes)
{
    std::vector<Entry> &sorted = scratch().candidates;
    sorted.clear();
    for (const int32_t n : nodes)
        sorted.push_back({(graph.nodes()[size_t(n)].position - p).length_squared(), n});
    std::sort(sorted.begin(), sorted.end(), [](const Entry &a, const Entry &b) { return a.first < b.first; });
    for (size_t i = 0; i < sorted.size(); ++i)
        nodes[i] = sorted[i].second;
}

Vector3 graph_position(lua_State *L, const NavGraph &graph, int index)
{
    return graph.to_graph(script::vector3_at(L, index));
}

// find_close sets the ignored unit for its call alone, errors included.
class IgnoreForCall {
public:
    explicit IgnoreForCall(NavGraph &graph) : _graph(graph) {}
    ~IgnoreForCall() { _graph.set_ignore_object({}); }
    IgnoreForCall(const IgnoreForCall &) = delete;
    IgnoreForCall &operator=(const IgnoreForCall &) = delete;

private:
    NavGraph &_graph;
};

int script_search(lua_State *L, NavGraph &self)
{
    ScratchClaim claim;
    QueryScratch &s = scratch();
    const Vector3 from = graph_position(L, self, 2), to = graph_position(L, self, 3);
    s.excluded.clear();
    s.spheres.clear();
    self.parse_blocking(L, 4, s.excluded, s.spheres);
    self.find_path(from, to, s.excluded, s.spheres, s.path);
    push_positions(L, self, s.path);
    return 1;
}

int script_find_close(lua_State *L, NavGraph &self)
{
    ScratchClaim claim;
    QueryScratch &s = scratch();
    const Vector3 point = graph_position(L, self, 2);
    const bool clearance = lua_toboolean(L, 3) != 0;
    const int top = lua_gettop(L);
    int i = 4;
    IgnoreForCall ignore(self);
    if (i <= top && (lua_isnil(L, i) || script::is_handle(L, i)))
        self.set_ignore_object(navigation::unit_argument(L, i++, "NavGraph"));
    ScriptRef function;
    if (i <= top && lua_isfunction(L, i))
        function.set(L, i++);
    else if (i <= top && lua_isnil(L, i))
        ++i; // no filter in the filter's place
    float limit = FIND_CLOSE_LIMIT;
    if (i + 1 <= top && lua_type(L, i) == LUA_TSTRING && std::strcmp(lua_tostring(L, i), "radius") == 0) {
        limit = float(lua_tonumber(L, i + 1));
        i += 2;
    }
    s.excluded.clear();
    s.spheres.clear();
    self.parse_blocking(L, i, s.excluded, s.spheres);
    const NavGraph::CandidateFilter filter = [L, &function](const Vector3 &candidate, const Vector3 &at) {
        if (!function.can_deref(L))
            return true; // a filter that is gone accepts
        function.push(L);
        script::push_vector3(L, candidate);
        script::push_vector3(L, at);
        lua_call(L, 2, 1);
        const bool accepted = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        return accepted;
    };
    const int32_t n = self.closest_node(point, clearance, s.excluded, s.spheres, limit,
                                        function.empty() ? nullptr : &filter);
    if (n < 0) {
        lua_pushnil(L);
        return 1;
    }
    return script::return_vector3(L, self.to_world(self.nodes()[size_t(n)].position));
}

int script_find_sphere(lua_State *L, NavGraph &self)
{
    ScratchClaim claim;
    std::vector<int32_t> &found = scratch().found;
    const Vector3 p = graph_position(L, self, 2);
    found.clear();
    self.lookup().query_sphere(p, float(lua_tonumber(L, 3)), found);
    sort_by_distance(self, p, found);
    push_nodes(L, self, found);
    return 1;
}

int script_find_cylinder(lua_State *L, NavGraph &self)
{
    ScratchClaim claim;
    std::vector<int32_t> &found = scratch().found;
    const Vector3 p = graph_position(L, self, 2);
    found.clear();
    self.lookup().query_cylinder(p, float(lua_tonumber(L, 3)), float(lua_tonumber(L, 4)), found);
    sort_by_distance(self, p, found); // by the distance in space, as find_sphere
    push_nodes(L, self, found);
    return 1;
}

int script_neighbors(lua_State *L, NavGraph &self)
{
    const int32_t n = self.find_node(graph_position(L, self, 2));
    std::vector<int32_t> targets;
    if (n >= 0) {
        const NavGraph::Node &node = self.nodes()[size_t(n)];
        for (int8_t k = 0; k < node.link_count; ++k)
            targets.push_back(node.links[k].target); // flags or not
    }
    push_nodes(L, self, targets);
    return 1;
}

int script_manual_nodes(lua_State *L, NavGraph &self)
{
    std::vector<int32_t> manual;
    for (size_t i = 0; i < self.nodes().size(); ++i)
        if (self.nodes()[i].type == NavGraph::MANUAL)
            manual.push_back(int32_t(i));
    push_nodes(L, self, manual);
    return 1;
}

int script_island(lua_State *L, NavGraph &self)
{
    const int32_t n = self.find_node(graph_position(L, self, 2));
    lua_pushnumber(L, lua_Number(n >= 0 ? self.nodes()[size_t(n)].island : -1));
    return 1;
}

int script_enabled(lua_State *L, NavGraph &self)
{
    lua_pushboolean(L, self.find_node(graph_position(L, self, 2)) >= 0);
    return 1;
}

int script_connected(lua_State *L, NavGraph &self)
{
    const int32_t n = self.find_node(graph_position(L, self, 2));
    lua_pushboolean(L, n >= 0 && self.has_reach(n));
    return 1;
}

// The first and last points of the pairs; an absent or nil bound takes its
// default. A bound beyond the table reads nothing there, so it ends the walk
// at once.
std::pair<int64_t, int64_t> path_bounds(lua_State *L, const char *method, int64_t first_default, int64_t last_extra)
{
    VKO_CHECK_ARGUMENT(lua_istable(L, 2), "[NavGraph] " << method << ": the path is "
                                                         << navigation::value_text(L, 2) << ", not a table");
    const int64_t length = int64_t(lua_objlen(L, 2));
    const int64_t first = lua_isnoneornil(L, 3) ? first_default : truncated(float(lua_tonumber(L, 3)));
    const int64_t last = lua_isnoneornil(L, 4) ? length + last_extra : truncated(float(lua_tonumber(L, 4)));
    return {first, last};
}

int script_validate_path(lua_State *L, NavGraph &self)
{
    const auto [first, last] = path_bounds(L, "validate_path", 2, 0);
    // The points path[first] .. path[last - 1], as given: each pair linked with no flags.
    for (int64_t i = first; i < last - 1; ++i) {
        lua_rawgeti(L, 2, int(i));
        lua_rawgeti(L, 2, int(i + 1));
        const Vector3 *a = script::find_vector3(L, -2), *b = script::find_vector3(L, -1);
        const int32_t na = a != nullptr ? self.find_node(*a) : -1, nb = b != nullptr ? self.find_node(*b) : -1;
        lua_pop(L, 2);
        if (na < 0 || nb < 0 || self.link_flags(na, nb) != 0) {
            lua_pushboolean(L, 0);
            return 1;
        }
    }
    lua_pushboolean(L, 1);
    return 1;
}

int script_debug_draw_path(lua_State *L, NavGraph &)
{
    const auto [first, last] = path_bounds(L, "debug_draw_path", 1, 1);
    Vesko *root = Vesko::instance();
    const Vector3 raise(0, 0, DRAW_RAISE);
    for (int64_t i = first; i < last - 1; ++i) {
        const Vector3 a = vector_element(L, 2, int(i), "Path point"), b = vector_element(L, 2, int(i + 1), "Path point");
        if (root != nullptr)
            root->debug_line_object(GENERAL_LINES).add_line(a + raise, b + raise, DRAW_COLOR);
    }
    return 0;
}

} // namespace

void NavGraph::bind_queries(ScriptMethods<NavGraph> &m)
{
    // search(from, to, blocking...) -> {from, nodes..., to} or {}
    m.custom<&script_search>("search");
    // find_close(p, clearance[, unit][, filter(candidate, p)]['radius', r], blocking...) -> Vector3 or nil
    m.custom<&script_find_close>("find_close");
    m.custom<&script_find_sphere>("find_sphere");     // find_sphere(p, r) -> {Vector3}, nearest first
    m.custom<&script_find_cylinder>("find_cylinder"); // find_cylinder(p, r, height) -> {Vector3}, nearest first
    m.custom<&script_neighbors>("neighbors");         // neighbors(p) -> {Vector3}
    m.custom<&script_manual_nodes>("manual_nodes");   // manual_nodes() -> {Vector3}
    m.custom<&script_island>("island");               // island(p) -> number, -1 without a node
    m.custom<&script_enabled>("enabled");             // enabled(p) -> a node is there
    m.custom<&script_connected>("connected");         // connected(p) -> a node reaching four others
    // validate_path(path[, first = 2][, last = #path]) -> every pair linked, points as given
    m.custom<&script_validate_path>("validate_path");
    // debug_draw_path(path[, first = 1][, last = #path + 1]), points as given
    m.custom<&script_debug_draw_path>("debug_draw_path");
}

} // namespace vko
