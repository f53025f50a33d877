#pragma once

// Finds the triangles of a static model that lie in a box, where a segment
// first meets them and the point of them nearest to another, without the
// physics scene: decals and the mesh crawler use it. The
// triangles stay in model space; each material range gets a bounding-volume
// tree, a flat array of nodes in pre-order that queries walk without a
// stack (a node's skip is the first node after its subtree).

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <vector>

namespace vko {

class LineObject3D;
class Model;
class Object3D;

class TriFinder {
public:
    static constexpr uint32_t LEAF_TRIANGLES = 50;

    // Maximum corner first; empty when a minimum passes its maximum.
    struct Box {
        Vector3 max{-1, -1, -1};
        Vector3 min{1, 1, 1};
        bool empty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }
        void add(const Box &other);
        void add(const Vector3 &p) { add(Box{p, p}); }
        bool overlaps(const Box &other) const;
    };

    struct Node {
        Box box;
        uint32_t first = 0;
        uint32_t end = 0;
        int32_t skip = -1; // -1 for a leaf
    };

    class Receiver {
    public:
        virtual ~Receiver() = default;
        // The three vertices, model space, centimetres.
        virtual void triangle(const float vertices[9]) = 0;
    };

    // Over the model's collision mesh, one range per named material in order
    // (all triangles without names). A missing material logs its line and
    // ends the list. Raises without mesh data or for non-list indices.
    TriFinder(Model &model, const std::vector<idstring> &materials);
    // Over the caller's triangles (a copy of the indices is kept, the
    // positions must outlive the finder); raises for an index past the
    // vertices or a range past the triangles.
    TriFinder(const uint16_t *indices, size_t index_count, const Vector3 *positions, size_t position_count,
              const std::vector<std::pair<uint32_t, uint32_t>> &ranges);

    // Appends the nodes of triangles first .. end, reordering them.
    void build_tree(std::vector<Node> &nodes, uint32_t first, uint32_t end);

    // The box is world space; the object's world matrix places the model.
    void find_triangles_in_box(const Box &world_box, const Object3D &object, Receiver &receiver) const;
    // The smallest hit fraction in [0, 1), or 1; the hit triangle's normal,
    // facing the start, in world orientation.
    float raycast(const Vector3 &from, const Vector3 &to, const Object3D &object, Vector3 *normal) const;

    // The point of the triangles nearest to p, model space; false without
    // triangles. Boxes farther than the best point so far are passed by;
    // of points equally near, the first found stays.
    bool nearest_point(const Vector3 &p, Vector3 &out) const;

    // Queries draw on the engine's debug lines while "show_decals" is on.
    // Tests without an Application give the switch here (null: look again).
    static void use_debug_switch_for_tests(bool *show_decals);

    const std::vector<std::vector<Node>> &trees() const { return _trees; }
    const std::vector<uint16_t> &indices() const { return _indices; }

private:
    void init(const uint16_t *indices, size_t index_count, const Vector3 *positions, size_t position_count);
    void add_range(uint32_t first, uint32_t end);
    Vector3 vertex(uint32_t triangle, int corner) const { return _positions[_indices[3 * size_t(triangle) + corner]]; }
    Box triangle_box(uint32_t triangle) const;
    uint32_t partition(uint32_t first, uint32_t end, Box *boxes);
    // Visits the leaves under every node whose box `enters` accepts.
    template <class Enters, class Leaf> void walk(const std::vector<Node> &tree, Enters &&enters, Leaf &&leaf) const;

    std::vector<uint16_t> _indices;
    const Vector3 *_positions = nullptr;
    std::vector<std::vector<Node>> _trees;
};

// The point of the triangle nearest to p.
Vector3 closest_on_triangle(const Vector3 &p, const Vector3 &a, const Vector3 &b, const Vector3 &c);

} // namespace vko
