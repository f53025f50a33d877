#include "animation/statemachineinstance.h"

#include "animation/animationmanager.h"
#include "animation/animationset.h"
#include "animation/modifier.h"
#include "animation/state.h"
#include "animation/statemachine.h"

namespace animation {

StateMachineInstance::StateMachineInstance(StateMachine &owner, AnimationSet &set, AnimationBlender &animation_blender,
                                           Trigger &sink)
    : machine(&owner), animation_set(&set), animatable_set(set.animatable_set()), blender(&animation_blender),
      trigger_sink(&sink)
{
    const size_t segments = owner.segment_names().size();
    current_states.assign(segments, nullptr);
    state_instances.assign(segments, StateInstance(this));
    mute_counts.assign(segments, 0);
}

StateMachineInstance::~StateMachineInstance() = default;

StateMachineInstance::ModifierUse &StateMachineInstance::modifier_use(vko::idstring name)
{
    for (const std::unique_ptr<ModifierUse> &use : modifier_uses)
        if (use->name == name)
            return *use;
    auto use = std::make_unique<ModifierUse>();
    use->name = name;
    use->definition = AnimationManager::instance()->modifier(animatable_set, name);
    if (use->definition)
        use->instance = use->definition->create_instance(this);
    modifier_uses.push_back(std::move(use));
    return *modifier_uses.back();
}

bool StateMachineInstance::modifier_active(const ModifierUse &use) const
{
    return use.mode == ModifierUse::FORCE || (use.mode == ModifierUse::ALLOW && use.use_count > 0);
}

void StateMachineInstance::mute_segment(int32_t segment)
{
    const size_t s = size_t(segment);
    State *playing = current_states[s];
    if (++mute_counts[s] == 1 && playing && !state_instances[s].muted)
        playing->mute(state_instances[s]);
}

void StateMachineInstance::unmute_segment(int32_t segment)
{
    const size_t s = size_t(segment);
    State *playing = current_states[s];
    if (--mute_counts[s] == 0 && playing && state_instances[s].muted)
        playing->unmute(state_instances[s]);
}

} // namespace animation
