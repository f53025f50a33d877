#pragma once

// A modifier made of other modifiers of the same animatable set: its
// instance makes one instance of each member and passes the fades and the
// pose passes on to them, so that states switch several modifiers as one.
// Scripts reach a member with `get`.

#include "animation/modifier.h"

#include <vector>

namespace animation {
class GroupModifierInstance;
}

namespace vko {
VKO_SCRIPT_CLASS(animation::GroupModifierInstance, "GroupModifierInstance", animation::ModifierInstance);
}

namespace animation {

class GroupModifier : public Modifier {
public:
    using Modifier::Modifier;

    // Groups of groups multiply: no instance of a group holds more.
    static constexpr size_t MAX_INSTANCES = 65536;

    // The base attributes, then the definitions named by the `modifier`
    // children, looked up in the animation manager; a name it lacks is
    // logged there and left out, and so is a member that would take an
    // instance past MAX_INSTANCES.
    void load(const vko::Node &node) override;
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *owner) const override;

    const std::vector<const Modifier *> &members() const { return _members; }
    // The instances one instance of the group makes, itself included.
    size_t instance_count() const { return _instance_count; }

private:
    std::vector<const Modifier *> _members;
    size_t _instance_count = 1;
};

class GroupModifierInstance : public ModifierInstance, public vko::ScriptReference<GroupModifierInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xEA27BE5F;
    VKO_SCRIPT_OBJECT(GroupModifierInstance, push_cached_handle)

    // One instance of each member, in member order, for the same owner.
    GroupModifierInstance(const GroupModifier &definition, StateMachineInstance *owner);

    bool is_kind_of(uint32_t type_id) const override;

    // Its own fade, then each member's with the same time: the default
    // blend time lets each member take its own default.
    void enable(float blend_time) override;
    void disable(float blend_time) override;
    // When every member is; at once without members.
    bool is_finished() const override;
    void blend(float dt) override;
    void prepare(std::span<BonePose> pose) override;
    void apply(std::span<BonePose> pose) override;

    // The first member made from a definition of that name; none otherwise.
    ModifierInstance *get(vko::idstring name) const;
    const std::vector<std::unique_ptr<ModifierInstance>> &members() const { return _members; }

private:
    std::vector<std::unique_ptr<ModifierInstance>> _members;
};

} // namespace animation
