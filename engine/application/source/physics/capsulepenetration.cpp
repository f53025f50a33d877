/*
 * Measures how deep a mover's capsule is sunk into a physics shape, and bends a planned move so
 * that it clears the overlap. capsule_penetration picks a helper by shape type; the helper reads
 * the geometry from the scene, scales it into the mover's units and runs a purely geometric test
 * on it. Its result points from the capsule into the shape, so it must be negated before it can
 * serve as the way out that apply_push_out expects. capsule_triangle_penetration already returns
 * the way out, which is why shape_mesh sums those pushes with accumulate_push and negates the
 * total. Nothing is kept between calls.
 */
#include "physics/capsulepenetration.h"

#include "platform/physx/mesh.h"
#include "platform/physx/shape.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace vko {

namespace {

// Mover lengths are a hundred times scene lengths: 250 here is 2.5 in the scene. Every position,
// radius and extent must cross through one of these two factors exactly once.
constexpr float TO_SCENE = 0.01f;
constexpr float FROM_SCENE = 100.0f;
// Compared with the determinant of two segments, which is both squared lengths times the squared
// sine of the angle between them. It is therefore no fixed angle: unit segments count as parallel
// below about 0.001 radians, longer ones only at far smaller angles.
constexpr float PARALLEL = 1e-6f;
constexpr float SPARE = 0.1f;           // the push-out's margin, and the bounds refinement's step
constexpr uint32_t MESH_TRIANGLES = 20; // the most triangles of a mesh looked at per test

// Copies without scaling, for unit directions such as a box's axes; from_scene would make them a
// hundred long and spoil every projection onto them.
Vector3 plain(const px::Vec3 &v) { return {v.x, v.y, v.z}; }
Vector3 from_scene(const px::Vec3 &v) { return plain(v) * FROM_SCENE; }
px::Vec3 to_scene(const Vector3 &v) { return {v.x * TO_SCENE, v.y * TO_SCENE, v.z * TO_SCENE}; }

float clamp01(float t) { return std::clamp(t, 0.0f, 1.0f); }

Vector3 closest_on_segment(const Vector3 &p0, const Vector3 &p1, const Vector3 &point)
{
    const Vector3 d = p1 - p0;
    const float length_squared = d.length_squared();
    // A segment of no length would divide zero by zero below; its one point is the answer.
    if (length_squared <= 0.0f)
        return p0;
    // The clamp keeps the result on the segment: from 0 to 10 with the point at 14, the ratio is
    // 140 / 100 = 1.4, cut to 1, which gives the end at 10.
    return p0 + d * clamp01(dot(point - p0, d) / length_squared);
}

// Parameters along both segments from the midpoint of their overlap on the
// common direction: the closest points of parallel segments are a line of
// them, and the middle one keeps the push straight.
void parallel_parameters(const Vector3 &p0, const Vector3 &d1, const Vector3 &a0, const Vector3 &d2, float &s, float &t)
{
    // When the first segment is a point, the second one supplies the direction.
    const Vector3 u = d1.length_squared() > 0.0f ? d1.normalized() : d2.normalized();
    const float s0 = dot(p0, u), s1 = dot(p0 + d1, u), o0 = dot(a0, u), o1 = dot(a0 + d2, u);
    // Larger of the two starts and smaller of the two ends, averaged. Spans 0..10 and 6..20 give
    // (6 + 10) / 2 = 8, so s = 0.8 and t = 2 / 14. Spans 0..10 and 14..20 do not meet and give 12,
    // which the clamps turn into the facing ends, s = 1 and t = 0.
    const float middle = 0.5f * (std::max(std::min(s0, s1), std::min(o0, o1)) + std::min(std::max(s0, s1), std::max(o0, o1)));
    const float du1 = dot(d1, u), du2 = dot(d2, u);
    s = du1 != 0.0f ? clamp01((middle - s0) / du1) : 0.0f;
    t = du2 != 0.0f ? clamp01((middle - o0) / du2) : 0.0f;
}

// The clamped segment-segment solution.
void closest_parameters(const Vector3 &p0, const Vector3 &p1, const Vector3 &a0, const Vector3 &a1, float &s, float &t)
{
    const Vector3 d1 = p1 - p0, d2 = a1 - a0, r = p0 - a0;
    const float a = dot(d1, d1), e = dot(d2, d2), b = dot(d1, d2), c = dot(d1, r), f = dot(d2, r);
    const float det = a * e - b * b;
    // Segments of no length also land here, since their determinant is zero. Past this branch both
    // a and e are above zero, so the divisions by them below need no check of their own.
    if (det < PARALLEL) {
        parallel_parameters(p0, d1, a0, d2, s, t);
        return;
    }
    s = clamp01((b * f - c * e) / det);
    t = (b * s + f) / e;
    // Once t is clamped to an end of the second segment, the earlier s no longer fits it, so s is
    // solved again for that end point and clamped in turn.
    if (t < 0.0f) {
        t = 0.0f;
        s = clamp01(-c / a);
    } else if (t > 1.0f) {
        t = 1.0f;
        s = clamp01((b - c) / a);
    }
}

// The smaller of the two ways through one axis, or depth 0 when the axis
// separates; a tie leaves along -n.
struct AxisMove {
    // Starts at the largest depth so that the first axis tested replaces it.
    float depth = FLT_MAX;
    Vector3 direction;
};

AxisMove axis_move(const MoverCapsule &capsule, const Vector3 (&triangle)[3], const Vector3 &n)
{
    const float c0 = dot(n, capsule.p0), c1 = dot(n, capsule.p1);
    const float capsule_min = std::min(c0, c1) - capsule.radius, capsule_max = std::max(c0, c1) + capsule.radius;
    const float t0 = dot(n, triangle[0]), t1 = dot(n, triangle[1]), t2 = dot(n, triangle[2]);
    const float triangle_min = std::min({t0, t1, t2}), triangle_max = std::max({t0, t1, t2});
    if (capsule_max <= triangle_min || capsule_min >= triangle_max)
        return {0.0f, n};
    // a is the way out along -n, b the way out along n. A capsule spanning -1..1 against a
    // triangle lying at 0.5 gives a = 0.5 and b = 1.5, so it leaves by 0.5 along -n.
    const float a = capsule_max - triangle_min, b = triangle_max - capsule_min;
    return a > b ? AxisMove{b, n} : AxisMove{a, -n};
}

// How far along the face's outward normal the capsule reaches past the
// face's plane; zero when it stays outside.
Vector3 face_push(const MoverCapsule &capsule, const Vector3 (&t)[3])
{
    // The corners must be wound so that this cross product points out of the solid; the opposite
    // winding would push the capsule inwards.
    const Vector3 n = cross(t[1] - t[0], t[2] - t[0]).normalized();
    const float gap = std::min(dot(n, capsule.p0), dot(n, capsule.p1)) - capsule.radius;
    const float top = std::max({dot(n, t[0]), dot(n, t[1]), dot(n, t[2])});
    // With the face at 5 along n, the lower capsule end at 6 and a radius of 3, gap is 3 and the
    // push is 2 along n.
    return gap > top ? Vector3{} : n * (top - gap);
}

// The shortest push of all faces, kept as the faces come; one face the
// capsule stays outside of gives zero, which then wins.
struct ShortestPush {
    Vector3 kept;
    float kept_length = FLT_MAX;
    void add(const Vector3 &push)
    {
        const float length = push.length();
        // Strictly shorter, so among equal pushes the first one added stays.
        if (length < kept_length) {
            kept = push;
            kept_length = length;
        }
    }
};

// Lets the bounds refinement ask the scene about a trial capsule without knowing the shape. It
// holds only a reference, so the shape must outlive it; shape_bounds builds one just for the
// length of its call.
class ShapeOverlap final : public CapsuleOverlapTest {
public:
    explicit ShapeOverlap(const px::Shape &shape) : _shape(shape) {}
    bool overlaps(const MoverCapsule &capsule) const override
    {
        return _shape.check_overlap_capsule(scene_capsule(capsule));
    }

private:
    const px::Shape &_shape;
};

Vector3 shape_sphere(const px::Shape &shape, const MoverCapsule &capsule)
{
    px::Sphere sphere;
    shape.world_sphere(sphere);
    return capsule_sphere_penetration(capsule, from_scene(sphere.center), sphere.radius * FROM_SCENE);
}

Vector3 shape_capsule(const px::Shape &shape, const MoverCapsule &capsule)
{
    px::Capsule other;
    shape.world_capsule(other);
    return capsule_capsule_penetration(capsule, from_scene(other.segment.p0), from_scene(other.segment.p1),
                                       other.radius * FROM_SCENE);
}

Vector3 shape_box(const px::Shape &shape, const MoverCapsule &capsule)
{
    const px::Box box = shape.world_obb();
    // The columns of the rotation are the box's own axes in world space, in the same order as the
    // extents.
    const Vector3 axes[3] = {plain(box.rot.column(0)), plain(box.rot.column(1)), plain(box.rot.column(2))};
    return capsule_box_penetration(capsule, from_scene(box.center), axes, from_scene(box.extents));
}

// The layer's convex meshes come with indices of either width; any other
// layout is a fault of the layer, not of data.
void check_convex_layout(const px::Mesh &mesh)
{
    VKO_ASSERT(mesh.triangle_base() && mesh.vertex_base(), "indices && vertices");
    VKO_ASSERT(mesh.index_bits() == 16 || mesh.index_bits() == 32, "");
    VKO_ASSERT(mesh.index_bits() != 16 || mesh.triangle_stride() == 2 * 3, "");
    VKO_ASSERT(mesh.index_bits() != 32 || mesh.triangle_stride() == 4 * 3, "");
}

Vector3 shape_convex(const px::Shape &shape, const MoverCapsule &capsule)
{
    const px::ConvexMesh *mesh = shape.convex_mesh();
    VKO_ASSERT(mesh != nullptr, "a convex shape without its mesh");
    check_convex_layout(*mesh);
    ShortestPush shortest;
    for (uint32_t t = 0; t < mesh->triangle_count(); ++t) {
        px::Vec3 corners[3];
        shape.world_triangle(t, corners);
        const Vector3 triangle[3] = {from_scene(corners[0]), from_scene(corners[1]), from_scene(corners[2])};
        shortest.add(face_push(capsule, triangle));
    }
    return -shortest.kept;
}

Vector3 shape_mesh(const px::Shape &shape, const MoverCapsule &capsule)
{
    const float r = capsule.radius;
    // The box around both capsule ends grown by the radius, in scene units because the triangle
    // query works there.
    const px::Bounds3 bounds{to_scene(Vector3{std::min(capsule.p0.x, capsule.p1.x) - r, std::min(capsule.p0.y, capsule.p1.y) - r,
                                              std::min(capsule.p0.z, capsule.p1.z) - r}),
                             to_scene(Vector3{std::max(capsule.p0.x, capsule.p1.x) + r, std::max(capsule.p0.y, capsule.p1.y) + r,
                                              std::max(capsule.p0.z, capsule.p1.z) + r})};
    uint32_t found[MESH_TRIANGLES];
    // Summed, not the shortest: a mesh's triangles are not one closed solid.
    const uint32_t count = shape.overlap_aabb_triangles(bounds, MESH_TRIANGLES, found);
    Vector3 accumulated;
    // The returned count indexes found, so it must not exceed MESH_TRIANGLES.
    for (uint32_t i = 0; i < count; ++i) {
        px::Vec3 corners[3];
        shape.world_triangle(found[i], corners);
        const Vector3 triangle[3] = {from_scene(corners[0]), from_scene(corners[1]), from_scene(corners[2])};
        // A tolerance of zero lets the triangle test stop early only once an axis separates the
        // two, so the depths summed here are the smallest over all its axes.
        accumulate_push(accumulated, capsule_triangle_penetration(capsule, triangle, 0.0f));
    }
    return -accumulated;
}

// Takes every shape type without an exact test of its own: the world bounds give a first distance
// and overlap queries on the real shape shorten it.
Vector3 shape_bounds(const px::Shape &shape, const MoverCapsule &capsule, bool standing)
{
    const px::Bounds3 bounds = shape.world_bounds();
    return capsule_bounds_penetration(capsule, from_scene(bounds.min), from_scene(bounds.max), standing,
                                      ShapeOverlap(shape));
}

} // namespace

