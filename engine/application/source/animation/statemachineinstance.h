#pragma once

// The running copy of one state machine for one unit: which state plays in
// each segment with its run-time record, the per-segment mute counts, the
// modifiers the playing states ask for, the blender and animation set the
// states play from and the receiver of every trigger they fire. The machine
// definition is shared; everything that changes while a unit plays is here.

#include "animation/stateinstance.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace animation {

class AnimatableSet;
class AnimatedUnit;
class AnimationBlender;
class AnimationSet;
class Modifier;
class ModifierInstance;
class State;
class StateMachine;
class Trigger;

class StateMachineInstance {
public:
    // What the instance keeps of one modifier name the states have used.
    struct ModifierUse {
        enum Mode : int32_t { FORBID = 0, ALLOW = 1, FORCE = 2 };
        const Modifier *definition = nullptr;
        std::unique_ptr<ModifierInstance> instance;
        uint8_t applied = 0;
        int32_t use_count = 0;
        int32_t mode = ALLOW;
        uint8_t one_shot_given = 0;
        float one_shot_blend = 0;
        vko::idstring name;
    };

    // One empty segment, record and mute count per segment of the machine.
    StateMachineInstance(StateMachine &machine, AnimationSet &set, AnimationBlender &blender, Trigger &sink);
    ~StateMachineInstance();
    StateMachineInstance(const StateMachineInstance &) = delete;
    StateMachineInstance &operator=(const StateMachineInstance &) = delete;

    // The record of that name, made on first use (without a definition when
    // the animatable set has no such modifier).
    ModifierUse &modifier_use(vko::idstring name);
    bool modifier_active(const ModifierUse &use) const;

    // A count going from 0 to 1 mutes the state playing there; back to 0
    // unmutes it.
    void mute_segment(int32_t segment);
    void unmute_segment(int32_t segment);

    StateMachine *machine;
    AnimationSet *animation_set;
    const AnimatableSet *animatable_set;
    AnimationBlender *blender;
    Trigger *trigger_sink;
    AnimatedUnit *unit = nullptr; // whose objects snapshots capture and modifiers move
    std::vector<State *> current_states;
    std::vector<StateInstance> state_instances; // sized once: never moved afterwards
    std::vector<int32_t> mute_counts;
    std::vector<std::unique_ptr<ModifierUse>> modifier_uses; // in order of first use
    uint8_t disable_exit_keys = 0;
};

} // namespace animation
