/*
 * Sorts the culling groups of units' scene models by the centre of their world boxes into a tree
 * that halves each axis. add_unit only gathers items, and nothing changes for culling until
 * build_tree turns them into nodes and moves each sorted group into the pass list of its leaf.
 * Every node with items registers a culling group of its own under its parent's list, the root's
 * under the manager's. Before a tree is dropped, free_tree takes the units' groups out of its
 * lists, since those lists are members of the nodes and die with them.
 */
#include "world/cullingoctree.h"

#include "scene/scenemodel.h"
#include "world/unit.h"

#include "veskox/math/oobb.h"
#include "veskox/utility/debugstream.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

using vko::Vector3;

namespace {

bool finite(const Vector3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A box of no extent still counts as valid, because max equals min, so grow merges it like any
// other.
CullingOctree::Box point_box(const Vector3 &p)
{
    CullingOctree::Box box;
    box.max = p;
    box.min = p;
    return box;
}

// Both ends are inclusive, so neighbouring boxes both hold a point on their common face and no
// centre falls between them.
bool holds(const CullingOctree::Box &box, const Vector3 &p)
{
    return box.min.x <= p.x && p.x <= box.max.x && box.min.y <= p.y && p.y <= box.max.y && box.min.z <= p.z &&
           p.z <= box.max.z;
}

// In double: a box near the float range must not overflow to a split
// without end.
double diagonal(const CullingOctree::Box &box)
{
    const double x = double(box.max.x) - box.min.x, y = double(box.max.y) - box.min.y,
                 z = double(box.max.z) - box.min.z;
    return std::sqrt(x * x + y * y + z * z);
}

// The weights are exact at 0, 0.5 and 1, so siblings compute the very same float for the face they
// share.
float lerp(float a, float b, double f) { return float(a * (1.0 - f) + b * f); }

void collect(const CullingOctree::Node &node, std::unordered_set<const vko::PassList *> &lists,
             std::unordered_set<const vko::RenderableObject3D *> &nodes)
{
    lists.insert(&node.pass_list);
    nodes.insert(&node);
    for (const auto &child : node.children)
        if (child != nullptr)
            collect(*child, lists, nodes);
}

} // namespace

void CullingOctree::Box::grow(const Box &other)
{
    // Merging into the inverted default would keep its numbers: grown by a point at x 100, min.x
    // would stay at 1.
    if (!valid()) {
        *this = other;
        return;
    }
    max = Vector3(std::max(max.x, other.max.x), std::max(max.y, other.max.y), std::max(max.z, other.max.z));
    min = Vector3(std::min(min.x, other.min.x), std::min(min.y, other.min.y), std::min(min.z, other.min.z));
}

// The children go first: their groups' entries leave this node's pass list
// while it is there, then this node's own entry leaves its parent's.
CullingOctree::Node::~Node()
{
    for (auto &child : children)
        child.reset();
    group.reset();
}

CullingOctree::CullingOctree(vko::CullingManager &manager) : _manager(manager) {}

CullingOctree::~CullingOctree() { free_tree(false); }

void CullingOctree::add_unit(vko::Unit &unit)
{
    ps3_name_collision::SceneModel *model = unit.scene_model();
    if (model == nullptr)
        return;
    std::vector<vko::CullingGroup *> groups;
    model->groups(groups);
    bool warned = false;
    for (vko::CullingGroup *group : groups) {
        OctreeItem item;
        item.group = group;
        // Hidden members count too, so the box also covers what may be shown later.
        for (const std::vector<vko::Renderable *> *list : {&group->visible_members(), &group->hidden_members()})
            for (vko::Renderable *member : *list) {
                auto *drawn = dynamic_cast<vko::RenderableObject3D *>(member);
                if (drawn == nullptr || (drawn->local_bounding_volume().flags & vko::BoundingVolume::BOX_VALID) == 0)
                    continue;
                // The eight corners of the oriented box give its axis-aligned one, as the unit
                // stands now; a later move does not change the item.
                const vko::OOBB box = drawn->world_oobb();
                for (int k = 0; k < 8; ++k)
                    item.box.grow(point_box(box.corner(k)));
            }
        // An infinite diagonal would split without end.
        if (!finite(item.box.max) || !finite(item.box.min)) {
            // One line per unit, however many of its groups fail; its other groups are still
            // tried.
            if (!warned)
                vko::WRN << "[CullingOctree] Unit " << unit.name().s() << " has no finite box" << std::endl;
            warned = true;
            continue;
        }
        _items.push_back(item);
    }
}

void CullingOctree::build_tree()
{
    // The old tree goes first, so a group that is not added again ends up in the manager's root
    // list instead of a freed leaf's.
    free_tree(false);
    _root = std::make_unique<Node>();
    for (const OctreeItem &item : _items)
        _root->box.grow(item.box);
    build(*_root, _items, nullptr);
    _items.clear();
}

void CullingOctree::clear()
{
    free_tree(true);
    _items.clear();
}

// On entry node.box must be the node's cell; the items whose centres lie in it are picked from the
// parent's. On return the box may be larger than the cell.
void CullingOctree::build(Node &node, const std::vector<OctreeItem> &items, vko::PassList *parent_list)
{
    for (const OctreeItem &item : items)
        if (holds(node.box, (item.box.max + item.box.min) * 0.5f)) // a centre on a shared face goes to both sides
            node.items.push_back(item);
    if (node.items.empty())
        return;
    // Both limits must be exceeded. Each split halves the diagonal, so even items in one spot stop
    // splitting: 24000, 12000, then 6000 makes a leaf.
    if (node.items.size() > SPLIT_ITEMS && diagonal(node.box) > SPLIT_DIAGONAL) {
        for (size_t i = 0; i < 8; ++i) {
            auto child = std::make_unique<Node>();
            // Bit 0 of i picks the upper half in x, bit 1 in y, bit 2 in z: child 5 is upper in x
            // and z, lower in y.
            const double fx = (i & 1) != 0 ? 0.5 : 0.0, fy = (i & 2) != 0 ? 0.5 : 0.0, fz = (i & 4) != 0 ? 0.5 : 0.0;
            child->box.min = Vector3(lerp(node.box.min.x, node.box.max.x, fx), lerp(node.box.min.y, node.box.max.y, fy),
                                     lerp(node.box.min.z, node.box.max.z, fz));
            child->box.max = Vector3(lerp(node.box.min.x, node.box.max.x, fx + 0.5),
                                     lerp(node.box.min.y, node.box.max.y, fy + 0.5),
                                     lerp(node.box.min.z, node.box.max.z, fz + 0.5));
            node.children[i] = std::move(child);
        }
        for (auto &child : node.children)
            build(*child, node.items, &node.pass_list);
        // Leaves grow beyond their cells, so the box is taken again from the finished children;
        // otherwise a node could be culled while something in it is in view.
        node.box = Box();
        for (const auto &child : node.children)
            node.box.grow(child->box);
        finish(node, parent_list);
        node.items.clear();
        return;
    }
    // The centre alone chose the leaf, so an item's box may stick out of the cell.
    for (const OctreeItem &item : node.items)
        node.box.grow(item.box);
    finish(node, parent_list);
    // A group has one pass list, so for an item in several leaves the one built last keeps it.
    for (const OctreeItem &item : node.items)
        item.group->set_pass_list(&node.pass_list);
}

void CullingOctree::finish(Node &node, vko::PassList *parent_list)
{
    const Vector3 centre = (node.box.max + node.box.min) * 0.5f;
    node.set_local_position(centre);
    node.update_world_transform();
    // Bounds are relative to the node's position: x from 0 to 2000 becomes -1000 to 1000 around
    // 1000.
    node.bounds.min = node.box.min - centre;
    node.bounds.max = node.box.max - centre;
    node.bounds.radius = std::max(node.bounds.min.length(), node.bounds.max.length());
    node.bounds.flags = vko::BoundingVolume::BOX_VALID | vko::BoundingVolume::SPHERE_VALID;
    node.group = _manager.create_group(&node, 1, true, parent_list, &node.pass_list);
}

// The units' groups in the leaves outlive the tree. Only those the manager
// still lists are touched: a group that went is gone from its list, and its
// item's pointer is never followed.
void CullingOctree::free_tree(bool manager_clearing)
{
    if (_root == nullptr)
        return;
    std::unordered_set<const vko::PassList *> lists;
    std::unordered_set<const vko::RenderableObject3D *> nodes;
    collect(*_root, lists, nodes);
    const std::vector<vko::CullingGroup *> groups = _manager.groups(); // a copy: detaching takes from it
    for (vko::CullingGroup *group : groups) {
        // Groups outside the tree stay as they are, and the nodes' own groups go with their nodes.
        if (lists.count(group->pass_list()) == 0 || nodes.count(group->owner()) != 0)
            continue;
        if (manager_clearing) { // it loses the manager anyway; its pass list is never read again
            _manager.remove_group(group);
            group->set_manager(nullptr);
        } else {
            group->set_pass_list(&_manager.root_pass_list());
        }
    }
    // Commands waiting for a flush would reach the lists about to go.
    if (!manager_clearing && !_manager.object_interface().queue().empty())
        _manager.object_interface().sync(0);
    _root.reset();
}

namespace {

// add_unit(unit)
int script_add_unit(lua_State *L, CullingOctree &self)
{
    // Stack index 1 is the octree, so the script's first argument is at index 2.
    vko::Unit *unit = lua_isuserdata(L, 2) ? vko::script::resolve<vko::Unit>(L, 2) : nullptr;
    if (unit == nullptr)
        return luaL_error(L, "CullingOctree:add_unit: argument 1 (%s) is not a live Unit", luaL_typename(L, 2));
    self.add_unit(*unit);
    return 0;
}

} // namespace

// The leading colons matter: inside this member of vko, the plain name would find
// vko::CullingOctree.
void vko::ScriptBinding<::CullingOctree>::methods(ScriptMethods<::CullingOctree> &m)
{
    // add_unit(unit)
    m.custom<&script_add_unit>("add_unit");
    // build_tree()
    m.method<&::CullingOctree::build_tree>("build_tree");
}
