#pragma once

// The trigger sink of a unit's state-machine instance. Firing never acts at
// once: a fired action is copied into the instance's collected list while
// the unit lives, and the unit runs the list after its animation frame, so
// no script runs inside a play or an update.

#include "animation/trigger.h"
#include "veskox/script/weakpointer.h"

namespace animation {

class AnimatedUnit;
class StateMachineInstance;

class UnitTrigger : public Trigger {
public:
    UnitTrigger() = default;
    UnitTrigger(const UnitTrigger &) = delete;
    UnitTrigger &operator=(const UnitTrigger &) = delete;

    // Binds the sink to the unit (held weakly, through its script object)
    // and to the instance whose list it fills.
    void bind(vko::CanHaveWeakPointer &unit_object, AnimatedUnit &unit, StateMachineInstance &instance);

    // Appends a copy of the action to the instance's list; nothing once the
    // unit is gone or before the sink is bound.
    void fire(const TriggerAction &action) override;
    // Does what the action says for the unit; nothing once it is gone.
    void execute(const TriggerAction &action);

    // The unit while it lives, else none.
    AnimatedUnit *unit() const;
    vko::CanHaveWeakPointer *unit_object() const { return _unit_object.get(); }
    StateMachineInstance *instance() const { return _instance; }

private:
    vko::WeakPointer<vko::CanHaveWeakPointer> _unit_object;
    AnimatedUnit *_unit = nullptr;
    StateMachineInstance *_instance = nullptr;
};

} // namespace animation
