/*
 * Turns a list of world points into a drawn tube. set_control_points puts them into the rope's own
 * coordinates, derives bounds and a side count, and asks for a rebuild; render then builds the
 * mesh and passes it to the device through the producers. With deferred rendering the main thread
 * writes one RopePoints record and the render side reads another, so points reach the build
 * through update_animation and sync, and the view distance travels back the same way. Otherwise
 * both sides share one record and the request is a plain flag. A lock keeps debug drawing out of a
 * running build.
 */
#include "scene/rope.h"

#include "scene/scenemodel.h"

#include "veskox/device/geometryproducer.h"
#include "veskox/device/renderdevice.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/math/nice.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/script/scriptvector3.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <ostream>

#include "lauxlib.h"
#include "lua.h"

namespace vko {

namespace {

// The source the mesh's checks report.
constexpr const char SOURCE[] = "rope";
constexpr uint32_t TRIANGLE_LIST = 3;
constexpr uint32_t DEBUG_LINES = 0; // the engine root's general debug lines
constexpr float DUPLICATE_DISTANCE = 0.00001f;
constexpr float SHORT_VECTOR = 0.0001f;
// A cosine this close to 1 or -1 means an angle within about 0.014 radians, or 0.8 degrees, so a
// joint that bends less than that gets no cut.
constexpr float STRAIGHT_OR_REVERSED = 0.0001f; // of the bend's cosine from 1 or -1
// In radians. For a turn just above it the cross product of two unit vectors is about 0.001 long,
// still ten times SHORT_VECTOR, so direction() does not reduce it to zero.
constexpr float TURN_TOLERANCE = 0.001f;
constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;

// A vector shorter than 0.0001 has no direction.
Vector3 direction(const Vector3 &v)
{
    const float length = v.length();
    // The zero vector stands for "no direction" and also avoids a division by zero.
    return length < SHORT_VECTOR ? Vector3() : v / length;
}

// A unit vector across d, chosen by d's smallest component.
Vector3 perpendicular_axis(const Vector3 &d)
{
    // Dropping the smallest component, swapping the other two and negating one gives a zero dot
    // product with d. The two largest are kept, so for a unit d the axis is at least 0.8 long
    // before it is normalized. For d = (0, -1, 0) x counts as smallest and the axis is (0, 0, 1).
    const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    Vector3 axis;
    if (ax <= ay && az >= ax)
        axis = Vector3(0, d.z, -d.y);
    else if (ax > ay && az >= ay)
        axis = Vector3(d.z, 0, -d.x);
    else if (ax > ay) // z is the smallest
        axis = Vector3(d.y, -d.x, 0);
    else
        axis = Vector3(-d.y, d.x, 0);
    return axis / axis.length();
}

GQuat axis_angle(const Vector3 &axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis, angle);
    return q;
}

// The tube's own axis is y: the frame turns it onto the first direction.
GQuat initial_frame(const Vector3 &d0)
{
    // The cross product of y and d0: turning about it by the angle between them brings y onto d0.
    // For d0 = (1, 0, 0) the axis is (0, 0, -1) and the angle 90 degrees. It vanishes when d0 lies
    // along y; for +y the angle is zero too, so no axis is needed.
    Vector3 axis = direction(Vector3(d0.z, 0, -d0.x));
    if (axis == Vector3() && d0.y < 0) // straight down -y: any axis across turns y over
        axis = perpendicular_axis(d0);
    return axis_angle(axis, std::acos(d0.y));
}

// The frame of the next segment: the smallest rotation from d to e
// applied after the current one.
GQuat next_frame(const GQuat &q, const Vector3 &d, const Vector3 &e)
{
    const float w = std::acos(dot(d, e));
    if (std::fabs(w - PI) < TURN_TOLERANCE) // a reversal: no cross product to turn about
        return axis_angle(perpendicular_axis(d), w) * q;
    // A smaller turn keeps the frame. Going on from the previous frame, not from y again, keeps
    // column k of one ring opposite column k of the next, which joint_band relies on.
    if (std::fabs(w) > TURN_TOLERANCE)
        return axis_angle(direction(cross(d, e)), w) * q;
    return q;
}

// How far a cylinder stops short of its joint, and the joint's bend angle
// between the segment coming back and the next one.
struct Joint {
    float end_offset = 0.0f;
    float bend = 0.0f;
};

// The bend is the inner angle at the joint, so a right angle gives pi/2 and gentler turns come
// closer to pi. The cut, radius / tan(bend / 2), is where the inner sides of the two cylinders
// meet, capped at the radius: 120 degrees gives 0.58 radius, 90 degrees gives 1, and 60 degrees
// gives 1.73, cut down to 1. Nearly straight or reversed joints return zero for both fields.
Joint joint_between(const Vector3 &d, const Vector3 &e, float radius)
{
    const float c = dot(-d, e);
    if (std::fabs(c - 1) < STRAIGHT_OR_REVERSED || std::fabs(c + 1) < STRAIGHT_OR_REVERSED)
        return {};
    Joint joint;
    joint.bend = std::acos(c);
    const float cut = radius / std::tan(joint.bend * 0.5f);
    // std::min(radius, NaN) would return radius, because comparing with NaN is false, and so would
    // hide it.
    const float cylinder_end_offset = std::isnan(cut) ? cut : std::min(radius, cut); // NaN must reach the check
    VKO_ASSERT_AT(SOURCE, __LINE__, vko::nice(cylinder_end_offset), "cylinder_end_offset not nice");
    joint.end_offset = cylinder_end_offset;
    return joint;
}

void check_vector(const Vector3 &object_vector, const char *text)
{
    VKO_ASSERT_AT(SOURCE, __LINE__, nice(object_vector), text);
}

void check_uv(const Vector2 &uv)
{
    VKO_ASSERT_AT(SOURCE, __LINE__, vko::nice(uv.x) && vko::nice(uv.y), "uv not nice");
}

void write_points(std::ostream &out, const char *label, const std::vector<Vector3> &points)
{
    out << "[Rope] " << label << " - ";
    for (size_t i = 0; i < points.size(); ++i)
        out << (i == 0 ? "" : ", ") << "(" << points[i].x << " ," << points[i].y << " ," << points[i].z << ")";
    out << std::endl;
}

Vector3 per_axis_min(const Vector3 &a, const Vector3 &b)
{
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}

Vector3 per_axis_max(const Vector3 &a, const Vector3 &b)
{
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

} // namespace

// ---------------------------------------------------------------- producers

// Sixteen floats a vertex: position, normal, along (as binormal), around
// (as tangent), and the texture coordinates in both of the first two sets.
class Rope::RopeVertexProducer final : public GeometryProducer {
public:
    explicit RopeVertexProducer(Rope &rope) : _rope(rope) { set_owner(&rope); }

