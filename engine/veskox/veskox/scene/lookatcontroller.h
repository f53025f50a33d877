#pragma once

// Rotation channels that aim an object at another: the plain look-at with
// an optional roll channel, and the constrained look-at that lines a chosen
// axis up with an up direction. Both read other objects' world transforms,
// so they name them as dependencies, and they are copied with their owners.
// Their output is a local rotation: under a parent, the world orientation is
// brought into the parent's space.

#include "veskox/channels/controller.h"
#include "veskox/persistent/referencefields.h"

#include <tuple>

namespace vko {

class LookAtRotationController final : public ReferenceFields<LookAtRotationController, RotationController> {
public:
    static constexpr uint32_t TYPE_ID = 0x22126DC0;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    auto reference_fields() { return std::tie(roll, target, origin); }

    // name, roll channel, target, origin
    VKO_PERSISTENT_STORED_FORM;

    float start_time() const override { return roll ? roll->start_time() : 0.0f; }
    float end_time() const override { return roll ? roll->end_time() : 0.0f; }
    void add_dependencies(std::vector<Animatable *> &list) override;

    // Row 2 points from the target to the origin, row 0 lies across
    // the up vector, both turned by the roll. Nothing is written without a
    // target or an animated object.
    void evaluate(const float &time, GQuat &output) override;
    void evaluate_matrix(const float &time, Matrix4 &output) override;

    FloatController *roll = nullptr;  // radians about the aim; none: no roll
    Object3D *target = nullptr;
    Object3D *origin = nullptr;       // the animated object, whose rotation this drives
    Vector3 up_vector{0.0f, 0.0f, 1.0f}; // not in the record
};

class LookAtConstrRotationController final
    : public ReferenceFields<LookAtConstrRotationController, RotationController> {
public:
    static constexpr uint32_t TYPE_ID = 0x679D695B;

    // The option word: up direction (bits 0-1), aim axis (2-3), aim sign (4),
    // up axis (5-6), up sign (7).
    static constexpr uint32_t UP_DIRECTION_MASK = 0x3;
    static constexpr int AIM_AXIS_SHIFT = 2;
    static constexpr uint32_t AIM_AWAY = 0x10;
    static constexpr int UP_AXIS_SHIFT = 5;
    static constexpr uint32_t UP_AWAY = 0x80;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    auto reference_fields() { return std::tie(target, origin, up_object); }

    // name, options, target, origin, up object
    VKO_PERSISTENT_STORED_FORM;

    // The target, then the up object when there is one.
    void add_dependencies(std::vector<Animatable *> &list) override;

    void evaluate(const float &time, GQuat &output) override;
    void evaluate_matrix(const float &time, Matrix4 &output) override;

    uint32_t options = 0;
    Object3D *target = nullptr;
    Object3D *origin = nullptr;    // the animated object
    Object3D *up_object = nullptr; // may be none: the world axes serve
};

} // namespace vko
