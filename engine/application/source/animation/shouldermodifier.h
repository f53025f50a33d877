#pragma once

// Turns two bones about the line between them by an angle that scripts
// set, scaled by the instance's weight: both bones turn in place about the
// same world axis, as a shoulder rolls.

#include "animation/bonechain.h"
#include "animation/modifier.h"

#include <memory>

namespace animation {
class AnimatedUnit;
class ShoulderModifierInstance;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::ShoulderModifierInstance, "ShoulderModifierInstance", animation::ModifierInstance);
}

namespace animation {

class ShoulderModifier : public Modifier {
public:
    using Modifier::Modifier;

    // The base attributes, then `bone_1` and `bone_2`; an absent one has
    // bone index -1.
    void load(const vko::Node &node) override;
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *owner) const override;

    vko::idstring bone_1() const { return _bone_1; }
    vko::idstring bone_2() const { return _bone_2; }
    int32_t bone_1_index() const { return _bone_1_index; }
    int32_t bone_2_index() const { return _bone_2_index; }

private:
    vko::idstring _bone_1;
    vko::idstring _bone_2;
    int32_t _bone_1_index = -1;
    int32_t _bone_2_index = -1;
};

class ShoulderModifierInstance : public ModifierInstance, public vko::ScriptReference<ShoulderModifierInstance> {
public:
    // The displacement instances answer the same id.
    static constexpr uint32_t TYPE_ID = 0xB73C26FD;
    static constexpr float DEGREES_TO_RADIANS = 0.017453292f;
    VKO_SCRIPT_OBJECT(ShoulderModifierInstance, push_cached_handle)

    // One chain from each bone's object of the unit's model; a bone the
    // model or the set lacks is logged once and the instance changes nothing.
    ShoulderModifierInstance(const ShoulderModifier &definition, const AnimatedUnit *unit);

    bool is_kind_of(uint32_t type_id) const override;
    void apply(std::span<BonePose> pose) override;

    void set_rotation(float degrees) { _rotation = degrees * DEGREES_TO_RADIANS; }
    // Radians.
    float rotation() const { return _rotation; }

private:
    std::unique_ptr<BoneChain> _chain_1; // null when a bone is missing
    std::unique_ptr<BoneChain> _chain_2;
    float _rotation = 0.0f;
};

} // namespace animation
