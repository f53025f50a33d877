#pragma once

// Makes a unit follow another object: scripts link one object of the
// unit's own model to a target object, and each frame the alignment bone
// moves by the transform that takes the linked object onto the target,
// blended by the instance's weight. The link drops itself once the target
// is gone.

#include "animation/bonechain.h"
#include "animation/modifier.h"
#include "veskox/scene/object3d.h"
#include "veskox/script/weakpointer.h"

#include <memory>

namespace animation {
class AnimatedUnit;
class DynamicLinkModifierInstance;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::DynamicLinkModifierInstance, "DynamicLinkModifierInstance", animation::ModifierInstance);
}

namespace animation {

class DynamicLinkModifier : public Modifier {
public:
    using Modifier::Modifier;
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *owner) const override;
};

class DynamicLinkModifierInstance : public ModifierInstance, public vko::ScriptReference<DynamicLinkModifierInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xF15D95F1;
    VKO_SCRIPT_OBJECT(DynamicLinkModifierInstance, push_cached_handle)

    // Unlinked.
    DynamicLinkModifierInstance(const DynamicLinkModifier &definition, const AnimatedUnit *unit);

    bool is_kind_of(uint32_t type_id) const override;
    // Nothing unlinked or for a set without alignment bone; unlinks when
    // the target is gone.
    void apply(std::span<BonePose> pose) override;

    // Replaces any link: a new chain from the bone, within the unit's
    // model; none for an instance of no unit, which moves nothing.
    void link(vko::Object3D *bone, vko::Object3D *target);
    void unlink();

    vko::Object3D *linked_object() const { return _bone; }
    vko::Object3D *target() const { return _target.get(); }
    const BoneChain *chain() const { return _chain.get(); }

private:
    const AnimatedUnit *_unit;
    vko::Object3D *_bone = nullptr;
    vko::WeakPointer<vko::Object3D> _target;
    std::unique_ptr<BoneChain> _chain; // none while unlinked
};

} // namespace animation
