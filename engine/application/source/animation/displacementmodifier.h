#pragma once

// Moves a list of bones by a vector that scripts set, each by its own
// ratio of it and by the instance's weight; the other bones of the chain
// below them keep where they are in the world.

#include "animation/bonechain.h"
#include "animation/modifier.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace animation {
class AnimatedUnit;
class DisplacementModifierInstance;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::DisplacementModifierInstance, "DisplacementModifierInstance",
                 animation::ModifierInstance);
}

namespace animation {

class DisplacementModifier : public Modifier {
public:
    struct Bone {
        vko::idstring name;
        int32_t index; // in the animatable set, -1 when it has none of the name
        float ratio;
    };

    using Modifier::Modifier;

    // The base attributes, then every `bone` child (`name`, `ratio`,
    // default 1) in document order; raises without one.
    void load(const vko::Node &node) override;
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *owner) const override;

    const std::vector<Bone> &bones() const { return _bones; }

private:
    std::vector<Bone> _bones;
};

class DisplacementModifierInstance : public ModifierInstance,
                                     public vko::ScriptReference<DisplacementModifierInstance> {
public:
    // Shared with the shoulder instances.
    static constexpr uint32_t TYPE_ID = 0xB73C26FD;
    VKO_SCRIPT_OBJECT(DisplacementModifierInstance, push_cached_handle)

    // The chain from the object of the last listed bone, and a record for
    // each listed bone on it, in list order; a last bone the model or the
    // set lacks is logged once and the instance changes nothing.
    DisplacementModifierInstance(const DisplacementModifier &definition, const AnimatedUnit *unit);

    bool is_kind_of(uint32_t type_id) const override;
    // Nothing while the displacement is exactly zero.
    void apply(std::span<BonePose> pose) override;

    void set_displacement(const vko::Vector3 &displacement) { _displacement = displacement; }
    const vko::Vector3 &displacement() const { return _displacement; }
    // The listed bones on the chain, as the link each moves.
    size_t num_moved_bones() const { return _records.size(); }

private:
    struct Record {
        size_t link;
        float ratio;
    };

    std::unique_ptr<BoneChain> _chain; // null when the last bone is missing
    std::vector<Record> _records;
    size_t _first_moved = SIZE_MAX; // the highest link a record moves
    vko::Vector3 _displacement;
};

} // namespace animation
