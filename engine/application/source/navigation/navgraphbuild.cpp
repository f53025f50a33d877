// Static nodes of a navigation graph and their build: a lookup grid laid
// over the graph's bounds, links to the neighbours the physics allows
// (autolink), and the numbering of the connected parts (islands) that lets
// a search between parts fail at once.

#include "navigation/navgraph.h"

#include "veskox/math/nice.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lua.h"

namespace vko {

namespace {

// Progress is written after the first pending node and every hundredth after it.
constexpr size_t PROGRESS_EVERY = 100;
// Below this a direction counts as none.
constexpr float NO_DIRECTION = 0.0001f;

Vector3 direction(const Vector3 &from, const Vector3 &to)
{
    const Vector3 d = to - from;
    const float length = d.length();
    return length < NO_DIRECTION ? Vector3() : d * (1.0f / length);
}

// Islands are numbered from 1; slot 0 of the roots is never used.
int32_t root_of(std::vector<int32_t> &roots, int32_t island)
{
    int32_t root = island;
    while (roots[size_t(root)] != root)
        root = roots[size_t(root)];
    while (roots[size_t(island)] != root) { // every step on the way points at the root
        const int32_t next = roots[size_t(island)];
        roots[size_t(island)] = root;
        island = next;
    }
    return root;
}

} // namespace

void NavGraph::add_static(const Vector3 &p)
{
    Vector3 at = to_graph(p);
    if (_slam_up != 0.0f && _slam_down != 0.0f)
        at = slam(at);
    _statics_to_link.push_back(add_node(STATIC, at)); // add_node grows the bounds
}

void NavGraph::build_static()
{
    INF << "Building static -- creating lookup graph" << std::endl;
    // Sized for every slot, free ones included, as they may be taken later.
    _lookup = Grid2D(_min, _max, int32_t(_nodes.size()));
    for (size_t i = 0; i < _nodes.size(); ++i)
        if (_nodes[i].type != FREE)
            _lookup.cell_of(_nodes[i].position).items.push_back({_nodes[i].position, int32_t(i)});
    const size_t pending = _statics_to_link.size();
    for (size_t k = 0; k < pending; ++k) {
        autolink(_statics_to_link[k]);
        if (k % PROGRESS_EVERY == 0)
            INF << "Building static " << k << "/" << pending << std::endl;
    }
    _statics_to_link.clear();
    INF << "Building static -- marking islands" << std::endl;
    mark_islands();
}

// Autolinking follows the candidates nearest first, each skipped when a
// already leads nearly its way over a link that is not longer. Rather than
// sorting every candidate within the radius (hundreds, of which a handful
// reach the physics), the nearest remaining one is picked by a scan that
// also drops those a new link now rules out: a link made to the nearest is
// never longer than the rest, so its cosine alone decides for them. Past a
// few picks (the physics refusing many), the rest are sorted and taken as
// they come.
namespace {

constexpr int PICKS_BEFORE_SORTING = 24;

struct Candidate {
    float distance_squared;
    int32_t node;
    Vector3 dir;
};

// Shared by every graph: builds run one at a time on the main thread.
struct AutolinkScratch {
    std::vector<int32_t> found;
    std::vector<Candidate> rest;
};

AutolinkScratch &autolink_scratch()
{
    static AutolinkScratch shared;
    return shared;
}

} // namespace

void NavGraph::autolink(int32_t a)
{
    const float limit = _autolink_max_alignment;
    if (-1.0f > limit)
        return; // max_alignment never answers less: every candidate is skipped
    const Vector3 at = _nodes[size_t(a)].position;
    std::vector<int32_t> &found = autolink_scratch().found;
    found.clear();
    _lookup.query_sphere(at, _autolink_radius, found);
    // The links a has already, with their lengths: each rules out the
    // candidates at least as far in nearly its direction.
    struct Held {
        float length_squared;
        Vector3 dir;
    };
    std::vector<Held> held;
    const Node &node = _nodes[size_t(a)];
    for (int8_t i = 0; i < node.link_count; ++i) {
        const Vector3 &m = _nodes[size_t(node.links[i].target)].position;
        held.push_back({(m - at).length_squared(), direction(at, m)});
    }
    std::vector<Candidate> &rest = autolink_scratch().rest;
    rest.clear();
    for (const int32_t c : found) {
        const Vector3 &p = _nodes[size_t(c)].position;
        const Candidate candidate{(p - at).length_squared(), c, direction(at, p)};
        const auto rules_out = [&](const Held &h) {
            return h.length_squared <= candidate.distance_squared && dot(candidate.dir, h.dir) > limit;
        };
        if (std::none_of(held.begin(), held.end(), rules_out))
            rest.push_back(candidate);
    }
    const auto try_link = [&](const Candidate &c) {
        if (c.node == a || has_link(a, c.node))
            return false;
        const bool forward = can_link(a, c.node), back = can_link(c.node, a);
        if (!forward && !back)
            return false;
        link_nodes(a, c.node);
        if (!back)
            set_direction(a, c.node);
        if (!forward)
            set_direction(c.node, a);
        return true;
    };
    for (int picks = 0; !rest.empty() && picks < PICKS_BEFORE_SORTING; ++picks) {
        size_t nearest = 0;
        for (size_t i = 1; i < rest.size(); ++i)
            if (rest[i].distance_squared < rest[nearest].distance_squared)
                nearest = i;
        const Candidate picked = rest[nearest];
        rest[nearest] = rest.back();
        rest.pop_back();
        if (!try_link(picked))
            continue;
        rest.erase(std::remove_if(rest.begin(), rest.end(),
                                  [&](const Candidate &c) { return dot(c.dir, picked.dir) > limit; }),
                   rest.end());
    }
    std::sort(rest.begin(), rest.end(),
              [](const Candidate &x, const Candidate &y) { return x.distance_squared < y.distance_squared; });
    for (const Candidate &c : rest)
        if (!(max_alignment(a, c.node) > limit))
            try_link(c);
}

float NavGraph::max_alignment(int32_t a, int32_t c) const
{
    const Node &node = _nodes[size_t(a)];
    if (node.link_count == 0)
        return -1.0f;
    const float reach = (_nodes[size_t(c)].position - node.position).length_squared();
    const Vector3 dir = direction(node.position, _nodes[size_t(c)].position);
    float best = -1.0f;
    for (int8_t i = 0; i < node.link_count; ++i) {
        const Vector3 &m = _nodes[size_t(node.links[i].target)].position;
        if ((m - node.position).length_squared() <= reach)
            best = std::max(best, dot(dir, direction(node.position, m)));
    }
    return best;
}

void NavGraph::mark_islands()
{
    std::vector<int32_t> roots(1, 0);
    int32_t count = 0;
    for (size_t i = 0; i < _nodes.size(); ++i) {
        // Free slots too: their stale links still join parts.
        Node &node = _nodes[i];
        int32_t island = -1;
        for (int8_t k = 0; k < node.link_count; ++k) {
            const Link &link = node.links[k];
            if (link.flags != 0 || size_t(link.target) >= i)
                continue; // only the higher end's copy of a link joins
            const int32_t other = _nodes[size_t(link.target)].island;
            if (island == -1) {
                island = other;
            } else if (island != other) {
                const int32_t x = root_of(roots, island), y = root_of(roots, other);
                roots[size_t(std::max(x, y))] = std::min(x, y); // the smaller number survives
            }
        }
        if (island == -1) {
            roots.push_back(++count);
            island = count;
        }
        node.island = island;
    }
    for (Node &node : _nodes)
        node.island = root_of(roots, node.island);
}

namespace {

int script_add_static(lua_State *L, NavGraph &self)
{
    const Vector3 p = script::vector3_at(L, 2);
    // Positions are the keys of the node map, whose order NaN would break.
    VKO_CHECK_ARGUMENT(nice(p), "[NavGraph] add_static: " << p << " is not finite");
    self.add_static(p);
    return 0;
}

} // namespace

void NavGraph::bind_build(ScriptMethods<NavGraph> &m)
{
    m.custom<&script_add_static>("add_static");         // add_static(p)
    m.method<&NavGraph::build_static>("build_static"); // build_static(), further arguments ignored
}

} // namespace vko
