#pragma once

// The node of every scene graph: a local transform relative to its parent,
// a world transform from the parent chain, and its children in link order.
// Matrices are row-vector: rows 0 to 2 are the axes, row 3 the position,
// and world = local × parent's world.
//
// Files store each object's parent, not its children: post_load appends the
// object to its parent, so siblings keep their file order. Cloning takes
// the whole subtree along.

#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/scene/animatable.h"

#include <cstdint>
#include <vector>

namespace vko {

class Object3D : public Animatable {
public:
    static constexpr uint32_t TYPE_ID = 0x0FFCD100;

    Object3D() = default;
    // Copies the transform and the children list, not the parent: the
    // clone run remaps the children and makes the copy their parent.
    Object3D(const Object3D &source);
    Object3D &operator=(const Object3D &) = delete;
    // Leaves the parent; the children become roots.
    ~Object3D() override;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override { return new Object3D(*this); }
    void remap_clone_references(CloneMapping &mapping) override;

    // The animatable's record, then a pivot that must be the identity, the
    // local matrix, the local position over its row 3, a text that is read
    // and not kept, and the parent's reference id.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;
    // Joins the parent's children and computes the world matrix.
    void post_load() override;

    // The channels' objects, then the parent.
    void add_dependencies(std::vector<Object3D *> &list) override;

    // world = local × parent's world, with the fourth column (0, 0, 0, 1).
    void update_world_transform();

    const Matrix4 &local_matrix() const { return _local; }
    void set_local_matrix(const Matrix4 &m);
    const Matrix4 &world_matrix() const { return _world; }
    uint32_t transform_version() const { return _transform_version; }

    Object3D *parent() const { return _parent; }
    const std::vector<Object3D *> &children() const { return _children; }

    // Put before the name of the render atoms of models, with ":" between;
    // the model-file loader sets it for the objects it loads.
    idstring name_prefix() const { return _name_prefix; }
    void set_name_prefix(idstring prefix) { _name_prefix = prefix; }

private:
    void join_parent();

    Matrix4 _local;
    Matrix4 _world;
    Object3D *_parent = nullptr;
    // Whether this object is in its parent's children: between the parent
    // reference being patched and post_load it is not yet.
    bool _joined = false;
    std::vector<Object3D *> _children;
    uint32_t _parent_version_seen = 0;
    uint32_t _transform_version = 0;
    bool _dirty = true;
    idstring _name_prefix;
};

} // namespace vko
