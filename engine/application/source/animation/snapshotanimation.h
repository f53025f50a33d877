#pragma once

// A frozen pose: one position and one rotation per bone of an animatable
// set, the same at every time, with the unit's world transform at the
// moment it was taken. The snapshot state captures one from the unit's
// current objects and hands the blender the reference transform as its
// root transform.

#include "animation/animation.h"

#include <vector>

namespace animation {

class AnimatedUnit;

class SnapshotAnimation final : public AnimationBase {
public:
    static constexpr float LENGTH = 10000.0f;

    void on_last_release() override { delete this; }
    // Null until the first capture.
    const AnimatableSet *animatable_set() const override { return _set; }
    // "<snapshot>".
    vko::idstring name() const override;
    // The stored value; the time is ignored. A bone outside the capture
    // stands still at the origin.
    vko::Vector3 sample_position(int32_t bone, float t) const override;
    vko::GQuat sample_rotation(int32_t bone, float t) const override;
    bool has_channel(int32_t) const override { return true; }
    float length() const override { return LENGTH; }

    // The transforms of the unit's model objects named by the set, in set
    // order: root bones relative to the unit's world transform, the others
    // as their local transforms. Raises, keeping the earlier capture, when
    // the model lacks a bone of the set.
    void capture(const AnimatableSet &set, const AnimatedUnit &unit);

    const std::vector<vko::Vector3> &positions() const { return _positions; }
    const std::vector<vko::GQuat> &rotations() const { return _rotations; }
    // The unit's world rotation and position at the capture.
    const vko::Matrix4 &reference_transform() const { return _reference; }

private:
    const AnimatableSet *_set = nullptr;
    std::vector<vko::Vector3> _positions;
    std::vector<vko::GQuat> _rotations;
    vko::Matrix4 _reference;
};

} // namespace animation
