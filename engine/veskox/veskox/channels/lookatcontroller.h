#pragma once

// Rotation channels that aim an object at another: the plain look-at with
// an optional roll channel, and the constrained look-at that lines a chosen
// axis up with an up object's axis. Both read other objects' transforms, so
// they name them as dependencies, and they are copied with their owners.

#include "veskox/channels/controller.h"

namespace vko {

class LookAtRotationController final : public RotationController {
public:
    static constexpr uint32_t TYPE_ID = 0x22126DC0;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override { return new LookAtRotationController(*this); }
    void remap_clone_references(CloneMapping &mapping) override;

    // name, roll, origin, target
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    float start_time() const override { return roll ? roll->start_time() : 0.0f; }
    float end_time() const override { return roll ? roll->end_time() : 0.0f; }
    void add_dependencies(std::vector<Object3D *> &list) override { list.push_back(target); }

    // The aiming itself comes with the transform hierarchy's solvers; until
    // then the output is left as it is.
    void evaluate(const float &, GQuat &) override {}
    void evaluate_matrix(const float &, Matrix4 &) override {}

    FloatController *roll = nullptr;  // radians about the aim; none: no roll
    Object3D *origin = nullptr;       // the animated object the aim starts from
    Object3D *target = nullptr;
    Vector3 up{0.0f, 0.0f, 1.0f};     // not in the record
};

class LookAtConstrRotationController final : public RotationController {
public:
    static constexpr uint32_t TYPE_ID = 0x679D695B;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override;
    PersistentObject *clone() const override { return new LookAtConstrRotationController(*this); }
    void remap_clone_references(CloneMapping &mapping) override;

    // name, options, origin, target, up object
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    void add_dependencies(std::vector<Object3D *> &list) override;

    void evaluate(const float &, GQuat &) override {}
    void evaluate_matrix(const float &, Matrix4 &) override {}

    // Up axis of the up object (bits 0-1), aim axis (2-3), aim sign (4), up
    // axis (5-6), up sign (7).
    uint32_t options = 0;
    Object3D *origin = nullptr;
    Object3D *target = nullptr;
    Object3D *up_object = nullptr; // may be none: the world axes serve
};

} // namespace vko
