#pragma once

// An animator: the blender over one animation set's bones, driven through
// eight slots that the state machines and the unit call. Animations are
// played by their name in the set.

#include "animation/animationblender.h"
#include "veskox/collections/symboltable.h"

#include <cstdint>

namespace animation {

class AnimationSet;

class Animator {
public:
    // The set must have an animatable set; it outlives the animator.
    explicit Animator(AnimationSet &set);
    Animator(const Animator &) = delete;
    Animator &operator=(const Animator &) = delete;

    virtual void fade_out_layer(int32_t layer, float blend_out);
    // Weight 1 from time 0; a name the set lacks plays nothing.
    virtual void play(vko::idstring name, int32_t layer, float blend_in);
    virtual void update(float dt);
    virtual void advance_time(float dt);
    // Answers whether a delayed modifier waits for the later pass.
    virtual bool run_modifiers(float dt);
    virtual void run_delayed_modifiers(float dt);
    virtual void add_modifier_time(float dt);
    virtual ~Animator();

    AnimationSet &animation_set() const { return *_set; }
    AnimationBlender &blender() { return _blender; }
    const AnimationBlender &blender() const { return _blender; }

private:
    AnimationSet *_set;
    AnimationBlender _blender;
};

} // namespace animation
