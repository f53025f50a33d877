/*
 * Keeps a mover on the surface of a model's mesh. Each update integrates the velocity, adds the
 * displacement and the model's own motion since the last update, snaps the sum to the nearest mesh
 * point and sets the rotation upright to the model's third matrix row. make_mesh_mopp supplies the
 * triangles and forgets the stored pose, so the first update on a new mesh carries no motion over
 * from the old one. Without a model, the target is dropped.
 */
#include "physics/meshcrawlermover.h"

#include "physics/collisionmeshdb.h"
#include "veskox/render/model.h"
#include "veskox/utility/error.h"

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

MeshCrawlerMover::MeshCrawlerMover(ps3_name_collision::BodyOwner *owner, const MoverData &data, const Vector3 &start)
    : Mover(owner, data, start)
{
}

// Null when nothing is held or the held object is not a Model; update and crawl treat both as
// having no mesh.
Model *MeshCrawlerMover::mesh() const { return dynamic_cast<Model *>(_mesh.get()); }

bool MeshCrawlerMover::find_free_position(float, Vector3 &out)
{
    out = _position;
    return true;
}

void MeshCrawlerMover::integrate(float dt)
{
    Mover::integrate(dt);
    // The decay follows elapsed time, not the number of updates: one step of 1/30 s scales by
    // exp(-0.5), about 0.61, and two steps of 1/60 s scale by the same in total.
    _velocity *= std::exp(-VELOCITY_DAMPING * dt);
}

void MeshCrawlerMover::update(float dt, const Vector3 &displacement, const GQuat &rotation)
{
    // Sampled before crawl moves _position. A dt of zero keeps the earlier sample, so _sample_time
    // is not overwritten with zero.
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
        // Takes the position into the model's old space and out through its new pose; the
        // difference is how far the model carried it. A model that slid 5 along x without turning
        // adds (5, 0, 0).
        target += _position * inverse(_mesh_pose) * now - _position;
        GQuat then = rotation_of(_mesh_pose);
        then.invert();
        _rotation = _rotation * (rotation_of(now) * then);
    }
    _have_mesh_pose = model != nullptr;
    if (model != nullptr)
        _mesh_pose = model->world_matrix();
    crawl(target);
    // The next integration starts from the snapped point, so distance off the surface does not
    // build up.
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
    // The finder's triangles are in model space, so the target is brought there and the result
    // taken back; a moving model needs no new finder.
    const Vector3 local = target * inverse(world);
    Vector3 kept; // a mesh without triangles leaves the model's origin
    if (_finder != nullptr)
        _finder->nearest_point(local, kept);
    _position = kept * world;
}

void MeshCrawlerMover::make_mesh_mopp(Model *model)
{
    _have_mesh_pose = false;
    _mesh.assign(model);
    // The finder is built over _positions' storage, so it goes before that vector is cleared and
    // is made again only once the vector is refilled.
    _finder.reset();
    _positions.clear();
    if (model == nullptr)
        return;
    CollisionMeshDB::MeshGeometry *geometry = CollisionMeshDB::mesh_geometry(*model);
    if (geometry == nullptr)
        raise_argument_error(CHECK_SOURCE, NO_GEOMETRY_LINE, "ga", NO_GEOMETRY);
    if (geometry->indices()->primitive_kind != CollisionMeshDB::TRIANGLE_LIST)
        raise_argument_error(CHECK_SOURCE, NOT_A_LIST_LINE, NOT_A_LIST, "");
    const std::vector<uint16_t> &indices = geometry->index_list();
    // Too few indices for one triangle: the finder stays null and crawl falls back to the model's
    // origin.
    if (indices.size() < 3)
        return;
    _positions = geometry->positions();
    // The single pair spans every triangle: 36 indices give {0, 12}.
    _finder = std::make_unique<TriFinder>(indices.data(), indices.size(), _positions.data(), _positions.size(),
                                          std::vector<std::pair<uint32_t, uint32_t>>{{0, uint32_t(indices.size() / 3)}});
}

namespace {

// Anything that is no live Model clears the mesh.
int set_mesh(lua_State *L, MeshCrawlerMover &self)
{
    Model *model = lua_isnoneornil(L, 2) ? nullptr : script::resolve<Model>(L, 2);
    self.make_mesh_mopp(model);
    return 0;
}

} // namespace

void ScriptBinding<MeshCrawlerMover>::methods(ScriptMethods<MeshCrawlerMover> &m)
{
    m.custom<&set_mesh>("set_mesh"); // set_mesh(Model | nil)
}

} // namespace vko
