#pragma once

// A named body description of the physics settings: collision filtering,
// ray response, material, damping and friction, the effects and script
// reactions to collisions and water, limits, sleeping and the behaviour
// flags. Bodies take a copy of their template when they are made.

#include "physics/slotmask.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"

#include <cstdint>

namespace vko {

class Node;

class BodyTemplate {
public:
    // The flag bits; a new template has 0x1322 set.
    static constexpr uint32_t COLLIDES_WITH_MOVER = 0x1;
    static constexpr uint32_t PUSHED_BY_MOVER = 0x2;
    static constexpr uint32_t MINOR_BODY = 0x4;
    static constexpr uint32_t NO_COLLISION = 0x8;
    static constexpr uint32_t IGNORE_STATIC = 0x10;
    static constexpr uint32_t COLLISION_FORCE_FROM_MOVER = 0x20;
    static constexpr uint32_t GIVE_STANDING_VELOCITY = 0x40;
    static constexpr uint32_t GET_STANDING_WEIGHT = 0x80;
    static constexpr uint32_t SYNCHRONIZED = 0x100;
    static constexpr uint32_t COLLIDES_WITH_WHEELS = 0x200;
    static constexpr uint32_t NOVODEX_DISABLED = 0x400;
    static constexpr uint32_t NOVODEX_EXCLUSIVE = 0x800;
    static constexpr uint32_t ACTIVATE_ON_SPAWN = 0x1000;
    static constexpr uint32_t FINDABLE = 0x2000;
    static constexpr uint32_t EDITOR_ONLY = 0x4000;
    static constexpr uint32_t HARDWARE = 0x8000;
    static constexpr uint32_t POOLED = 0x10000;
    static constexpr uint32_t TWO_SIDED = 0x20000;
    static constexpr uint32_t COLLIDES_WITH_CLOTH = 0x40000;
    static constexpr uint32_t CALLBACK_MOVER = 0x80000;
    // Shared by the words "ignore_unit_physics" and "doesnt_freeze".
    static constexpr uint32_t IGNORE_UNIT_PHYSICS = 0x100000;
    static constexpr uint32_t DOESNT_FREEZE = 0x100000;
    static constexpr uint32_t CAMERA_THICK = 0x200000;
    static constexpr uint32_t DEFAULT_FLAGS =
        PUSHED_BY_MOVER | COLLISION_FORCE_FROM_MOVER | SYNCHRONIZED | COLLIDES_WITH_WHEELS | ACTIVATE_ON_SPAWN;

    enum RayResponse : int32_t { RAY_BLOCK = 0, RAY_PASS = 1, RAY_IGNORE = 2 };
    enum Motion : int32_t { MOTION_FIXED = 0, MOTION_EDITABLE = 1, MOTION_KEYFRAMED = 2, MOTION_DYNAMIC = 3 };

    // Damping, friction and restitution start as the settings' defaults;
    // the settings must exist.
    BodyTemplate();

    // One element's attributes over the fields; missing ones leave them. A
    // number that is not finite raises a DataError with the template half
    // read: its reader drops it.
    void read(const Node &node);
    void copy_from(const BodyTemplate &other) { *this = other; }

    idstring name;
    int32_t collision_group = -1;
    uint32_t collides_with = 0xFFFFFFFFu;
    bool collides_with_given = false;
    idstring collision_class;
    bool start_active = true;
    int32_t ray_response = RAY_BLOCK;
    uint32_t ray_types = 3;  // "body" and "phantom"
    int32_t material = 0;    // "none"
    float water_density = 0.0f;
    float ang_damping;
    float lin_damping;
    float friction;
    float anisotropic_friction;
    Vector3 friction_direction{0.0f, 1.0f, 0.0f};
    float restitution;
    float wind_coefficient = 1.0f;

    int32_t collision_effect_index = -1;  // resolved by the body
    idstring collision_effect;
    float collision_effect_filter = 0.0f;
    idstring collision_script_tag;
    float collision_script_filter = 0.0f;
    float collision_script_quiet_time = 0.0f;
    float collision_effect_quiet_time = 0.0f;
    SlotMask collision_script_slot_mask = SlotMask::all();
    SlotMask collision_effect_slot_mask = SlotMask::all();

    int32_t enter_water_effect_index = -1;
    idstring enter_water_effect;
    float enter_water_effect_filter = 0.0f;
    idstring enter_water_script_tag;
    float enter_water_script_filter = 0.0f;

    int32_t exit_water_effect_index = -1;
    idstring exit_water_effect;
    float exit_water_effect_filter = 0.0f;
    idstring exit_water_script_tag;
    float exit_water_script_filter = 0.0f;

    idstring activate_tag;
    idstring deactivate_tag;
    idstring on_collision;
    float filter_velocity = 0.0f;
    idstring audio_dampening_type;
    uint32_t flags = DEFAULT_FLAGS;
    idstring tag;
    float max_velocity = -1.0f;          // none
    float max_angular_velocity = -1.0f;  // radians per second; none
    bool sweep = false;
    float sweep_velocity = 300.0f;
    bool max_walk_angle_given = false;
    float max_walk_cos = 0.5f;  // 60 degrees
    float kick_velocity = 0.0f;
    int32_t solver_iteration_count = 4;
    float sleep_linear_velocity = -1.0f;  // the SDK's default
    float sleep_angular_velocity = -1.0f;
    float sleep_energy = -1.0f;
    bool sleep_energy_given = false;
    int32_t motion = MOTION_DYNAMIC;
    idstring mover;
};

// The element readers of the physics settings. Each answers whether the
// attribute was there.

// A boolean attribute sets the bit when "true" and clears it otherwise.
bool read_flag(const Node &node, idstring attribute, uint32_t &flags, uint32_t bit);
// The attribute's boolean; false when it is missing.
bool read_optional_bool(const Node &node, idstring attribute);
// names ends with the empty name, which no word matches, not even an empty
// one; an unknown word is logged and out kept.
bool read_enum_attribute(const Node &node, idstring attribute, const idstring *names, const int32_t *values,
                         int32_t &out);

} // namespace vko