MoverCapsule mover_capsule(const Vector3 &position, float radius, float height)
{
    // height is the distance between the centres of the two round ends, not the full height: 100
    // with a radius of 30 spans 160. p0 is the lower end, which capsule_bounds_penetration relies
    // on.
    const Vector3 half{0.0f, 0.0f, height * 0.5f};
    return {position - half, position + half, radius};
}

px::Capsule scene_capsule(const MoverCapsule &capsule)
{
    return {{to_scene(capsule.p0), to_scene(capsule.p1)}, capsule.radius * TO_SCENE};
}

// standing matters only to the bounds fallback, where it rules out the downward way; the other
// tests ignore it.
Vector3 capsule_penetration(const px::Shape &shape, const MoverCapsule &capsule, bool standing)
{
    switch (shape.type()) {
    case px::SHAPE_SPHERE: return shape_sphere(shape, capsule);
    case px::SHAPE_BOX: return shape_box(shape, capsule);
    case px::SHAPE_CAPSULE: return shape_capsule(shape, capsule);
    case px::SHAPE_CONVEX: return shape_convex(shape, capsule);
    case px::SHAPE_MESH: return shape_mesh(shape, capsule);
    default: return shape_bounds(shape, capsule, standing);
    }
}

// Adds just enough of push for the total to reach its full length along its own direction. With 1
// already there along x, a push of 3 along x adds 2; with -1 there, it adds 4; both end at 3. A
// zero push fails the comparison, which also keeps the division from a zero divisor.
void accumulate_push(Vector3 &accumulated, const Vector3 &push)
{
    const float push_squared = push.length_squared();
    const float along = dot(push, accumulated);
    if (push_squared > along) // a push already covered adds nothing
        accumulated += push * (1.0f - along / push_squared);
}

