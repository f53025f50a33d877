#pragma once

// An operation on running effects. It is queued on the main thread into
// the front list of the system that owns its effect (every system for the
// freeze and all-effects kinds) and run, in order, at the start of that
// system's next pass, on the thread that simulates it. The kind numbers
// are the ones effect tools and logs show.

#include "particlesystem/effectid.h"
#include "particlesystem/operators.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"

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

// Whether a kind reaches every system rather than the owner of its id.
constexpr bool reaches_every_system(int32_t kind)
{
    return kind >= COMMAND_PUSH_FREEZE_SCOPE && kind <= COMMAND_SET_ALL_HIDDEN;
}

// The type codes of a simulator variable's value.
enum CommandValueType : int32_t {
    VALUE_INT = 0,
    VALUE_FLOAT = 1,
    VALUE_VECTOR2 = 2,
    VALUE_VECTOR3 = 3,
};

// Every constructor sets every field: what its kind does not use stays 0,
// the empty name, NO_EFFECT for the id and -1 for the script function.
struct Command {
    int32_t kind = COMMAND_SPAWN;
    EffectId effect_id = NO_EFFECT;
    const EffectMold *definition = nullptr; // the definition a spawn starts
    EffectTransform spawn_block;            // spawn: position, rotation rows, velocity
    alignas(16) Vec4 position{0, 0, 0, 0};  // move, move_rotate
    vko::Matrix4 rotation;                  // rotate, move_rotate
    vko::idstring atom_name;
    vko::idstring simulator_name;
    vko::idstring variable_name;
    int32_t value_type = VALUE_INT;
    int32_t int_value = 0;
    float float_value = 0.0f;
    alignas(16) Vec4 vector3_value{0, 0, 0, 0};
    float vector2_value[2] = {0.0f, 0.0f};
    vko::idstring event_name;
    int32_t script_function = -1; // register_listener: a registry reference
    float quality = 0.0f;         // spawn
    uint8_t flag = 0;             // set_frozen, set_hidden, set_all_frozen, set_all_hidden
    float lifetime = 0.0f;        // set_remaining_lifetime: seconds left
    void *extra = nullptr;        // the spawn's last argument; null in what the systems build

    Command() = default;
    // Kill, fade kill, push and pop of freeze scopes; any number, as a
    // record read back may hold.
    explicit Command(int32_t of_kind, EffectId id = NO_EFFECT) : kind(of_kind), effect_id(id) {}
    Command(EffectId id, const EffectMold *mold, const EffectTransform &block, float spawn_quality,
            void *spawn_extra = nullptr)
        : kind(COMMAND_SPAWN), effect_id(id), definition(mold), spawn_block(block), quality(spawn_quality),
          extra(spawn_extra)
    {
    }
    // Move (the rotation unused), rotate (the position unused), move_rotate.
    Command(CommandKind of_kind, EffectId id, const Vec4 &place, const vko::Matrix4 &turn)
        : kind(of_kind), effect_id(id), position(place), rotation(turn)
    {
    }
    // Set frozen and set hidden of one effect; of all, with NO_EFFECT.
    Command(CommandKind of_kind, EffectId id, bool on) : kind(of_kind), effect_id(id), flag(on ? 1 : 0) {}
    Command(EffectId id, float seconds_left)
        : kind(COMMAND_SET_REMAINING_LIFETIME), effect_id(id), lifetime(seconds_left)
    {
    }
    Command(EffectId id, vko::idstring atom, vko::idstring event, int32_t function)
        : kind(COMMAND_REGISTER_LISTENER), effect_id(id), atom_name(atom), event_name(event),
          script_function(function)
    {
    }
    // Set simulator var (of the atom named) and set simulator var all (the
    // atom's name unused); the value in the field of its type.
    Command(CommandKind of_kind, EffectId id, vko::idstring atom, vko::idstring simulator, vko::idstring variable,
            int32_t type)
        : kind(of_kind), effect_id(id), atom_name(atom), simulator_name(simulator), variable_name(variable),
          value_type(type)
    {
    }
};

} // namespace effects_tng
