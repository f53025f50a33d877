#include "navigation/angularcluster.h"

#include "navigation/navigationworld.h"
#include "navigation/scriptsearch.h"
#include "navigation/searchmap.h"
#include "physics/body.h"

#include "veskox/scene/object3d.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/script/var.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "lua.h"

namespace vko {

namespace {

// Orders that hold with NaN: a value that is not a number comes after
// every number, so a sort stays a sort and such a span never wins.
bool before(float a, float b)
{
    if (std::isnan(a))
        return false;
    return std::isnan(b) || a < b;
}

int32_t wrapped_count(int32_t first, int32_t last, int32_t n) { return last - first + 1 + (last < first ? n : 0); }

} // namespace

Vector3 ClusterItem::position(lua_State *L, int index)
{
    if (const Vector3 *at = script::find_vector3(L, index))
        return *at;
    if (!script::is_handle(L, index))
        return {};
    if (NavigationWorld *world = NavigationWorld::instance())
        if (const std::optional<Vector3> at = world->unit_translation(world->weak_unit(L, index)))
            return *at;
    if (const Object3D *object = script::resolve<Object3D>(L, index))
        return object->world_matrix().translation();
    if (const SearchMapObject *item = script::resolve<SearchMapObject>(L, index))
        return item->position;
    if (const ps3_name_collision::Body *body = script::resolve<ps3_name_collision::Body>(L, index))
        return body->world_position();
    return {};
}

float ClusterNode::span(const std::vector<ClusterItem> &items) const { return cluster::merge_span(items, first, last); }

float ClusterNode::mid_angle(const std::vector<ClusterItem> &items) const
{
    const float high = items[size_t(last)].angle + (last < first ? cluster::TWO_PI : 0.0f);
    return (items[size_t(first)].angle + high) / 2;
}

float cluster::merge_span(const std::vector<ClusterItem> &items, int32_t a_first, int32_t b_last)
{
    return items[size_t(b_last)].angle - items[size_t(a_first)].angle + (b_last < a_first ? TWO_PI : 0.0f);
}

namespace {

// The working sequence as a ring of slots: slot i starts as item i's leaf,
// and a merge leaves its node in the left slot and unlinks the right one.
// The ring keeps the slots in ascending order (a merge across the end
// leaves its node in the last slot), so a slot's index is its rank in the
// sequence, and the earliest of equal spans is the lowest slot.
struct Ring {
    struct Slot {
        int32_t id, count, first, last, prev, next;
        uint32_t version;
    };
    std::vector<Slot> slots;
};

struct Pair {
    float span;
    int32_t left, right;
    uint32_t left_version, right_version;
};

// Narrowest first, then the lowest slot; a span that is not a number ranks
// with the widest.
struct LaterPair {
    bool operator()(const Pair &a, const Pair &b) const
    {
        const float sa = std::isnan(a.span) ? INFINITY : a.span, sb = std::isnan(b.span) ? INFINITY : b.span;
        return sa != sb ? sa > sb : a.left > b.left;
    }
};

} // namespace

// Each merge changes two pairs of the sequence only: a heap of the
// sequence's pairs, with entries of merged slots dropped as they come up,
// makes the same choices as a scan of every pair after each merge.
std::vector<ClusterNode> ScriptSearch::build_cluster_tree(const std::vector<ClusterItem> &items)
{
    const int32_t n = int32_t(items.size());
    std::vector<ClusterNode> tree;
    if (n == 0)
        return tree;
    if (n == 1) {
        tree.push_back({0, 1, 0, 0, ClusterNode::NONE, ClusterNode::NONE});
        return tree;
    }
    tree.reserve(size_t(n - 1));
    Ring ring;
    ring.slots.reserve(size_t(n));
    for (int32_t i = 0; i < n; ++i)
        ring.slots.push_back({-1 - i, 1, i, i, (i + n - 1) % n, (i + 1) % n, 0});
    std::priority_queue<Pair, std::vector<Pair>, LaterPair> pairs;
    const auto offer = [&](int32_t left) {
        const Ring::Slot &a = ring.slots[size_t(left)];
        const Ring::Slot &b = ring.slots[size_t(a.next)];
        pairs.push({cluster::merge_span(items, a.first, b.last), left, a.next, a.version, b.version});
    };
    for (int32_t i = 0; i < n; ++i)
        offer(i);
    for (int32_t remaining = n; remaining > 1;) {
        const Pair top = pairs.top();
        pairs.pop();
        Ring::Slot &a = ring.slots[size_t(top.left)];
        Ring::Slot &b = ring.slots[size_t(top.right)];
        if (a.version != top.left_version || b.version != top.right_version || a.next != top.right)
            continue; // one side has merged since
        const int32_t id = int32_t(tree.size());
        tree.push_back({id, a.count + b.count, a.first, b.last, a.id, b.id});
        a.id = id;
        a.count += b.count;
        a.last = b.last;
        ++a.version;
        ++b.version; // b leaves the ring: its pairs are stale
        a.next = b.next;
        ring.slots[size_t(b.next)].prev = top.left;
        if (--remaining > 1) {
            offer(a.prev);
            offer(top.left);
        }
    }
    return tree;
}

std::vector<AngularCluster> ScriptSearch::cut_cluster_tree(const std::vector<ClusterNode> &tree,
                                                          const std::vector<ClusterItem> &items, int32_t max_count,
                                                          float max_angle)
{
    std::vector<AngularCluster> clusters;
    if (tree.empty())
        return clusters;
    const auto leaf = [&](int32_t i) { clusters.push_back({items[size_t(i)].angle, i, i}); };
    std::vector<int32_t> stack{tree.back().id};
    while (!stack.empty()) {
        const int32_t id = stack.back();
        stack.pop_back();
        if (id < 0) {
            leaf(-1 - id);
            continue;
        }
        const ClusterNode &node = tree[size_t(id)];
        if (node.left == ClusterNode::NONE) { // a lone item's tree
            leaf(node.first);
        } else if (node.count <= max_count && !(node.span(items) > max_angle)) {
            clusters.push_back({node.mid_angle(items), node.first, node.last});
        } else {
            stack.push_back(node.left);
            stack.push_back(node.right); // taken off first
        }
    }
    return clusters;
}

namespace {

void set_field(lua_State *L, const char *name, float value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, name);
}

void set_vector(lua_State *L, const char *name, const Vector3 &value)
{
    script::push_vector3(L, value);
    lua_setfield(L, -2, name);
}

// Sets the cluster's five fields in the table on top.
void write_cluster(lua_State *L, const std::vector<ClusterItem> &items, const AngularCluster &cluster,
                   const Vector3 &centre)
{
    const int32_t total = int32_t(items.size());
    const int32_t n = wrapped_count(cluster.first, cluster.last, total);
    std::vector<const ClusterItem *> members;
    members.reserve(size_t(n));
    for (int32_t k = 0; k < n; ++k)
        members.push_back(&items[size_t((cluster.first + k) % total)]);
    std::stable_sort(members.begin(), members.end(),
                     [](const ClusterItem *a, const ClusterItem *b) { return before(a->dist2, b->dist2); });
    const float distance = std::sqrt(members.front()->dist2);
    const float c = std::cos(cluster.angle), s = std::sin(cluster.angle);
    set_field(L, "n", float(n));
    set_vector(L, "dir", {c, s, 0});
    set_field(L, "distance", distance);
    lua_createtable(L, n, 0);
    for (int32_t k = 0; k < n; ++k) {
        members[size_t(k)]->value.push(L);
        lua_rawseti(L, -2, k + 1);
    }
    lua_setfield(L, -2, "items");
    set_vector(L, "pos", {centre.x + c * distance, centre.y + s * distance, centre.z});
}

} // namespace