    uint32_t usage() const override { return USAGE_DYNAMIC; }
    void declaration(std::vector<ChannelDescriptor> &channels, uint32_t &vertex_count) override
    {
        // Order and sizes must match what fill writes: four vectors of three floats, then two
        // pairs, 64 bytes a vertex.
        channels.insert(channels.end(), {{CT_FLOAT3, SEM_POSITION},
                                         {CT_FLOAT3, SEM_NORMAL},
                                         {CT_FLOAT3, SEM_BINORMAL},
                                         {CT_FLOAT3, SEM_TANGENT},
                                         {CT_FLOAT2, SEM_UV0},
                                         {CT_FLOAT2, SEM_UV0 + 1u}});
        vertex_count = static_cast<uint32_t>(_rope.mesh().positions.size());
    }
    // Vertices past the mesh are left as the buffer had them.
    void fill(void *destination, uint32_t first_vertex, uint32_t vertex_count) override
    {
        const Mesh &mesh = _rope.mesh();
        // Widened before the addition, so a large range does not wrap at 32 bits where size_t is
        // wider. The destination begins with first_vertex, not with vertex 0.
        const size_t end = std::min(size_t(first_vertex) + vertex_count, mesh.positions.size());
        float *out = static_cast<float *>(destination);
        for (size_t i = first_vertex; i < end; ++i) {
            const Vector3 *vectors[] = {&mesh.positions[i], &mesh.normals[i], &mesh.along[i], &mesh.around[i]};
            for (const Vector3 *v : vectors) {
                *out++ = v->x;
                *out++ = v->y;
                *out++ = v->z;
            }
            for (int set = 0; set < 2; ++set) {
                *out++ = mesh.uvs[i].x;
                *out++ = mesh.uvs[i].y;
            }
        }
    }
    void mesh_changed() { raise_version(); }

private:
    Rope &_rope;
};

class Rope::RopeIndexProducer final : public IndexProducer {
public:
    explicit RopeIndexProducer(Rope &rope) : _rope(rope) {}

