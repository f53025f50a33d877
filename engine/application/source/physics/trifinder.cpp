#include "physics/trifinder.h"

#include "physics/collisionmeshdb.h"
#include "utility/debugflags.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/render/material.h"
#include "veskox/render/model.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cfloat>
#include <atomic>
#include <cmath>

namespace vko {

namespace {

constexpr const char *CHECK_SOURCE = "trifinder";
constexpr const char *NO_MESH = "[TriFinder::make_mesh_mopp] Failed getting access to vertex and index data from model.";
constexpr const char *NOT_A_LIST = "mg->indices()->type() == IndexProducer::TRIANGLE_LIST";
constexpr uint32_t SEARCH_BOX_COLOR = 0xFF00FF00;
constexpr uint32_t LEAF_BOX_COLOR = 0xFFFFFF00;
constexpr uint32_t TRIANGLE_COLOR = 0xFFFF0000;
constexpr uint32_t GENERAL_LINES = 0;
constexpr float PARALLEL = 0.000001f;
constexpr float TINY = 0.0001f;

float axis(const Vector3 &v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

Vector3 centre(const TriFinder::Box &b) { return (b.max + b.min) * 0.5f; }

TriFinder::Box transformed(const TriFinder::Box &box, const Matrix4 &m)
{
    TriFinder::Box out;
    for (int i = 0; i < 8; ++i)
        out.add(Vector3{i & 1 ? box.max.x : box.min.x, i & 2 ? box.max.y : box.min.y, i & 4 ? box.max.z : box.min.z} * m);
    return out;
}

Matrix4 inverse(const Matrix4 &m)
{
    Matrix4 inv = m;
    inv.invert();
    return inv;
}

// Each query function finds the "show_decals" switch once.
std::atomic<bool *> box_search_switch{nullptr};
std::atomic<bool *> raycast_switch{nullptr};

// The debug line object while the switch is on; its value is read every call.
LineObject3D *debug_lines(std::atomic<bool *> &switch_of_function)
{
    bool *flag = switch_of_function.load(std::memory_order_acquire);
    if (!flag && DebugFlags::instance()) {
        flag = &DebugFlags::instance()->flag(idstring("show_decals"));
        switch_of_function.store(flag, std::memory_order_release); // queries may run on several threads
    }
    if (!flag || !*flag || !Vesko::instance())
        return nullptr;
    return &Vesko::instance()->debug_line_object(GENERAL_LINES);
}

void draw_triangle(LineObject3D &lines, const Vector3 (&v)[3], const Matrix4 &world)
{
    Vector3 w[3] = {v[0] * world, v[1] * world, v[2] * world};
    for (int i = 0; i < 3; ++i)
        lines.add_line(w[i], w[(i + 1) % 3], TRIANGLE_COLOR);
}

// The fraction along d from `from` at which the segment meets the triangle,
// or a negative value for no hit.
float intersect(const Vector3 &from, const Vector3 &d, const Vector3 &a, const Vector3 &b, const Vector3 &c)
{
    Vector3 e1 = b - a, e2 = c - a;
    Vector3 p = cross(d, e2);
    float det = dot(e1, p);
    if (std::fabs(det) < PARALLEL) // the segment runs along the triangle's plane
        return -1.0f;
    Vector3 s = from - a;
    float u = dot(s, p) / det;
    if (u < 0.0f || u > 1.0f)
        return -1.0f;
    Vector3 q = cross(s, e1);
    float v = dot(d, q) / det;
    if (v < 0.0f || u + v > 1.0f)
        return -1.0f;
    return dot(e2, q) / det;
}

} // namespace

void TriFinder::Box::add(const Box &other)
{
    if (other.empty())
        return;
    if (empty()) {
        *this = other;
        return;
    }
    max = {std::max(max.x, other.max.x), std::max(max.y, other.max.y), std::max(max.z, other.max.z)};
    min = {std::min(min.x, other.min.x), std::min(min.y, other.min.y), std::min(min.z, other.min.z)};
}

namespace {

// The segment start + t d, t in [0, 1], against the box grown by a margin.
bool segment_meets(const TriFinder::Box &box, const Vector3 &start, const Vector3 &d)
{
    const float extent = std::max({box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z, 1.0f});
    const float margin = 1e-4f * extent; // a segment grazing a face still reaches the triangles on it
    float enter = 0.0f, leave = 1.0f;
    const float s[3] = {start.x, start.y, start.z}, v[3] = {d.x, d.y, d.z};
    const float lo[3] = {box.min.x - margin, box.min.y - margin, box.min.z - margin};
    const float hi[3] = {box.max.x + margin, box.max.y + margin, box.max.z + margin};
    for (int a = 0; a < 3; ++a) {
        if (std::fabs(v[a]) < 1e-20f) { // parallel to the slab: inside it all along or never
            if (s[a] < lo[a] || s[a] > hi[a])
                return false;
            continue;
        }
        float t0 = (lo[a] - s[a]) / v[a], t1 = (hi[a] - s[a]) / v[a];
        if (t0 > t1)
            std::swap(t0, t1);
        enter = std::max(enter, t0);
        leave = std::min(leave, t1);
        if (enter > leave)
            return false;
    }
    return true;
}

} // namespace

bool TriFinder::Box::overlaps(const Box &other) const
{
    return std::min(max.x, other.max.x) >= std::max(min.x, other.min.x) &&
           std::min(max.y, other.max.y) >= std::max(min.y, other.min.y) &&
           std::min(max.z, other.max.z) >= std::max(min.z, other.min.z);
}

TriFinder::TriFinder(Model &model, const std::vector<idstring> &materials)
{
    CollisionMeshDB::MeshGeometry *mg = CollisionMeshDB::mesh_geometry(model);
    if (!mg)
        raise_assertion(CHECK_SOURCE, 0, "mg", NO_MESH);
    if (mg->indices()->primitive_kind != CollisionMeshDB::TRIANGLE_LIST)
        raise_assertion(CHECK_SOURCE, 0, NOT_A_LIST, "");
    init(mg->index_list().data(), mg->index_list().size(), mg->positions().data(), mg->positions().size());
    if (materials.empty()) {
        add_range(0, uint32_t(_indices.size() / 3));
        return;
    }
    for (idstring name : materials) {
        size_t atom = 0;
        while (atom < model.materials().size() && (!model.materials()[atom] || model.materials()[atom]->name() != name))
            ++atom;
        if (atom == model.materials().size() || atom >= model.atoms().size()) {
            ERR << "[TriFinder::make_mesh_mopp] Failed finding material: " << name.s()
                << " in model: " << model.name().s() << std::endl;
            return;
        }
        const RenderAtomRecord &record = model.atoms()[atom];
        add_range(record.first_index / 3, record.first_index / 3 + record.primitive_count);
    }
}

TriFinder::TriFinder(const uint16_t *indices, size_t index_count, const Vector3 *positions, size_t position_count,
                     const std::vector<std::pair<uint32_t, uint32_t>> &ranges)
{
    init(indices, index_count, positions, position_count);
    for (auto [first, end] : ranges)
        add_range(first, end);
}

void TriFinder::init(const uint16_t *indices, size_t index_count, const Vector3 *positions, size_t position_count)
{
    _indices.assign(indices, indices + index_count - index_count % 3); // a trailing part triangle is left out
    _positions = positions;
    for (uint16_t index : _indices) {
        if (index >= position_count)
            throw ErrorWithCStack("[TriFinder] Index " + std::to_string(index) + " past the " +
                                  std::to_string(position_count) + " vertices");
    }
}

void TriFinder::add_range(uint32_t first, uint32_t end)
{
    if (first > end || end > _indices.size() / 3)
        throw ErrorWithCStack("[TriFinder] Triangle range " + std::to_string(first) + " to " + std::to_string(end) +
                              " past the " + std::to_string(_indices.size() / 3) + " triangles");
    std::vector<Node> &tree = _trees.emplace_back();
    tree.reserve(size_t(end - first) * 4 / 50); // about four nodes per leaf of up to 50 triangles
    build_tree(tree, first, end);
}

TriFinder::Box TriFinder::triangle_box(uint32_t triangle) const
{
    Box box;
    for (int corner = 0; corner < 3; ++corner)
        box.add(vertex(triangle, corner));
    return box;
}

// Moves the triangles whose centres lie above the mean on the axis of the
// widest spread to the front; both halves keep at least one triangle. The
// boxes (of triangles first .. end, from boxes[0]) move along. Centres that
// all coincide leave one side empty: the range is then halved by count, as
// peeling one triangle per level would make the build quadratic.
uint32_t TriFinder::partition(uint32_t first, uint32_t end, Box *boxes)
{
    const uint32_t count = end - first;
    Vector3 mean{0, 0, 0};
    for (uint32_t i = 0; i < count; ++i)
        mean = mean + centre(boxes[i]);
    mean = mean * (1.0f / float(count));
    Vector3 spread{0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) {
        Vector3 d = centre(boxes[i]) - mean;
        spread = spread + Vector3{d.x * d.x, d.y * d.y, d.z * d.z};
    }
    int a = spread.x >= spread.y && spread.x >= spread.z ? 0 : spread.y >= spread.z ? 1 : 2;
    float m = axis(mean, a);
    uint32_t front = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (axis(centre(boxes[i]), a) > m) {
            size_t t = 3 * size_t(first + i), f = 3 * size_t(first + front);
            std::swap_ranges(_indices.begin() + t, _indices.begin() + t + 3, _indices.begin() + f);
            std::swap(boxes[i], boxes[front]);
            ++front;
        }
    }
    if (front == 0 || front == count)
        return first + count / 2; // no centre above the mean (or, by rounding, every one)
    return first + front;
}

void TriFinder::build_tree(std::vector<Node> &nodes, uint32_t first, uint32_t end)
{
    std::vector<Box> boxes;
    boxes.reserve(end - first);
    for (uint32_t t = first; t < end; ++t)
        boxes.push_back(triangle_box(t));
    // An explicit stack in place of recursion, so that a degenerate mesh
    // cannot run out of call stack; the nodes come out in the same order.
    struct Task {
        uint32_t first, end;
        int64_t finish; // >= 0: set that node's skip
    };
    std::vector<Task> stack{{first, end, -1}};
    while (!stack.empty()) {
        Task task = stack.back();
        stack.pop_back();
        if (task.finish >= 0) {
            nodes[size_t(task.finish)].skip = int32_t(nodes.size());
            continue;
        }
        Box *range = boxes.data() + (task.first - first);
        Box bounds;
        for (uint32_t i = 0; i < task.end - task.first; ++i)
            bounds.add(range[i]);
        nodes.push_back({bounds, task.first, task.end, -1});
        if (task.end - task.first <= LEAF_TRIANGLES)
            continue;
        uint32_t split = partition(task.first, task.end, range);
        stack.push_back({0, 0, int64_t(nodes.size() - 1)}); // popped after both halves: the skip is past them
        stack.push_back({split, task.end, -1});
        stack.push_back({task.first, split, -1}); // last in, first out: the front half comes first
    }
}

template <class Enters, class Leaf>
void TriFinder::walk(const std::vector<Node> &tree, Enters &&enters, Leaf &&leaf) const
{
    for (size_t i = 0; i < tree.size();) {
        const Node &node = tree[i];
        if (!enters(node.box)) { // past the node and everything under it
            i = node.skip >= 0 ? size_t(node.skip) : i + 1;
            continue;
        }
        if (node.skip < 0) // only leaves keep -1: an inner node's skip is set when its halves are done
            leaf(node);
        ++i;
    }
}

bool TriFinder::nearest_point(const Vector3 &p, Vector3 &out) const
{
    float best = FLT_MAX;
    bool found = false;
    const auto nearer = [&](const Box &box) {
        float d = 0.0f;
        for (int a = 0; a < 3; ++a) {
            const float outside = std::max({axis(box.min, a) - axis(p, a), 0.0f, axis(p, a) - axis(box.max, a)});
            d += outside * outside;
        }
        return d < best; // a box farther than the best point so far cannot hold a nearer one
    };
    for (const std::vector<Node> &tree : _trees)
        walk(tree, nearer, [&](const Node &leaf) {
            for (uint32_t t = leaf.first; t < leaf.end; ++t) {
                const Vector3 q = closest_on_triangle(p, vertex(t, 0), vertex(t, 1), vertex(t, 2));
                const float d = (q - p).length_squared();
                if (d < best) {
                    best = d;
                    out = q;
                    found = true;
                }
            }
        });
    return found;
}

Vector3 closest_on_triangle(const Vector3 &p, const Vector3 &a, const Vector3 &b, const Vector3 &c)
{
    const Vector3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0f && d2 <= 0.0f) // the regions of corners, edges and face in turn
        return a;
    const Vector3 bp = p - b;
    const float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0f && d4 <= d3)
        return b;
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
        return a + ab * (d1 / (d1 - d3));
    const Vector3 cp = p - c;
    const float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0.0f && d5 <= d6)
        return c;
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
        return a + ac * (d2 / (d2 - d6));
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const float sum = va + vb + vc;
    if (!(sum > 0.0f)) // a triangle without area: its first corner
        return a;
    return a + ab * (vb / sum) + ac * (vc / sum);
}

