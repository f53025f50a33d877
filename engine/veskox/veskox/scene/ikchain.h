#pragma once

// Two-bone inverse kinematics: IKChainTarget describes a chain of objects
// (root, middle, end) reaching for a target in the plane spanned with a
// plane target, and solves it at most once per frame; every
// IKChainRotationController gives one object of the chain its solved local
// rotation. Both are copied with their owners.

#include "veskox/channels/controller.h"
#include "veskox/persistent/referencefields.h"

#include <tuple>

namespace vko {

class IKChainTarget final : public ReferenceFields<IKChainTarget, PersistentObject> {
public:
    static constexpr uint32_t TYPE_ID = 0x3D756E0C;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // name, node count, nodes, target, plane target, stored value. Loading
    // resets the solved rotations to identities and the solved frame to -1,
    // so that the first query solves.
    VKO_PERSISTENT_STORED_FORM;

    // The solved local rotation of a node of the chain, solving first when
    // the timer manager's frame moved on since the last solve. A node not
    // in the chain is an engine error.
    const Matrix4 &rotation_for(const Object3D *node);
    // Measures the chain on its first call, then turns the first two nodes
    // so that the end reaches for the target; the others keep theirs.
    void solve();

    // A chain built by code: identity rotations, nothing measured yet.
    void set_nodes(std::vector<Object3D *> nodes);
    const std::vector<Object3D *> &nodes() const { return _nodes; }
    std::vector<Matrix4> &rotations() { return _rotations; }
    const std::vector<float> &lengths() const { return _lengths; }
    float total_length() const { return _total_length; }
    const Matrix4 &reference_rotation(int i) const { return _reference_rotations[i]; }
    int32_t solved_frame() const { return _solved_frame; }

    Object3D *target = nullptr;
    Object3D *plane_target = nullptr; // spans the bending plane with the target and the root
    uint32_t parameter = 0;        // kept for the file, not used by the solver

private:
    // The copy keeps what was measured and solved; these point at the copies.
    friend ReferenceFields<IKChainTarget, PersistentObject>;
    auto reference_fields() { return std::tie(_nodes, target, plane_target); }

    void measure();

    std::vector<Object3D *> _nodes; // root first
    std::vector<float> _lengths;    // node to next node, from the first solve
    Matrix4 _reference_rotations[2];
    float _total_length = 0.0f;
    int32_t _solved_frame = -1;
    std::vector<Matrix4> _rotations; // one per node
};

class IKChainRotationController final : public ReferenceFields<IKChainRotationController, RotationController> {
public:
    static constexpr uint32_t TYPE_ID = 0xF6C1EEF7;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    auto reference_fields() { return std::tie(bone, chain_target); }

    // name, bone, chain
    VKO_PERSISTENT_STORED_FORM;

    // The chain's target and plane target, even when none.
    void add_dependencies(std::vector<Animatable *> &list) override;

    // The bone's solved rotation; nothing without a chain.
    void evaluate(const float &time, GQuat &output) override;
    void evaluate_matrix(const float &time, Matrix4 &output) override;

    Object3D *bone = nullptr;
    IKChainTarget *chain_target = nullptr;
};

} // namespace vko
