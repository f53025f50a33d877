/*
 * Layers an animation's movement since time 0 onto the pose. `prepare` stores the negated position
 * and inverse rotation of the first sample for each moving bone, `blend` advances the playing
 * time, and `apply` combines the stored base with the current sample. Without an animation or a
 * base, the pose stays as it is.
 */
#include "animation/offsetanimationmodifier.h"

#include "animation/animation.h"

#include <algorithm>

namespace animation {

std::unique_ptr<ModifierInstance> OffsetAnimationModifier::create_instance(StateMachineInstance *) const
{
    return std::make_unique<OffsetAnimationModifierInstance>(*this);
}

OffsetAnimationModifierInstance::OffsetAnimationModifierInstance(const OffsetAnimationModifier &definition)
    : ModifierInstance(definition)
{
}

OffsetAnimationModifierInstance::~OffsetAnimationModifierInstance()
{
    set_animation(nullptr);
}

void OffsetAnimationModifierInstance::set_animation(AnimationBase *animation)
{
    // Acquired before the old one is released, so setting the same animation again cannot drop its
    // last reference.
    if (animation != nullptr)
        animation->acquire();
    if (_animation != nullptr)
        _animation->release();
    _animation = animation;
}

void OffsetAnimationModifierInstance::blend(float dt)
{
    ModifierInstance::blend(dt);
    _time += _speed * dt;
}

void OffsetAnimationModifierInstance::prepare(std::span<BonePose> pose)
{
    // A base once taken is kept, also when another animation is set later.
    if (!_base.empty() || _animation == nullptr)
        return;
    _base.resize(pose.size(), Base{{}, vko::GQuat::identity(), 0});
    for (size_t j = 0; j < _base.size(); ++j) {
        const int32_t bone = int32_t(j);
        if (!_animation->has_channel(bone) || _animation->is_static(bone))
            continue;
        _base[j].position = _animation->sample_position(bone, 0.0f) * -1.0f;
        _base[j].rotation = _animation->sample_rotation(bone, 0.0f);
        _base[j].rotation.invert();
        _base[j].valid = 1;
    }
}

// Unscaled by the weight: the whole offset stays while the instance fades out.
void OffsetAnimationModifierInstance::apply(std::span<BonePose> pose)
{
    if (_base.empty() || _animation == nullptr)
        return;
    const size_t count = std::min(pose.size(), _base.size());
    for (size_t j = 0; j < count; ++j) {
        if (!pose[j].valid || !_base[j].valid)
            continue;
        const int32_t bone = int32_t(j);
        // A bone at x = 2 in the first sample and 5 now is moved by -2 + 5 = 3.
        pose[j].position = pose[j].position + _base[j].position + _animation->sample_position(bone, _time);
        pose[j].rotation = pose[j].rotation * (_base[j].rotation * _animation->sample_rotation(bone, _time));
    }
}

void OffsetAnimationModifierInstance::on_removed()
{
    // The instance must come from `new` with no smart pointer still owning it, and must not be
    // touched after this call.
    delete this;
}

} // namespace animation
