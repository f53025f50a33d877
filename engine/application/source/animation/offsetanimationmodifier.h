#pragma once

// Adds the motion of an animation, relative to its first frame, on top of
// the blended pose, at full strength whatever the weight: the offset
// states play additive animations through it. The blender owns an
// instance once it has it and ends it through `on_removed`. Scripts see
// it as a plain ModifierInstance.

#include "animation/modifier.h"

#include <vector>

namespace animation {

class AnimationBase;

class OffsetAnimationModifier : public Modifier {
public:
    using Modifier::Modifier;
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *owner) const override;
};

class OffsetAnimationModifierInstance : public ModifierInstance {
public:
    explicit OffsetAnimationModifierInstance(const OffsetAnimationModifier &definition);
    ~OffsetAnimationModifierInstance() override;

    // The fade, then the time moves on by the speed.
    void blend(float dt) override;
    // Takes the first frame of the animation as the base, once.
    void prepare(std::span<BonePose> pose) override;
    void apply(std::span<BonePose> pose) override;
    // Deletes itself.
    void on_removed() override;

    // Holds a reference on the animation; none lets go of it.
    void set_animation(AnimationBase *animation);
    AnimationBase *animation() const { return _animation; }
    void set_speed(float speed) { _speed = speed; }
    float speed() const { return _speed; }
    void set_time(float time) { _time = time; }
    float time() const { return _time; }
    // Whether the base was taken.
    bool prepared() const { return !_base.empty(); }

private:
    struct Base {
        vko::Vector3 position; // minus the first frame's position
        vko::GQuat rotation;   // the inverse of the first frame's rotation
        uint8_t valid;         // the animation moves the bone
    };

    AnimationBase *_animation = nullptr;
    float _speed = 1.0f;
    float _time = 0.0f;
    std::vector<Base> _base; // one per pose record once prepared
};

} // namespace animation