    void declaration(uint32_t &primitive_kind, uint32_t &index_count) override
    {
        primitive_kind = TRIANGLE_LIST;
        index_count = static_cast<uint32_t>(_rope.mesh().indices.size());
    }
    void fill(uint16_t *destination, uint32_t first_index, uint32_t index_count) override
    {
        const std::vector<uint16_t> &indices = _rope.mesh().indices;
        const size_t end = std::min(size_t(first_index) + index_count, indices.size());
        // Without the test, a first_index past the end would make end - first_index wrap to a huge
        // size.
        if (first_index < end)
            std::memcpy(destination, indices.data() + first_index, (end - first_index) * sizeof(uint16_t));
    }
    void mesh_changed() { raise_version(); }

private:
    Rope &_rope;
};

// The material's answers, placed by the rope's world matrix as the render
// side sees it.
class Rope::RopeShaderParameters final : public Material::Shader {
public:
    RopeShaderParameters(Rope &rope, Material *material) : _rope(rope) { set_shader_material(material); }
    const Matrix4 &object_matrix() override { return _rope.render_world_matrix(); }

private:
    Rope &_rope;
};

// ---------------------------------------------------------------- state

struct Rope::State {
    // Runs before the rope's _state is set, so the producers and shader parameters can only keep
    // the reference here; rope.mesh() would go through the unset pointer.
    State(Rope &rope, Material *material, ps3_name_collision::SceneModel *scene_model, bool threaded)
        : writing(&records[0]), reading(threaded ? &records[1] : &records[0]), material(material),
          scene_model(scene_model), vertices(rope), indices(rope), shader_parameters(rope, material)
    {
    }

    RopePoints records[2];
    RopePoints *writing; // the main thread's
    RopePoints *reading; // what the mesh is built from
    bool debug_lines = false;
    bool debug_print = false;
    Material *material;
    ps3_name_collision::SceneModel *scene_model;
    // Scratch for one set_control_points call; clearing it keeps the capacity for the next.
    std::vector<Vector3> world_points;
    bool rebuild = false;
    // Held by render while it builds the mesh and by draw_debug while it reads it. The producers
    // read the mesh without it.
    CriticalSection mesh_lock;
    Mesh mesh;
    RopeVertexProducer vertices;
    RopeIndexProducer indices;
    RopeShaderParameters shader_parameters;
    RenderAtomRecord atom;
    // The database version at which atom.render_template was last fetched.
    uint32_t template_version = 0;

