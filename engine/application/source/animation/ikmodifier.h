#pragma once

// Bends a chain of bones so that its end bone reaches a target position
// and/or takes a target rotation on top of the blended pose: a hand on a
// handle, a head turned to a point. Cyclic coordinate descent from the
// root down, with per-bone shares of move and turn, per-iteration limits
// and an optional hinge axis; the result fades with the instance's weight.

#include "animation/bonechain.h"
#include "animation/iktargets.h"
#include "animation/modifier.h"

#include <memory>
#include <vector>

namespace animation {
class AnimatedUnit;
class IKModifierInstance;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::IKModifierInstance, "IKModifierInstance", animation::ModifierInstance);
}

namespace animation {

struct IKBone {
    static constexpr float NO_LIMIT = 10000.0f;

    vko::idstring name;
    int32_t index = -1;
    float translate = 0.0f;           // share of the way, over all iterations
    float rotate = 0.0f;              // share of the turn, over all iterations
    float max_rotate = NO_LIMIT;      // radians per iteration
    float max_translate = NO_LIMIT;   // units per iteration
    bool has_axis = false;
    vko::Vector3 axis;                // hinge in the bone's own frame

    bool weighted() const { return translate > 0.0f || rotate > 0.0f; }
};

class IKModifier : public Modifier {
public:
    static constexpr float DEGREES_TO_RADIANS = 0.017453292f;

    explicit IKModifier(const AnimatableSet &set);
    ~IKModifier() override;

    // The base attributes, `iterations`, `delayed`, then the `target`,
    // `bone`, `position` and `rotation` children in document order.
    void load(const vko::Node &node) override;
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *owner) const override;

    int32_t iterations() const { return _iterations; }
    vko::idstring target() const { return _target; }
    const std::vector<IKBone> &bones() const { return _bones; }
    const IKPositioner *positioner() const { return _positioner.get(); }
    const IKRotator *rotator() const { return _rotator.get(); }
    bool delayed() const { return _delayed; }

private:
    IKBone read_bone(const vko::Node &node) const;

    int32_t _iterations = 1;
    vko::idstring _target;
    std::vector<IKBone> _bones;
    std::unique_ptr<IKPositioner> _positioner;
    std::unique_ptr<IKRotator> _rotator;
    bool _delayed = false;
};

class IKModifierInstance : public ModifierInstance, public vko::ScriptReference<IKModifierInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xEA27BE5E;
    VKO_SCRIPT_OBJECT(IKModifierInstance, push_cached_handle)

    // The chain from the target object of the unit's model; a missing one
    // is logged once and the instance changes nothing.
    IKModifierInstance(const IKModifier &definition, const AnimatedUnit *unit);
    ~IKModifierInstance() override;

    bool is_kind_of(uint32_t type_id) const override;
    void prepare(std::span<BonePose> pose) override;
    void apply(std::span<BonePose> pose) override;
    bool is_delayed() const override;

    // The records of the chain's links, root first.
    const std::vector<IKBone> &bones() const { return _bones; }
    IKPositionerInstance *positioner() const { return _positioner.get(); }
    IKRotatorInstance *rotator() const { return _rotator.get(); }

private:
    const IKModifier *_definition;
    std::unique_ptr<BoneChain> _chain; // null without the target object
    std::vector<IKBone> _bones;
    std::unique_ptr<IKPositionerInstance> _positioner;
    std::unique_ptr<IKRotatorInstance> _rotator;
};

} // namespace animation