int cluster::script_cluster(lua_State *L, int first)
{
    VKO_CHECK_ARGUMENT(lua_istable(L, first), "[ScriptSearch] cluster: the items are no table");
    const Vector3 centre = script::vector3_at(L, first + 1);
    const int32_t max_count = script::Arg<int32_t>::read(L, first + 2);
    const float max_angle = script::Arg<float>::read(L, first + 3) * RADIANS_PER_DEGREE;
    struct Placed {
        float angle, dist2;
        int index;
    };
    std::vector<Placed> placed;
    const int length = int(lua_objlen(L, first));
    placed.reserve(size_t(length));
    for (int i = 1; i <= length; ++i) {
        lua_rawgeti(L, first, i);
        const Vector3 d = ClusterItem::position(L, -1) - centre;
        placed.push_back({std::atan2(d.y, d.x), d.length_squared(), i});
        lua_pop(L, 1);
    }
    lua_newtable(L);
    if (placed.empty())
        return 1;
    // Sorted before the items are made: a value is copied once, not at every swap.
    std::sort(placed.begin(), placed.end(), [](const Placed &a, const Placed &b) { return before(a.angle, b.angle); });
    std::vector<ClusterItem> items(placed.size());
    for (size_t k = 0; k < placed.size(); ++k) {
        lua_rawgeti(L, first, placed[k].index);
        items[k].angle = placed[k].angle;
        items[k].value = Variant(L, -1);
        items[k].dist2 = placed[k].dist2;
        lua_pop(L, 1);
    }
    std::vector<AngularCluster> clusters =
        ScriptSearch::cut_cluster_tree(ScriptSearch::build_cluster_tree(items), items, max_count, max_angle);
    const int32_t total = int32_t(items.size());
    std::stable_sort(clusters.begin(), clusters.end(), [total](const AngularCluster &a, const AngularCluster &b) {
        return wrapped_count(a.first, a.last, total) > wrapped_count(b.first, b.last, total);
    });
    for (const AngularCluster &cluster : clusters) // the last one written is what stays
        write_cluster(L, items, cluster, centre);
    return 1;
}

} // namespace vko
