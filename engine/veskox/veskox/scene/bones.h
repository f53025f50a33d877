#pragma once

// The bones of a skinned model. Bones holds the bone groups: for each group
// of geometry drawn together, the bone indices it uses. SkinBones adds the
// skeleton's root, the bone objects and one bind matrix per bone, from which
// the skinning matrices are computed. Neither record begins with a name.

#include "veskox/math/matrix4.h"
#include "veskox/persistent/persistentobject.h"

#include <cstdint>
#include <vector>

namespace vko {

class Object3D;

class Bones : public PersistentObject {
public:
    // Not the class's type id (it reports the persistent-object id): the
    // id that kind tests accept for it.
    static constexpr uint32_t KIND_ID = 0x57892A08;

    bool is_kind_of(uint32_t type_id) const override;

    // group count, then per group its index count and indices
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    virtual size_t bone_count() const = 0;

    std::vector<std::vector<uint32_t>> groups;
};

class SkinBones final : public Bones {
public:
    static constexpr uint32_t TYPE_ID = 0x65CC1825;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // The copy starts with versions 0 and follows its own bones.
    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override;
    void remap_clone_references(CloneMapping &mapping) override;

    // The bones record, root, bone count n, n bone references, n bind
    // matrices, the skin matrix. Every group index must name one of the n
    // bones.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    size_t bone_count() const override { return bones.size(); }

    Object3D *root = nullptr;
    std::vector<Object3D *> bones;
    std::vector<Matrix4> bind_matrices;
    Matrix4 skin_matrix;                  // applied last
    std::vector<Matrix4> skinning_matrices; // computed, one per bone
    std::vector<uint32_t> bone_versions;    // each bone's version when computed
    uint32_t root_version = 0;
    float blend_weight = 1.0f;
    bool dirty = false;
};

} // namespace vko