// push is measured from start, not from target. For a push of 10 along x and a move of 4 along x,
// the lengthened push is 10.1 and target shifts by a further 6.1. Motion across the push is kept.
// Returns false and leaves target alone when the move already goes far enough, or when the push is
// shorter than 0.0001.
bool apply_push_out(const Vector3 &start, Vector3 &target, const Vector3 &push)
{
    const float length = push.length();
    // The push made a little longer, so that the next test does not find the capsule touching again.
    const Vector3 spared = length < 0.0001f ? Vector3{} : push * ((length + SPARE) / length);
    const Vector3 d = target - start;
    const float spared_squared = spared.length_squared();
    const float along = dot(spared, d);
    if (!(spared_squared > along))
        return false;
    target = start + d + spared * (1.0f - along / spared_squared);
    return true;
}

Vector3 capsule_sphere_penetration(const MoverCapsule &capsule, const Vector3 &centre, float radius)
{
    const Vector3 q = closest_on_segment(capsule.p0, capsule.p1, centre);
    const float distance = (centre - q).length();
    // Mere touching counts as no penetration. Radii of 3 and 2 at a distance of 4 give a result of
    // length 1 towards the centre.
    if (!(capsule.radius + radius > distance))
        return {};
    return (centre - q).normalized() * (capsule.radius + radius - distance); // a centre on the axis gives no way out
}

