/*
 * Copies a bone's position or rotation from the blender's current pose into a channel's output,
 * and leaves the output untouched when the bone's record is not valid.
 */
#include "animation/blendedcontroller.h"

#include "animation/animationblender.h"

namespace animation {

template <class Base> bool BlendedController<Base>::pose_valid() const
{
    return _blender->pose()[size_t(_bone)].valid != 0;
}

// The member's body is in this source, not in the header, so a further base type needs its own
// line here before other sources can use it.
template class BlendedController<vko::Vector3Controller>;
template class BlendedController<vko::RotationController>;

bool BlendedVector3Controller::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || Vector3Controller::is_kind_of(type_id);
}

void BlendedVector3Controller::evaluate(const float &, vko::Vector3 &output)
{
    if (pose_valid())
        output = blender().pose_position(bone());
}

bool BlendedRotationController::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || RotationController::is_kind_of(type_id);
}

void BlendedRotationController::evaluate(const float &, vko::GQuat &output)
{
    if (pose_valid())
        output = blender().pose_rotation(bone());
}

void BlendedRotationController::evaluate_matrix(const float &, vko::Matrix4 &output)
{
    if (pose_valid())
        blender().pose_rotation(bone()).to_matrix(output);
}

} // namespace animation
