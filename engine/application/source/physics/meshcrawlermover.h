#pragma once

// The mover that keeps a unit on the surface of one model's mesh instead of
// the physics scene: the wanted position snaps to the nearest point of the
// model's triangles, the mover rides along when the model moves, and its
// rotation stays upright against the model's up axis. Scripts choose the
// model (script class "MeshCrawlerMover", set_mesh). The model is held
// weakly: once it is deleted the mover has no mesh and stays where it is.

#include "physics/mover.h"
#include "physics/trifinder.h"
#include "veskox/math/matrix4.h"
#include "veskox/script/weakpointer.h"

#include <memory>
#include <vector>

namespace vko {

class MeshCrawlerMover;
class Model;
VKO_SCRIPT_CLASS(MeshCrawlerMover, "MeshCrawlerMover", Mover);

class MeshCrawlerMover final : public Mover, public ScriptReference<MeshCrawlerMover> {
public:
    static constexpr uint32_t TYPE_ID = 0x83E35AE1;
    VKO_SCRIPT_OBJECT(MeshCrawlerMover, push_cached_handle)

    MeshCrawlerMover(ps3_name_collision::BodyOwner *owner, const MoverData &data, const Vector3 &start);

    bool find_free_position(float, Vector3 &out) override;
    bool standing() const override { return true; }
    // Free motion, with the velocity damped; gravity never adds to it.
    void integrate(float dt) override;
    void update(float dt, const Vector3 &displacement, const GQuat &rotation) override;
    Vector3 body_penetration(ps3_name_collision::Body &) override { return {}; }

    // The nearest point of the mesh to the target becomes the position;
    // without a mesh nothing moves.
    void crawl(const Vector3 &target);
    // Takes a copy of the model's triangles in a box tree (null: no mesh). Raises
    // (ArgumentError) for a model without mesh data or with indices that
    // are no triangle list, keeping the model with no triangles.
    void make_mesh_mopp(Model *model);

    Model *mesh() const;
    size_t triangle_count() const { return _finder != nullptr ? _finder->indices().size() / 3 : 0; }

private:
    bool _have_mesh_pose = false;
    Matrix4 _mesh_pose;
    WeakPointer<CanHaveWeakPointer> _mesh; // a model's weak-pointer base is virtual: cast on the way out
    std::vector<Vector3> _positions; // model space; the finder indexes them
    std::unique_ptr<TriFinder> _finder;
};

} // namespace vko