Vector3 capsule_capsule_penetration(const MoverCapsule &capsule, const Vector3 &a0, const Vector3 &a1, float radius)
{
    float s = 0.0f, t = 0.0f;
    closest_parameters(capsule.p0, capsule.p1, a0, a1, s, t);
    const Vector3 mine = capsule.p0 + (capsule.p1 - capsule.p0) * s;
    const Vector3 theirs = a0 + (a1 - a0) * t;
    const float distance = (theirs - mine).length();
    if (!(capsule.radius + radius > distance))
        return {};
    return (theirs - mine).normalized() * (capsule.radius + radius - distance);
}

Vector3 capsule_box_penetration(const MoverCapsule &capsule, const Vector3 &centre, const Vector3 (&axes)[3],
                                const Vector3 &half_extents)
{
    const Vector3 middle = (capsule.p0 + capsule.p1) * 0.5f;
    // Room for the three box axes and the two optional ones below; a further candidate needs a
    // larger array.
    Vector3 candidates[5] = {axes[0], axes[1], axes[2]};
    int count = 3;
    if (!(capsule.p0 == capsule.p1)) // a capsule of no height is a sphere: its axis tests nothing
        candidates[count++] = (capsule.p0 - capsule.p1).normalized();
    if (!(centre == middle))
        candidates[count++] = (centre - middle).normalized();
    const Vector3 far_away{100000.0f, 100000.0f, 100000.0f}; // longer than any push: the first axis replaces it
    ShortestPush shortest{far_away, far_away.length()};
    for (int i = 0; i < count; ++i) {
        const Vector3 &n = candidates[i];
        // Half the width of the box's shadow on n. The absolute values make it independent of
        // which way each axis points.
        const float box_radius = std::fabs(dot(n, axes[0])) * half_extents.x + std::fabs(dot(n, axes[1])) * half_extents.y +
                                 std::fabs(dot(n, axes[2])) * half_extents.z;
        const float capsule_radius = std::fabs(dot(n, capsule.p1 - capsule.p0)) * 0.5f + capsule.radius;
        const float nb = dot(n, centre), nm = dot(n, middle);
        // Moves the capsule away from the box's centre along n. Box half-width 50 at 0 and an
        // upright capsule of radius 20 at 60 overlap by 50 - 40 = 10, so it moves 10 along n, and
        // the function returns the opposite.
        const Vector3 move = nb < nm ? n * std::max((nb + box_radius) - (nm - capsule_radius), 0.0f)
                                     : -n * std::max((nm + capsule_radius) - (nb - box_radius), 0.0f);
        shortest.add(move); // a separating axis moves nothing, and wins
    }
    return -shortest.kept;
}