    // The material's template again once the templates were reloaded.
    void refresh_render_template()
    {
        const Vesko *root = Vesko::instance();
        const RenderTemplateDatabase *database = root != nullptr ? &root->render_template_database() : nullptr;
        if (database == nullptr || database->version() == template_version)
            return;
        // The version is stored even without a material, so a null template then stands until the
        // database's version changes again.
        atom.render_template = material != nullptr ? material->render_template() : nullptr;
        template_version = database->version();
    }
};

Rope::Rope(const RopeDescription &description, Object3D *orientation_object, Material *material,
           ps3_name_collision::SceneModel *scene_model)
    : _description(description),
      _state(std::make_unique<State>(*this, material, scene_model, deferred_rendering()))
{
    set_name(description.name);
    // Both records need a side count from the start, since choose_side_count first runs with the
    // first control points.
    for (RopePoints &record : _state->records)
        record.side_count = description.subdivision;
    if (const auto *source = dynamic_cast<const Model *>(description.material_object))
        flags = source->flags;
    RenderAtomRecord &atom = _state->atom;
    // The atom keeps addresses inside State. State sits on the heap behind _state and does not
    // move, so they stay valid as long as it exists.
    atom.geometry_producers = {&_state->vertices};
    atom.index_producer = &_state->indices;
    atom.primitive_kind = TRIANGLE_LIST;
    atom.shader_parameters = &_state->shader_parameters;
    atom.name = idstring("rope");
    link(orientation_object);
}

// Defined below State because the unique_ptr needs the complete type to delete it.
Rope::~Rope() = default;

const Rope::RopePoints &Rope::writing_points() const { return *_state->writing; }
const Rope::RopePoints &Rope::reading_points() const { return *_state->reading; }
bool Rope::has_own_reading_points() const { return _state->reading != _state->writing; }
const Rope::Mesh &Rope::mesh() const { return _state->mesh; }
bool Rope::rebuild_requested() const { return _state->rebuild; }
bool Rope::debug_lines() const { return _state->debug_lines; }
bool Rope::debug_print() const { return _state->debug_print; }
const RenderAtomRecord &Rope::atom() const { return _state->atom; }
GeometryProducer &Rope::vertex_producer() { return _state->vertices; }
IndexProducer &Rope::index_producer_of() { return _state->indices; }

// ---------------------------------------------------------------- main thread

uint64_t Rope::vertices_for(size_t world_point_count) const
{
    // Each segment has two rings of subdivision + 1 columns. With 8 sides and 10 world points that
    // is 2 * 9 * 10 = 180 vertices. Merged duplicates and, from a subdivision of 3 up, distance
    // can only lower the number. A negative product counts as 0.
    const int64_t columns = int64_t(_description.subdivision) + 1;
    const int64_t vertices = 2 * columns * int64_t(world_point_count); // with the origin, one segment per world point
    return vertices > 0 ? uint64_t(vertices) : 0;
}

void Rope::set_control_points(const std::vector<Vector3> &world_points)
{
    State &s = *_state;
    s.world_points.assign(world_points.begin(), world_points.end());
    if (s.debug_print)
        write_points(INF, "World", s.world_points);
    take_world_points();
    if (s.debug_print)
        write_points(INF, "Object", s.writing->control_points);
    s.world_points.clear();
    // With a second record the render side still holds the old points, so the request goes as a
    // notice and sync sets the flag on that side. With a shared record the points are already in
    // place.
    if (has_own_reading_points())
        notify_render_state(this, REBUILD_MESH);
    else
        s.rebuild = true;
    // The bounds come first because choose_side_count subtracts their radius from the view
    // distance.
    compute_bounds();
    choose_side_count();
    if (s.debug_lines)
        draw_debug();
    if (s.scene_model != nullptr)
        s.scene_model->refresh_moving();
}

// The world points in the rope's coordinates, with its origin at the start
// or the end, each kept once where it repeats.
void Rope::take_world_points()
{
    std::vector<Vector3> &points = _state->writing->control_points;
    points.clear();
    Matrix4 inverse = world_matrix();
    inverse.invert();
    if (_description.put_origo_first)
        points.emplace_back();
    for (const Vector3 &p : _state->world_points)
        points.push_back(inverse.transform_point(p));
    if (!_description.put_origo_first)
        points.emplace_back();
    // std::unique compares each point with the last one kept. A world point at the rope's own
    // position falls on the origin and merges with it when they are neighbours in the list.
    // Repeats have to go because a segment between equal points has no direction. If all points
    // coincide, one is left and no tube is built.
    const auto same = [](const Vector3 &kept, const Vector3 &p) { return (p - kept).length() < DUPLICATE_DISTANCE; };
    points.erase(std::unique(points.begin(), points.end(), same), points.end());
}

void Rope::compute_bounds()
{
    const std::vector<Vector3> &points = _state->writing->control_points;
    // Fewer than two points make no tube, so bounds left from an earlier one give way to the plain
    // object's.
    if (points.size() < 2) {
        if (bounding_volume.flags != 0)
            set_bounding_volume(Object3D::local_bounding_volume());
        return;
    }
    const Vector3 widen(_description.radius, _description.radius, _description.radius);
    BoundingVolume volume;
    volume.min = volume.max = points.front();
    for (const Vector3 &p : points) {
        volume.min = per_axis_min(volume.min, p - widen);
        volume.max = per_axis_max(volume.max, p + widen);
    }
    volume.flags = BoundingVolume::BOX_VALID | BoundingVolume::SPHERE_VALID;
    // The sphere is centred on the rope's origin, not on the box, so it takes the larger distance
    // on each axis. With radius 1 and points (0, 0, 0) and (10, 0, 0) the box runs from (-1, -1,
    // -1) to (11, 1, 1), reach is (11, 1, 1) and the sphere's radius about 11.09.
    const Vector3 reach = per_axis_max(Vector3(std::fabs(volume.min.x), std::fabs(volume.min.y), std::fabs(volume.min.z)),
                                       Vector3(std::fabs(volume.max.x), std::fabs(volume.max.y), std::fabs(volume.max.z)));
    volume.radius = reach.length();
    set_bounding_volume(volume);
}

void Rope::choose_side_count()
{
    RopePoints &writing = *_state->writing;
    const float near = _description.near_lod_distance, far = _description.far_lod_distance;
    // Measured from the surface of the bounding sphere, and zero inside it. The view distance is
    // one that render stored earlier, not the current one.
    const float d = std::max(writing.view_distance - bounding_volume.radius, 0.0f);
    const float t = (d - near) / (far - near);
    // With equal near and far, a greater distance divides to +infinity and gives step 1, a smaller
    // one to -infinity and gives 0.
    const float step = t > 0 ? std::min(t, 1.0f) : 0.0f; // also for NaN: equal near and far
    // Full subdivision up to near, three sides from far on, rounded in between. With subdivision
    // 8, near 10, far 30 and d = 20, step is 0.5 and 5 * 0.5 + 0.5 = 3, so 6 sides.
    const float sides = std::trunc(float(_description.subdivision - 3) * (1 - step) + 0.5f) + 3;
    // Converting a float outside the int32_t range is undefined, so it is clamped first, in
    // double, which holds both limits exactly.
    writing.side_count = int32_t(std::clamp(double(sides), double(std::numeric_limits<int32_t>::min()),
                                            double(std::numeric_limits<int32_t>::max())));
}

void Rope::debug_draw_toggle()
{
    _state->debug_lines = !_state->debug_lines;
    INF << "[Rope] debug lines " << (_state->debug_lines ? "enabled" : "disabled") << std::endl;
}

void Rope::debug_print_toggle()
{
    _state->debug_print = !_state->debug_print;
    INF << "[Rope] debug print " << (_state->debug_print ? "enabled" : "disabled") << std::endl;
}

namespace {

void draw_triangles(LineObject3D &lines, const Matrix4 &world, const Rope::Mesh &mesh)
{
    const size_t vertex_count = mesh.positions.size();
    for (size_t i = 0; i + 3 <= mesh.indices.size(); i += 3) {
        const uint16_t *t = &mesh.indices[i];
        if (t[0] >= vertex_count || t[1] >= vertex_count || t[2] >= vertex_count)
            continue; // a build that failed left joint triangles naming the cylinder it never wrote
        const Vector3 a = world.transform_point(mesh.positions[t[0]]), b = world.transform_point(mesh.positions[t[1]]),
                      c = world.transform_point(mesh.positions[t[2]]);
        lines.add_line(a, b, 0x00FF00);
        lines.add_line(b, c, 0x00FF00);
        lines.add_line(c, a, 0x00FF00);
    }
    lines.add_sphere(Vector3(), 10.0f, 0xFFFFFFFF, 20, 2);
}

void draw_normals(LineObject3D &lines, const Matrix4 &world, const Rope::Mesh &mesh)
{
    for (size_t i = 0; i < mesh.positions.size(); ++i) {
        const Vector3 p = world.transform_point(mesh.positions[i]);
        lines.add_line(p, p + world.transform_vector(mesh.normals[i]) * 10.0f, 0xFF0000);
    }
}

} // namespace

void Rope::draw_debug() const
{
    Vesko *root = Vesko::instance();
    if (root == nullptr)
        return;
    LineObject3D &lines = root->debug_line_object(DEBUG_LINES);
    const Matrix4 &world = world_matrix();
    const std::vector<Vector3> &points = _state->writing->control_points;
    // These lines follow the points just set, while the triangles and normals below come from the
    // last finished build, so the two can differ after a change.
    for (size_t i = 1; i < points.size(); ++i)
        lines.add_line(world.transform_point(points[i - 1]), world.transform_point(points[i]), 0);
    ScopedCriticalSection lock(_state->mesh_lock);
    draw_triangles(lines, world, _state->mesh);
    draw_normals(lines, world, _state->mesh);
}

void Rope::update_animation()
{
    Model::update_animation();
    // Sent on each animation update, not just after new points, because the view distance comes
    // back through the same branch of sync.
    notify_render_state(this, POINTS_CHANGED);
}

// ---------------------------------------------------------------- render side

void Rope::sync(uint32_t flags)
{
    Model::sync(flags);
    State &s = *_state;
    // Points and side count go to the render side, the view distance comes back for the next
    // choose_side_count. A shared record needs no copying.
    if ((flags & POINTS_CHANGED) && has_own_reading_points()) {
        s.reading->side_count = s.writing->side_count;
        s.reading->control_points = s.writing->control_points;
        s.writing->view_distance = s.reading->view_distance;
    }
    if (flags & REBUILD_MESH)
        s.rebuild = true;
}

void Rope::render(RenderDevice *device)
{
    State &s = *_state;
    if (s.rebuild) {
        ScopedCriticalSection lock(s.mesh_lock);
        build_mesh();
        // Both versions are raised because a new side count or point count changes the indices as
        // well as the vertices.
        s.vertices.mesh_changed();
        s.indices.mesh_changed();
        // Cleared last, so if a failed check leaves the build early the request still stands for
        // the next render.
        s.rebuild = false;
    }
    const float depth = view_depth();
    // Stored on each render, even when nothing is drawn, as choose_side_count depends on it.
    s.reading->view_distance = depth;
    s.atom.view_depth = depth;
    s.refresh_render_template();
    s.atom.vertex_count = static_cast<uint32_t>(s.mesh.positions.size());
    s.atom.primitive_count = static_cast<uint32_t>(s.mesh.indices.size() / 3);
    // A rope with fewer than two points has an empty mesh and is not drawn.
    if (s.atom.primitive_count >= 1)
        device->render_geometry(s.atom);
}

namespace {

// One build's arithmetic: the rope's measures and the running frame.
struct TubeBuilder {
    Rope::Mesh &mesh;
    int32_t sides;
    float radius;
    float period;
    // Must turn y onto the direction of the segment being written; build_mesh moves it on between
    // cylinders.
    GQuat q;
    // The texture coordinate along the rope, carried over so the texture runs on from one cylinder
    // to the next.
    float u = 0.0f;
    float start_offset = 0.0f;

