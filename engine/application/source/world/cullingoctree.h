#pragma once

// The World's octree of units for culling. Scripts hand it units, whose
// scene-model groups become items (a world box and the group), then build
// it: a tree of invisible nodes, each with a culling group of its own that
// registers the node as one entry, and leaves that take their items' groups
// into their own pass lists. The traversal tests a node once and descends
// only when it passes, so regions of static units are culled at once.

#include "scene/cullingmanager.h"

#include "veskox/render/renderableobject3d.h"
#include "veskox/script/scriptclass.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CullingOctree;

namespace vko {
class Unit;
VKO_SCRIPT_CLASS(::CullingOctree, "CullingOctree", NoScriptBase);
}

class CullingOctree : public vko::CullingOctree,
                      public vko::ScriptReferenceBase,
                      public vko::ScriptReference<CullingOctree> {
public:
    static constexpr uint32_t TYPE_ID = 0xb6a9d6fb;
    VKO_SCRIPT_OBJECT(CullingOctree, push_cached_handle)
    // Splitting: more than this many items, and a box diagonal above this.
    static constexpr size_t SPLIT_ITEMS = 100;
    static constexpr double SPLIT_DIAGONAL = 6000.0;

    struct Box {
        vko::Vector3 max{-1, -1, -1}; // inverted: empty until grown
        vko::Vector3 min{1, 1, 1};

        bool valid() const { return max.x >= min.x && max.y >= min.y && max.z >= min.z; }
        // An invalid box becomes a copy of the other.
        void grow(const Box &other);
    };

    struct OctreeItem {
        Box box;
        vko::CullingGroup *group = nullptr;
    };

    class Node;

    // The manager is the World's; it outlives the octree.
    explicit CullingOctree(vko::CullingManager &manager);
    ~CullingOctree() override;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID || type_id == 0x0024AA91; }

    // One item per culling group of the unit's scene model; a unit whose box
    // is not finite adds none, with a WRN line.
    void add_unit(vko::Unit &unit);
    // Replaces the tree by one of the items added since the last build,
    // then forgets the items.
    void build_tree();
    // The scene unloads: the tree goes, its leaves' groups detached from the
    // manager about to be cleared, and the items with it.
    void clear() override;

    const Node *root() const { return _root.get(); }
    const std::vector<OctreeItem> &items() const { return _items; }

private:
    void build(Node &node, const std::vector<OctreeItem> &items, vko::PassList *parent_list);
    void finish(Node &node, vko::PassList *parent_list);
    void free_tree(bool manager_clearing);

    std::unique_ptr<Node> _root;
    vko::CullingManager &_manager;
    std::vector<OctreeItem> _items;
};

// A node draws nothing; its bounds are its box in its own space.
class CullingOctree::Node final : public vko::RenderableObject3D {
public:
    Node() = default;
    ~Node() override;

    void render(vko::RenderDevice *) override {}
    const vko::BoundingVolume &local_bounding_volume() const override { return bounds; }

    vko::PassList pass_list; // the sub pass list of its group
    vko::BoundingVolume bounds;
    Box box;
    std::unique_ptr<vko::CullingGroup> group; // none for a node without items
    std::array<std::unique_ptr<Node>, 8> children; // none for leaves; x fastest
    std::vector<OctreeItem> items; // kept by leaves
};