// Same rule as shape_convex, for triangles already in the mover's units and wound outwards.
Vector3 capsule_convex_penetration(const MoverCapsule &capsule, const Vector3 (*triangles)[3], uint32_t count)
{
    ShortestPush shortest;
    for (uint32_t i = 0; i < count; ++i)
        shortest.add(face_push(capsule, triangles[i]));
    return -shortest.kept;
}

Vector3 capsule_triangle_penetration(const MoverCapsule &capsule, const Vector3 (&triangle)[3], float tolerance)
{
    // The corner order is the reverse of face_push's. As axis_move settles a tie along -n, a
    // capsule centred on the triangle's plane leaves on the side face_push would call outward.
    const Vector3 normal = cross(triangle[2] - triangle[0], triangle[1] - triangle[0]).normalized();
    const Vector3 along = (capsule.p1 - capsule.p0).normalized();
    AxisMove best;
    const auto test = [&](const Vector3 &n) {
        const AxisMove move = axis_move(capsule, triangle, n);
        // Strictly smaller, so an earlier axis keeps a tie and the face normal, tried first, is
        // preferred.
        if (move.depth < best.depth)
            best = move;
        return best.depth <= tolerance;
    };
    if (test(normal) || test(along)) // the face or the capsule's axis is within the tolerance: no edge needs trying
        return best.direction * best.depth;
    for (int i = 0; i < 3; ++i) {
        const Vector3 &corner = triangle[i];
        if (test(cross(normal, triangle[(i + 1) % 3] - corner).normalized()))
            break;
        const Vector3 offset = corner - capsule.p0;
        // The part of the offset square to the capsule's axis, pointing from the axis line to the
        // corner.
        const Vector3 across = (offset - along * dot(offset, along)).normalized();
        // A corner on the axis line leaves no direction. A zero axis would show the capsule as
        // -r..r and the triangle as 0, a depth of r with no way to go, which could displace a real
        // result.
        if (!(across == Vector3{}) && test(across))
            break;
        const Vector3 to_lower = offset.normalized(), to_upper = (corner - capsule.p1).normalized();
        if ((!(to_lower == Vector3{}) && test(to_lower)) || (!(to_upper == Vector3{}) && test(to_upper)))
            break;
    }
    return best.direction * best.depth;
}

Vector3 capsule_bounds_penetration(const MoverCapsule &capsule, const Vector3 &min, const Vector3 &max, bool standing,
                                   const CapsuleOverlapTest &shape)
{
    const float r = capsule.radius;
    const Vector3 &low = capsule.p0;
    // -x, +x, -y, +y, -z, +z: the lower end for all but the downward way.
    const float distances[6] = {low.x - min.x + r, max.x - low.x + r, low.y - min.y + r, max.y - low.y + r,
                                standing ? FLT_MAX : capsule.p1.z - min.z + r, max.z - low.z + r};
    const Vector3 directions[6] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    int chosen = 0;
    for (int i = 1; i < 6; ++i)
        if (distances[i] <= distances[chosen]) // ties go to the later way
            chosen = i;
    float upper = distances[chosen];
    if (upper > SPARE) { // the bounds overstate the shape: halve towards the shortest move still out of it
        float lower = 0.0f;
        // lower is zero or a distance found overlapping; upper is the full bounds distance or one
        // found clear, which is why upper is returned. A start of 40 takes nine halvings to come
        // under SPARE, each costing one overlap query.
        while (upper - lower > SPARE) {
            const float trial = 0.5f * (lower + upper);
            const Vector3 move = directions[chosen] * trial;
            if (shape.overlaps({capsule.p0 + move, capsule.p1 + move, r}))
                lower = trial;
            else
                upper = trial;
        }
    }
    return -directions[chosen] * upper;
}

} // namespace vko