    // One open cylinder along a to b, stopping end_offset short of b.
    void cylinder(const Vector3 &a, const Vector3 &b, float end_offset)
    {
        // b gives only the length. Both rings are placed from a along the frame's y, so a frame
        // that does not match the segment would send the cylinder off its path. With length 10,
        // offsets 0 and 1 and period 4, u grows by 9 / 4 = 2.25.
        const float length = (b - a).length();
        const float du = (length - start_offset - end_offset) / period;
        // One column more than there are sides: the last lies on the first but has v = 1 instead
        // of 0, so the final side does not run the texture backwards.
        for (int32_t j = 0; j <= sides; ++j) {
            const float v = float(j) / float(sides);
            const float alpha = v * TWO_PI;
            const float sa = std::sin(alpha), ca = std::cos(alpha);
            const Vector3 start = a + q.rotate(Vector3(radius * sa, start_offset, radius * ca));
            const Vector3 end = a + q.rotate(Vector3(radius * sa, length - end_offset, radius * ca));
            const Vector3 normal = q.rotate(Vector3(sa, 0, ca));
            const Vector3 along = q.rotate(Vector3(0, 1, 0));
            const Vector3 around = q.rotate(Vector3(ca, 0, -sa));
            check_vector(start, "vertice not nice");
            check_vector(end, "vertice not nice");
            check_vector(normal, "normal not nice");
            check_vector(along, "tangent not nice");
            check_vector(around, "binormal not nice");
            const Vector2 uv_start(u, v), uv_end(u + du, v);
            check_uv(uv_start);
            check_uv(uv_end);
            append(start, end, normal, along, around, uv_start, uv_end);
            if (j > 0) {
                // Each column appends its start, then its end. So n - 4 and n - 3 are the previous
                // column's start and end, n - 2 and n - 1 this one's, and the two triangles fill
                // the side between them.
                const uint32_t n = uint32_t(mesh.positions.size());
                triangles({n - 4, n - 2, n - 3, n - 3, n - 2, n - 1});
            }
        }
        u += du;
    }