void TriFinder::use_debug_switch_for_tests(bool *show_decals)
{
    box_search_switch.store(show_decals);
    raycast_switch.store(show_decals);
}

void TriFinder::find_triangles_in_box(const Box &world_box, const Object3D &object, Receiver &receiver) const
{
    LineObject3D *lines = debug_lines(box_search_switch);
    const Matrix4 &world = object.world_matrix();
    Box query = transformed(world_box, inverse(world));
    if (lines)
        lines->add_box(world_box.min, world_box.max, SEARCH_BOX_COLOR);
    for (const std::vector<Node> &tree : _trees) {
        walk(tree, [&](const Box &box) { return box.overlaps(query); }, [&](const Node &node) {
            if (lines) {
                Box leaf = transformed(node.box, world);
                lines->add_box(leaf.min, leaf.max, LEAF_BOX_COLOR);
            }
            for (uint32_t t = node.first; t < node.end; ++t) {
                if (!triangle_box(t).overlaps(query))
                    continue;
                Vector3 v[3] = {vertex(t, 0), vertex(t, 1), vertex(t, 2)};
                const float flat[9] = {v[0].x, v[0].y, v[0].z, v[1].x, v[1].y, v[1].z, v[2].x, v[2].y, v[2].z};
                receiver.triangle(flat);
                if (lines)
                    draw_triangle(*lines, v, world);
            }
        });
    }
}

