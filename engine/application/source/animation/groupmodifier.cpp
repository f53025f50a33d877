/*
 * Bundles several modifiers so that they are created, faded and applied as one. Loading looks the
 * members up by name and keeps their number of instances within a limit; each group instance then
 * creates and owns an instance of each member. Calls to a group instance are passed on to its
 * members in document order, and the group counts as finished when they all are.
 */
#include "animation/groupmodifier.h"

#include "animation/animationmanager.h"
#include "veskox/config/node.h"
#include "veskox/utility/debugstream.h"

#include <ostream>

namespace animation {

void GroupModifier::load(const vko::Node &node)
{
    Modifier::load(node);
    const vko::idstring member("modifier");
    const vko::idstring name("name");
    AnimationManager &manager = *AnimationManager::instance();
    for (const vko::Node &child : node.children()) {
        if (child.name() != member)
            continue;
        // The lookup is within the group's own animatable set, and a name that is not found there
        // is skipped without failing the load.
        const Modifier *found = manager.modifier(&animatable_set(), child.parameter_idstring(name));
        if (found == nullptr)
            continue;
        const auto *group = dynamic_cast<const GroupModifier *>(found);
        // A nested group counts for all the instances it would make, not for one.
        const size_t count = group ? group->instance_count() : 1;
        // Subtracting from the limit cannot overflow, as adding the count could, and relies on
        // _instance_count staying at or below the limit, which this check ensures. With 3 places
        // left, a nested group of 4 is left out, but a single modifier after it still gets in.
        if (count > MAX_INSTANCES - _instance_count) {
            vko::ERR << "[Modifier] Group " << this->name().s() << " would make more than " << MAX_INSTANCES
                     << " instances: member " << found->name().s() << " left out" << std::endl;
            continue;
        }
        _instance_count += count;
        _members.push_back(found);
    }
}

std::unique_ptr<ModifierInstance> GroupModifier::create_instance(StateMachineInstance *owner) const
{
    return std::make_unique<GroupModifierInstance>(*this, owner);
}

GroupModifierInstance::GroupModifierInstance(const GroupModifier &definition, StateMachineInstance *owner)
    : ModifierInstance(definition)
{
    // A member whose create_instance returns null is dropped, so an instance can hold fewer
    // members than its definition lists.
    for (const Modifier *member : definition.members())
        if (std::unique_ptr<ModifierInstance> instance = member->create_instance(owner))
            _members.push_back(std::move(instance));
}

bool GroupModifierInstance::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || ModifierInstance::is_kind_of(type_id);
}

void GroupModifierInstance::enable(float blend_time)
{
    ModifierInstance::enable(blend_time);
    for (const auto &member : _members)
        member->enable(blend_time);
}

void GroupModifierInstance::disable(float blend_time)
{
    ModifierInstance::disable(blend_time);
    for (const auto &member : _members)
        member->disable(blend_time);
}

// Asks the members only, as the group's own weight does not fade. A group without members is
// finished from the start.
bool GroupModifierInstance::is_finished() const
{
    for (const auto &member : _members)
        if (!member->is_finished())
            return false;
    return true;
}

// The members fade; the group's own weight stays where enable left it.
void GroupModifierInstance::blend(float dt)
{
    for (const auto &member : _members)
        member->blend(dt);
}

void GroupModifierInstance::prepare(std::span<BonePose> pose)
{
    for (const auto &member : _members)
        member->prepare(pose);
}

// All members work on the same pose one after another, so each sees the changes of those before it
// and their order can alter the result.
void GroupModifierInstance::apply(std::span<BonePose> pose)
{
    for (const auto &member : _members)
        member->apply(pose);
}

// Searches the direct members and returns the first of that name. A modifier inside a nested group
// is reached by calling get on that group. The group keeps ownership of what it returns.
ModifierInstance *GroupModifierInstance::get(vko::idstring name) const
{
    for (const auto &member : _members)
        if (member->definition().name() == name)
            return member.get();
    return nullptr;
}

} // namespace animation

namespace vko {

void ScriptBinding<animation::GroupModifierInstance>::methods(ScriptMethods<animation::GroupModifierInstance> &m)
{
    // get(name) -> the member as its own class, or nil
    m.method<&animation::GroupModifierInstance::get>("get");
}

} // namespace vko