    void append(const Vector3 &start, const Vector3 &end, const Vector3 &normal, const Vector3 &along,
                const Vector3 &around, const Vector2 &uv_start, const Vector2 &uv_end)
    {
        mesh.positions.insert(mesh.positions.end(), {start, end});
        mesh.normals.insert(mesh.normals.end(), {normal, normal});
        mesh.along.insert(mesh.along.end(), {along, along});
        mesh.around.insert(mesh.around.end(), {around, around});
        mesh.uvs.insert(mesh.uvs.end(), {uv_start, uv_end});
    }

    // This cylinder's end ring to the next one's start ring; both are
    // written column by column from the first vertex of their cylinder.
    void joint_band(uint32_t first)
    {
        // Where the next cylinder will begin; its vertices do not exist yet, so it must be written
        // directly afterwards with the same side count. Ends have odd offsets, starts even ones:
        // with first = 0 and 8 sides, next is 18 and the first side gets (1, 3, 18) and (18, 3,
        // 20).
        const uint32_t next = first + 2 * uint32_t(sides + 1);
        for (uint32_t k = 1; k <= uint32_t(sides); ++k)
            triangles({first + 2 * k - 1, first + 2 * k + 1, next + 2 * k - 2, next + 2 * k - 2, first + 2 * k + 1,
                       next + 2 * k});
    }

