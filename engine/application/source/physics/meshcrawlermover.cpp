#include "physics/meshcrawlermover.h"

#include "physics/collisionmeshdb.h"
#include "veskox/render/model.h"
#include "veskox/utility/error.h"

#include <cfloat>
#include <cmath>

namespace vko {

namespace {

// The place and texts its set_mesh refusals carry, as scripts have seen them.
constexpr const char *CHECK_SOURCE = "physics/staticmover";
constexpr int NO_GEOMETRY_LINE = 2258;
constexpr const char *NO_GEOMETRY = "[MeshCrawlerMover::make_mesh_mopp] Failed getting access to vertex and index data from model.";
constexpr int NOT_A_LIST_LINE = 2260;
constexpr const char *NOT_A_LIST = "indices->type() == IndexProducer::TRIANGLE_LIST";

constexpr float VELOCITY_DAMPING = 15.0f; // 1/s

Matrix4 inverse(const Matrix4 &m)
{
    Matrix4 inv = m;
    inv.invert();
    return inv;
}

GQuat rotation_of(const Matrix4 &m)
{
    GQuat q;
    q.from_matrix(m);
    return q;
}

} // namespace

Vector3 closest_on_triangle(const Vector3 &p, const Vector3 &a, const Vector3 &b, const Vector3 &c)
{
    const Vector3 ab = b - a, ac = c - a, ap = p - a;
    const float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0f && d2 <= 0.0f)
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

MeshCrawlerMover::MeshCrawlerMover(ps3_name_collision::BodyOwner *owner, const MoverData &data, const Vector3 &start)
    : Mover(owner, data, start)
{
}

Model *MeshCrawlerMover::mesh() const { return dynamic_cast<Model *>(_mesh.get()); }

bool MeshCrawlerMover::find_free_position(float, Vector3 &out)
{
    out = _position;
    return true;
}

void MeshCrawlerMover::integrate(float dt)
{
    Mover::integrate(dt);
    _velocity *= std::exp(-VELOCITY_DAMPING * dt);
}

void MeshCrawlerMover::update(float dt, const Vector3 &displacement, const GQuat &rotation)
{
    if (dt > 0.0f) {
        _sampled_position = _position;
        _sample_time = dt;
    }
    _rotation = rotation;
    integrate(dt);
    Vector3 target = _integration_position + displacement;
    Model *model = mesh();
    if (model != nullptr && _have_mesh_pose) { // ride along with the model since the last update
        const Matrix4 &now = model->world_matrix();
        target += _position * inverse(_mesh_pose) * now - _position;
        GQuat then = rotation_of(_mesh_pose);
        then.invert();
        _rotation = _rotation * (rotation_of(now) * then);
    }
    _have_mesh_pose = model != nullptr;
    if (model != nullptr)
        _mesh_pose = model->world_matrix();
    crawl(target);
    _integration_position = _position;
    if (model != nullptr)
        _rotation = upright(_rotation, _mesh_pose.row(2));
}

void MeshCrawlerMover::crawl(const Vector3 &target)
{
    Model *model = mesh();
    if (model == nullptr)
        return;
    const Matrix4 &world = model->world_matrix();
    const Vector3 local = target * inverse(world);
    Vector3 kept; // a mesh without triangles leaves the model's origin
    float kept_distance = FLT_MAX;
    for (const Triangle &t : _triangles) {
        const Vector3 point = closest_on_triangle(local, t[0], t[1], t[2]);
        const float distance = (point - local).length_squared();
        if (distance < kept_distance) {
            kept = point;
            kept_distance = distance;
        }
    }
    _position = kept * world;
}

void MeshCrawlerMover::make_mesh_mopp(Model *model)
{
    _have_mesh_pose = false;
    _mesh.assign(model);
    _triangles.clear();
    if (model == nullptr)
        return;
    CollisionMeshDB::MeshGeometry *geometry = CollisionMeshDB::mesh_geometry(*model);
    if (geometry == nullptr)
        raise_argument_error(CHECK_SOURCE, NO_GEOMETRY_LINE, "ga", NO_GEOMETRY);
    if (geometry->indices()->primitive_kind != CollisionMeshDB::TRIANGLE_LIST)
        raise_argument_error(CHECK_SOURCE, NOT_A_LIST_LINE, NOT_A_LIST, "");
    const std::vector<uint16_t> &indices = geometry->index_list();
    const std::vector<Vector3> &positions = geometry->positions();
    _triangles.reserve(indices.size() / 3);
    for (size_t i = 0; i + 2 < indices.size(); i += 3)
        _triangles.push_back({positions[indices[i]], positions[indices[i + 1]], positions[indices[i + 2]]});
}

namespace {

// set_mesh(Model | nil): anything that is no live Model clears the mesh
int set_mesh(lua_State *L, MeshCrawlerMover &self)
{
    Model *model = lua_isnoneornil(L, 2) ? nullptr : script::resolve<Model>(L, 2);
    self.make_mesh_mopp(model);
    return 0;
}

} // namespace

void ScriptBinding<MeshCrawlerMover>::methods(ScriptMethods<MeshCrawlerMover> &m) { m.custom<&set_mesh>("set_mesh"); }

} // namespace vko
