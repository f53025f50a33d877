#pragma once

// The bones of a skinned model. Bones holds the bone groups: for each group
// of geometry drawn together, the bone indices it uses, turned after loading
// into references to the skinning matrices. SkinBones adds the skeleton's
// root, the bone objects and one bind matrix per bone, from which it
// computes each bone's skinning matrix; the version rises whenever any of
// them changed, which is what models and the render side watch. Neither
// record begins with a name.

#include "veskox/math/matrix4.h"
#include "veskox/persistent/persistentobject.h"
#include "veskox/scene/versionedobject.h"

#include <cstdint>
#include <vector>

namespace vko {

class Object3D;

class Bones : public PersistentObject, public VersionedObject {
public:
    // Not the class's type id (it reports the persistent-object id): the
    // id that kind tests accept for it.
    static constexpr uint32_t KIND_ID = 0x57892A08;

    bool is_kind_of(uint32_t type_id) const override;

    // group count, then per group its index count and indices
    VKO_PERSISTENT_STORED_FORM;
    // Builds the group matrices.
    void post_load() override;

    virtual size_t bone_count() const = 0;
    virtual const Matrix4 &skin_matrix(size_t index) const = 0;
    virtual const std::vector<Matrix4> &skin_matrices() const = 0;
    virtual void update_skin_matrices() {}
    virtual void set_blend_weight(float weight) = 0;

    // Per group, its skinning matrices in index order.
    const std::vector<std::vector<const Matrix4 *>> &group_matrices() const { return _group_matrices; }

    std::vector<std::vector<uint32_t>> groups;

protected:
    // Every index is below bone_count (loading checks it).
    void build_group_matrices();

private:
    std::vector<std::vector<const Matrix4 *>> _group_matrices;
};

class SkinBones final : public Bones {
public:
    static constexpr uint32_t TYPE_ID = 0x65CC1825;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // The copy starts with versions 0, follows its own bones and reads its
    // own skinning matrices.
    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override;
    void remap_clone_references(CloneMapping &mapping) override;

    // The bones record, root, bone count n, n bone references, n bind
    // matrices, the skin offset. Every group index must name one of the n
    // bones.
    VKO_PERSISTENT_STORED_FORM;
    // The group matrices, then every skinning matrix as bind × the bone's
    // world × offset, from the objects' current transforms.
    void post_load() override;

    size_t bone_count() const override { return bones.size(); }
    const Matrix4 &skin_matrix(size_t index) const override { return _skinning_matrices[index]; }
    const std::vector<Matrix4> &skin_matrices() const override { return _skinning_matrices; }
    // Recomputes the bones whose published transforms moved (all of them
    // when the root moved or the blend weight changed), relative to the
    // root; raises the version once when anything changed. A bone that is
    // none keeps its matrix.
    void update_skin_matrices() override;
    // Another weight marks every bone for the next update.
    void set_blend_weight(float weight) override;

    float blend_weight() const { return _blend_weight; }
    bool dirty() const { return _dirty; }
    uint32_t root_version() const { return _root_version; }
    const std::vector<uint32_t> &bone_versions() const { return _bone_versions; }

    Object3D *root = nullptr; // the matrices are relative to it; may be none
    std::vector<Object3D *> bones;
    std::vector<Matrix4> bind_matrices;
    Matrix4 skin_offset; // applied last

private:
    std::vector<Matrix4> _skinning_matrices; // one per bone
    std::vector<uint32_t> _bone_versions;    // each bone's transform version when computed
    uint32_t _root_version = 0;
    float _blend_weight = 1.0f;
    bool _dirty = false;
};

} // namespace vko
