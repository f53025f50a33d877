#pragma once

// The animator of one scene model: every bone of the animation set's
// animatable set drives the model object of its name through two blended
// channels (position and rotation) that read the blender's pose. It also
// answers the alignment bone's animated position and rotation, from which
// the unit takes its root motion. It also keeps which of its objects the
// model's level of detail still updates.

#include "animation/animator.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <set>

namespace vko {
class Object3D;
}

namespace animation {

class AnimatedModel;
class AnimatableSet;

class SceneModelAnimator final : public Animator {
public:
    // Made disabled and not evaluated; the loader enables it at once.
    SceneModelAnimator(AnimationSet &set, AnimatedModel &model);
    // Disables first: no object keeps a channel on the dead blender.
    ~SceneModelAnimator() override;

    void update(float dt) override;
    void advance_time(float dt) override;

    void enable();
    void disable();
    bool enabled() const { return _enabled != 0; }
    void enable_bone(int32_t bone);
    void disable_bone(int32_t bone);
    // Every bone filed under the name or alias.
    void enable_object(vko::idstring name);
    void disable_object(vko::idstring name);
    // The alignment bone's animated position and rotation.
    vko::Vector3 position();
    vko::GQuat rotation();
    void translate(const vko::Vector3 &offset) { blender().translate(offset); }
    // The root transform turns to the rotation at the alignment bone's
    // current position; every instance is re-anchored to it.
    void set_root_transform(const vko::GQuat &rotation) { set_root_transform(rotation, position()); }
    void set_root_transform(const vko::GQuat &rotation, const vko::Vector3 &position);
    // Whether update ran once; position and rotation answer the snapped
    // root until then.
    bool evaluated() const { return _evaluated != 0; }
    // The model object whose pose the root transform gives with nothing
    // playing: the alignment bone's when it is a root bone, else the first
    // root bone's the model has; null for none.
    vko::Object3D *root_bone_object() const;

    // The model objects it animates, by name, for the level of detail.
    void add_object(vko::idstring name) { _objects.insert(name); }
    // After a level-of-detail change: only the objects the model updates
    // at its new level go on being animated.
    void refresh_objects(const AnimatedModel &model);
    bool animates(vko::idstring name) const { return _objects.count(name) != 0 && _left_out.count(name) == 0; }

private:
    const AnimatableSet *_animatable_set;
    AnimatedModel *_model;
    vko::Object3D *_alignment_object = nullptr;
    vko::Object3D *_alignment_channels = nullptr; // its animatable part while it has blended channels
    uint8_t _enabled = 0;
    uint8_t _evaluated = 0;
    std::set<vko::idstring> _objects;
    std::set<vko::idstring> _left_out; // not updated at the model's level
};

} // namespace animation
