#pragma once

// Two-bone inverse kinematics: IKChainTarget describes a chain of objects
// reaching for a target in the plane of a plane target, and every
// IKChainRotationController gives one object of the chain its solved
// rotation. Both are copied with their owners.

#include "veskox/channels/controller.h"

namespace vko {

class IKChainTarget final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x3D756E0C;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override { return new IKChainTarget(*this); }
    void remap_clone_references(CloneMapping &mapping) override;

    // name, count, chain, target, plane target, parameter. Loading resets
    // the solved rotations to identities and the solved frame to -1, so
    // that the first query of any frame solves.
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    std::vector<Object3D *> chain;       // root first
    Object3D *target = nullptr;
    Object3D *plane_target = nullptr;    // the solver needs it; files may omit it
    uint32_t parameter = 0;              // kept for the solver
    std::vector<Matrix4> rotations;      // one per chain object
    int32_t solved_frame = -1;
};

class IKChainRotationController final : public RotationController {
public:
    static constexpr uint32_t TYPE_ID = 0xF6C1EEF7;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override { return new IKChainRotationController(*this); }
    void remap_clone_references(CloneMapping &mapping) override;

    // name, bone, chain target
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    // The chain's target and plane target, even when none.
    void add_dependencies(std::vector<Object3D *> &list) override;

    // The solver comes with the transform hierarchy's solvers; until then
    // the output is left as it is.
    void evaluate(const float &, GQuat &) override {}
    void evaluate_matrix(const float &, Matrix4 &) override {}

    Object3D *bone = nullptr;
    IKChainTarget *chain_target = nullptr;
};

} // namespace vko