    void triangles(std::initializer_list<uint32_t> indices)
    {
        for (uint32_t index : indices)
            mesh.indices.push_back(uint16_t(index)); // the vertex count was checked below the limit
    }
};

} // namespace

void Rope::build_mesh()
{
    Mesh &mesh = _state->mesh;
    // Emptied before the point count is tested, so a rope cut down to one point loses its old
    // mesh.
    for (auto *list : {&mesh.positions, &mesh.normals, &mesh.around, &mesh.along})
        list->clear();
    mesh.uvs.clear();
    mesh.indices.clear();
    const std::vector<Vector3> &p = _state->reading->control_points;
    if (p.size() < 2)
        return;
    const int32_t sides = _state->reading->side_count;
    // The exact count for this build, checked before anything is written because triangles()
    // narrows each index to 16 bits. Three points and 8 sides give 2 * 9 * 2 = 36.
    const int64_t vertices = 2 * (int64_t(sides) + 1) * int64_t(p.size() - 1);
    VKO_ASSERT_AT(SOURCE, __LINE__, vertices < int64_t(VERTEX_LIMIT), "too many vertices for 16-bit indices");
    TubeBuilder tube{mesh, sides, _description.radius, _description.texture_period, initial_frame(direction(p[1] - p[0]))};
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        const bool last = i + 2 == p.size();
        const Vector3 d = direction(p[i + 1] - p[i]);
        const Vector3 e = last ? Vector3() : direction(p[i + 2] - p[i + 1]);
        const Joint joint = last ? Joint() : joint_between(d, e, tube.radius);
        const uint32_t first = uint32_t(mesh.positions.size());
        tube.cylinder(p[i], p[i + 1], joint.end_offset);
        if (last)
            break;
        tube.joint_band(first);
        // The straight gap between the two rings' centres, for bends of 90 degrees or wider. At a
        // right angle with radius 1 it is 2 * cos(45 degrees) = 1.41, which at period 4 moves u on
        // by 0.35.
        tube.u += std::cos(joint.bend * 0.5f) * tube.radius * 2 / tube.period;
        tube.q = next_frame(tube.q, d, e);
        // The next cylinder starts as far behind the joint as this one stopped before it, so the
        // band spans the corner evenly.
        tube.start_offset = joint.end_offset;
    }
}

