#pragma once

// Fits a standing or walking pose to uneven ground: one ray under each
// foot along the stand direction, the whole body lowered or raised by what
// the lowest foot needs, then every foot put on its own ground point by a
// two-bone leg solve and the leg bones re-aimed. Body and feet follow at
// limited speeds within limits; a foot over nothing drops by a set amount.

#include "animation/bonechain.h"
#include "animation/modifier.h"
#include "physics/slotmask.h"
#include "veskox/math/vector3.h"

#include <memory>
#include <vector>

namespace animation {
class AnimatedUnit;
class StandModifierInstance;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::StandModifierInstance, "StandModifierInstance", animation::ModifierInstance);
}

namespace animation {

struct StandLeg {
    enum Skin : int32_t { NONE = 0, X_TO_NEXT_BONE = 1, MINUS_X_TO_NEXT_BONE = 2 };

    int32_t thigh = -1; // indices in the animatable set
    int32_t knee = -1;
    int32_t foot = -1;
    int32_t skin_property = X_TO_NEXT_BONE;
};

class StandModifier : public Modifier {
public:
    using Modifier::Modifier;

    // The base attributes, then the `leg`, `raycast`, `character` and
    // `feet` children in document order.
    void load(const vko::Node &node) override;
    std::unique_ptr<ModifierInstance> create_instance(StateMachineInstance *owner) const override;

    const std::vector<StandLeg> &legs() const { return _legs; }
    const vko::SlotMask &ray_slots() const { return _ray_slots; }

    float ray_offset = 0.0f;
    float max_fall = 50.0f;
    float max_raise = 20.0f;
    float void_fall = 20.0f;
    float body_speed = 100.0f; // units per second
    float max_drop = 5.0f;
    float max_lift = 50.0f;
    float void_drop = 0.0f;
    float foot_speed = 100.0f;
    vko::Vector3 direction{0, 0, -1};

private:
    void read_leg(const vko::Node &node);

    std::vector<StandLeg> _legs;
    vko::SlotMask _ray_slots; // no slot without a `raycast` element
};

class StandModifierInstance : public ModifierInstance, public vko::ScriptReference<StandModifierInstance> {
public:
    static constexpr uint32_t TYPE_ID = 0xDF7223C5;
    // What measure_leg answers over no ground: the smallest normal float.
    static constexpr float NO_GROUND = 1.1754944e-38f;
    VKO_SCRIPT_OBJECT(StandModifierInstance, push_cached_handle)

    // One chain per leg from its foot object; a foot the model lacks is
    // logged once and its leg left out.
    StandModifierInstance(const StandModifier &definition, const AnimatedUnit *unit);
    ~StandModifierInstance() override;

    bool is_kind_of(uint32_t type_id) const override;
    // With the game timer's step.
    void apply(std::span<BonePose> pose) override;
    // The same with the step handed in.
    void apply(std::span<BonePose> pose, float dt);

    // Not normalised.
    void set_direction(const vko::Vector3 &direction) { _direction = direction; }
    vko::Vector3 direction() const { return _direction; }
    float body_offset() const { return _body_offset; }
    size_t num_legs() const { return _legs.size(); }
    float foot_offset(size_t leg) const { return _legs.at(leg).foot_offset; }
    bool void_leg(size_t leg) const { return _legs.at(leg).void_leg; }

private:
    struct Leg {
        std::unique_ptr<BoneChain> chain;
        int32_t thigh, knee, foot; // chain links
        int32_t skin_property;
        bool void_leg = false;
        float target_offset = 0.0f;
        float foot_offset = 0.0f;
    };

    float measure_leg(Leg &leg) const;
    void shift_body(float e);
    void place_foot(Leg &leg, float u) const;

    std::vector<Leg> _legs;
    const StandModifier *_definition;
    const AnimatedUnit *_unit;
    float _body_offset = 0.0f;
    vko::Vector3 _direction;
};

} // namespace animation
