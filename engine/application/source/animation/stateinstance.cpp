/*
 * Copies the run-time records of states, owns their kind-specific part and reads or writes their
 * parameters. The copy constructor and the assignment share one field list, so a new field must be
 * added there to survive a copy.
 */
#include "animation/stateinstance.h"

#include "animation/statemachineinstance.h"

namespace animation {

StateInstance::~StateInstance() { delete _custom; }

// _custom keeps its null initializer, so the copy and its source do not both delete one object.
StateInstance::StateInstance(const StateInstance &other) : machine_instance(other.machine_instance)
{
    copy_fields(other);
}

StateInstance &StateInstance::operator=(const StateInstance &other)
{
    // Without this test a self-assignment would delete the record's own custom part.
    if (this != &other) {
        copy_fields(other);
        set_custom(nullptr);
    }
    return *this;
}

void StateInstance::copy_fields(const StateInstance &other)
{
    machine_instance = other.machine_instance;
    next_state = other.next_state;
    relative_time = other.relative_time;
    real_time = other.real_time;
    previous_trigger_time = other.previous_trigger_time;
    length = other.length;
    speed = other.speed;
    speed_multiplier = other.speed_multiplier;
    speed_fixed = other.speed_fixed;
    pending_target = other.pending_target;
    switch_time = other.switch_time;
    transition_argument = other.transition_argument;
    pending_settled = other.pending_settled;
    switch_ready = other.switch_ready;
    start_next = other.start_next;
    exit = other.exit;
    parameters = other.parameters;
    muted = other.muted;
    start_frame = other.start_frame;
}

void StateInstance::set_custom(std::unique_ptr<CustomStateInstance> custom)
{
    delete _custom;
    _custom = custom.release();
}

AnimationInstance *StateInstance::played(int32_t key, InstanceCache &cache) const
{
    return machine_instance->blender->find_instance(key, cache);
}

void StateInstance::set_parameter(int32_t variable, float value)
{
    // There is no early exit: an index listed twice is changed in both entries, while
    // get_parameter reads the first.
    for (auto &[index, current] : parameters)
        if (index == variable)
            current = value;
}

float StateInstance::get_parameter(int32_t variable) const
{
    for (const auto &[index, value] : parameters)
        if (index == variable)
            return value;
    return 0;
}

} // namespace animation
