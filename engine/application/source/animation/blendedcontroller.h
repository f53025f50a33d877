#pragma once

// The animation channels an animator puts on its scene objects: they read
// their bone's record of the blender's pose, so that the objects' ordinary
// channel update moves them. A record that is not valid this frame leaves
// the channel's value as it was.

#include "veskox/channels/controller.h"

#include <cstdint>

namespace animation {

class AnimationBlender;

// What both channels hold after the persistent part: the blender and the
// bone. They are made by the animator, never stored.
template <class Base> class BlendedController : public Base {
public:
    BlendedController(AnimationBlender &blender, int32_t bone) : _blender(&blender), _bone(bone) {}

    AnimationBlender &blender() const { return *_blender; }
    int32_t bone() const { return _bone; }

protected:
    bool pose_valid() const;

private:
    AnimationBlender *_blender;
    int32_t _bone;
};

class BlendedVector3Controller final : public BlendedController<vko::Vector3Controller> {
public:
    static constexpr uint32_t TYPE_ID = 0x0623BEA6;
    using BlendedController::BlendedController;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    // The time plays no part: the pose is this frame's.
    void evaluate(const float &time, vko::Vector3 &output) override;
};

class BlendedRotationController final : public BlendedController<vko::RotationController> {
public:
    static constexpr uint32_t TYPE_ID = 0xB91080E4;
    using BlendedController::BlendedController;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    void evaluate(const float &time, vko::GQuat &output) override;
    void evaluate_matrix(const float &time, vko::Matrix4 &output) override;
};

} // namespace animation