float TriFinder::raycast(const Vector3 &from, const Vector3 &to, const Object3D &object, Vector3 *normal) const
{
    LineObject3D *lines = debug_lines(raycast_switch);
    const Matrix4 &world = object.world_matrix();
    Matrix4 to_model = inverse(world);
    Vector3 start = from * to_model, d = to * to_model - start;
    Box query;
    query.add(start);
    query.add(start + d);
    if (lines) {
        Box world_box;
        world_box.add(from);
        world_box.add(to);
        lines->add_box(world_box.min, world_box.max, SEARCH_BOX_COLOR);
    }
    // A long diagonal segment's own box covers most of a terrain; a node
    // must also meet the segment itself (with a margin, so that a hit on a
    // box face is never lost to rounding).
    const auto enters = [&](const Box &box) { return box.overlaps(query) && segment_meets(box, start, d); };
    float best = 1.0f;
    for (const std::vector<Node> &tree : _trees) {
        walk(tree, enters, [&](const Node &node) {
            for (uint32_t t = node.first; t < node.end; ++t) {
                Vector3 v[3] = {vertex(t, 0), vertex(t, 1), vertex(t, 2)};
                float hit = intersect(start, d, v[0], v[1], v[2]);
                if (hit < 0.0f)
                    continue;
                if (lines)
                    draw_triangle(*lines, v, world);
                if (hit >= best)
                    continue;
                best = hit;
                if (!normal)
                    continue;
                Vector3 n = cross(v[2] - v[0], v[1] - v[0]);
                n = n.length() < TINY ? Vector3{0, 0, 0} : n * (1.0f / n.length());
                if (dot(d * -1.0f, n) < 0.0f)
                    n = n * -1.0f;
                *normal = world.transform_vector(n);
            }
        });
    }
    return best;
}

} // namespace vko
