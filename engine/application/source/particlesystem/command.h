#pragma once

// An operation on running effects. It is queued on the main thread into
// the front list of the system that owns its effect (every system for the
// freeze and all-effects kinds) and run, in order, at the start of that
// system's next pass, on the thread that simulates it. The kind numbers
// are the ones effect tools and logs show.

#include "particlesystem/effectid.h"

#include <cstdint>

namespace effects_tng {

struct EffectMold;

enum CommandKind : int32_t {
    COMMAND_SPAWN = 0,
    COMMAND_MOVE = 1,
    COMMAND_ROTATE = 2,
    COMMAND_MOVE_ROTATE = 3,
    COMMAND_KILL = 4,
    COMMAND_FADE_KILL = 5,
    COMMAND_SET_FROZEN = 6,
    COMMAND_SET_HIDDEN = 7,
    COMMAND_PUSH_FREEZE_SCOPE = 8,
    COMMAND_POP_FREEZE_SCOPE = 9,
    COMMAND_SET_ALL_FROZEN = 10,
    COMMAND_SET_ALL_HIDDEN = 11,
    COMMAND_SET_SIMULATOR_VAR = 12,
    COMMAND_SET_SIMULATOR_VAR_ALL = 13,
    COMMAND_REGISTER_LISTENER = 14,
    COMMAND_SET_REMAINING_LIFETIME = 15,
};

struct Command {
    int32_t kind = COMMAND_SPAWN;
    EffectId effect_id = NO_EFFECT;
    const EffectMold *mold = nullptr; // the definition a spawn starts
};

} // namespace effects_tng