// ---------------------------------------------------------------- script

namespace {

// set_control_points({Vector3, ...}): every element a finite Vector3, and
// no more points than 16-bit indices can draw; nothing changes otherwise.
int script_set_control_points(lua_State *L, Rope &self)
{
    luaL_checktype(L, 2, LUA_TTABLE);
    const size_t count = lua_objlen(L, 2);
    // Checked before any element is read, so an oversized table costs no copying. An empty table
    // passes and leaves the rope with its origin alone, which draws nothing.
    VKO_CHECK_ARGUMENT(self.vertices_for(count) < Rope::VERTEX_LIMIT,
                       "[Rope] " << count << " control points are too many for " << self.description().subdivision
                                 << " sides");
    std::vector<Vector3> points;
    points.reserve(count);
    for (size_t i = 1; i <= count; ++i) {
        lua_rawgeti(L, 2, int(i));
        const Vector3 *point = script::find_vector3(L, -1);
        VKO_CHECK_ARGUMENT(point != nullptr, "[Rope] Control point " << i << " is not a Vector3");
        VKO_CHECK_ARGUMENT(nice(*point), "[Rope] Control point " << i << " is not finite");
        points.push_back(*point);
        lua_pop(L, 1);
    }
    // The rope is first touched here, after every element has passed its checks.
    self.set_control_points(points);
    return 0;
}

} // namespace

void ScriptBinding<Rope>::methods(ScriptMethods<Rope> &m)
{
    // name() -> string, the rope's name in its object file
    m.method<&Rope::rope_name>("name");
    // set_control_points({Vector3, ...}), world positions
    m.custom<&script_set_control_points>("set_control_points");
    // debug_draw_toggle()
    m.method<&Rope::debug_draw_toggle>("debug_draw_toggle");
    // debug_print_toggle()
    m.method<&Rope::debug_print_toggle>("debug_print_toggle");
}

} // namespace vko
