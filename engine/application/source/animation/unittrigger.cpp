#include "animation/unittrigger.h"

#include "animation/statemachineinstance.h"

namespace animation {

void UnitTrigger::bind(vko::CanHaveWeakPointer &unit_object, AnimatedUnit &unit, StateMachineInstance &instance)
{
    _unit_object.assign(&unit_object);
    _unit = &unit;
    _instance = &instance;
}

void UnitTrigger::fire(const TriggerAction &action)
{
    if (_instance != nullptr && unit() != nullptr)
        _instance->collected_actions.push_back(action);
}

void UnitTrigger::execute(const TriggerAction &)
{
    // What an action does for the unit comes with the trigger executor.
}

AnimatedUnit *UnitTrigger::unit() const
{
    return _unit_object.get() != nullptr ? _unit : nullptr;
}

} // namespace animation
