/*
 * Plays a set's animations by name on one blender, and passes fading, time steps and modifier
 * passes straight on to it.
 */
#include "animation/animator.h"

#include "animation/animation.h"
#include "animation/animationset.h"

namespace animation {

Animator::Animator(AnimationSet &set) : _set(&set), _blender(*set.animatable_set()) {}

Animator::~Animator() = default;

void Animator::fade_out_layer(int32_t layer, float blend_out) { _blender.fade_out_layer(layer, blend_out); }

void Animator::play(vko::idstring name, int32_t layer, float blend_in)
{
    // The set adds a reference for its caller, and this holder releases it on return. An unknown
    // name gives an empty holder, which the check below turns into no action.
    const AnimationReference animation(_set->animation(name));
    if (animation)
        _blender.play(layer, *animation.get(), blend_in, 1.0f, 0.0f);
}

void Animator::update(float dt) { _blender.update(dt); }
void Animator::advance_time(float dt) { _blender.advance_time(dt); }
bool Animator::run_modifiers(float dt) { return _blender.run_modifiers(dt); }
void Animator::run_delayed_modifiers(float dt) { _blender.run_delayed_modifiers(dt); }
void Animator::add_modifier_time(float dt) { _blender.add_modifier_time(dt); }

} // namespace animation
