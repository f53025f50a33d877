#pragma once

// The run-time record of the state playing in one segment of a state-machine
// instance (its times, speed, pending transition and parameters), and the
// records each state kind keeps of what it plays. The machine instance
// keeps one record per segment for its whole life; entering a state fills
// it anew.

#include "animation/animation.h"
#include "animation/animationblender.h"
#include "animation/trigger.h"

#include <cfloat>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace animation {

class Modifier;
class OffsetAnimationModifierInstance;
class State;
class StateMachineInstance;

// What a state kind plays; owned by the state instance. Each record names
// its kind, so the per-frame update reaches it without a dynamic_cast.
class CustomStateInstance {
public:
    enum class Kind : uint8_t { SINGLE, OFFSET, MIX, TIME_BLEND, SEQUENCE };
    explicit CustomStateInstance(Kind kind) : kind(kind) {}
    virtual ~CustomStateInstance() = default;

    const Kind kind;
};

class SingleStateInstance : public CustomStateInstance {
public:
    static constexpr Kind KIND = Kind::SINGLE;
    SingleStateInstance() : CustomStateInstance(KIND) {}
    AnimationReference animation;
    int32_t blender_key = -1;
    InstanceCache played;
    uint8_t full_blend_fired = 0;
    SingleTriggerAccessor accessor;
};

class OffsetStateInstance : public CustomStateInstance {
public:
    static constexpr Kind KIND = Kind::OFFSET;
    OffsetStateInstance() : CustomStateInstance(KIND) {}
    AnimationReference animation;
    const Modifier *modifier = nullptr;
    // Made on first start; the blender holds it from then on and deletes it
    // when it is removed.
    OffsetAnimationModifierInstance *modifier_instance = nullptr;
};

class MixStateInstance : public CustomStateInstance {
public:
    struct Element {
        AnimationReference animation;
        int32_t blender_key = -1;
        InstanceCache played;
        float speed_factor = 1; // the animation's length over the reference's
        float weight = 0;
    };
    static constexpr Kind KIND = Kind::MIX;
    MixStateInstance() : CustomStateInstance(KIND), accessor({}, -1) {}
    std::vector<Element> elements;
    std::vector<float> next_weights; // reweigh's scratch, kept to spare an allocation a frame
    int32_t strongest_key = -1;
    int32_t strongest = -1;
    int32_t reference = -1;
    float enter_blend = 0;
    uint8_t full_blend_fired = 0;
    std::vector<SingleTriggerAccessor> accessors; // one per element, for the select accessor
    SelectTriggerAccessor accessor;
};

class TimeBlendStateInstance : public CustomStateInstance {
public:
    static constexpr Kind KIND = Kind::TIME_BLEND;
    TimeBlendStateInstance() : CustomStateInstance(KIND) {}
    std::vector<AnimationReference> animations;
    std::vector<int32_t> blender_keys;
    std::vector<InstanceCache> played; // beside blender_keys
};

class SequenceStateInstance : public CustomStateInstance {
public:
    static constexpr Kind KIND = Kind::SEQUENCE;
    SequenceStateInstance() : CustomStateInstance(KIND), accessor({}, 1) {}
    size_t next_item = 0;
    std::map<const AnimationBase *, int32_t> blender_keys;
    std::vector<AnimationReference> animations; // of the items, in item order
    SequenceTriggerAccessor accessor;
};

class StateInstance {
public:
    explicit StateInstance(StateMachineInstance *owner = nullptr) : machine_instance(owner) {}
    ~StateInstance();
    // Copies every field but the custom instance: it has one owner, so a
    // copy starts without one.
    StateInstance(const StateInstance &other);
    StateInstance &operator=(const StateInstance &other);

    // The kind's record, replacing (and deleting) the one there was.
    void set_custom(std::unique_ptr<CustomStateInstance> custom);
    CustomStateInstance *custom() const { return _custom; }
    // The record when it is of that kind, else null.
    template <class Record> Record *custom_as() const
    {
        return _custom && _custom->kind == Record::KIND ? static_cast<Record *>(_custom) : nullptr;
    }

    // The owner's blender instance of that key, through the record's cache.
    AnimationInstance *played(int32_t key, InstanceCache &cache) const;

    // Undeclared indices are ignored, and read as 0.
    void set_parameter(int32_t variable, float value);
    float get_parameter(int32_t variable) const;

    StateMachineInstance *machine_instance;
    State *next_state = nullptr; // the exit state chosen at entry
    float relative_time = 0;
    float real_time = 0;
    float previous_trigger_time = 0;
    float length = FLT_MAX;
    float speed = 1;
    float speed_multiplier = 1;
    uint8_t speed_fixed = 0;
    State *pending_target = nullptr;
    float switch_time = 0;
    float transition_argument = 0; // start offset of the pending state, seconds
    uint8_t pending_settled = 0;   // the pending state is a redirect's answer for itself: no redirect again
    uint8_t switch_ready = 0;
    uint8_t start_next = 0; // play the exit state
    uint8_t exit = 0;       // leave for a lower segment
    std::vector<std::pair<int32_t, float>> parameters;
    uint8_t muted = 0;
    uint32_t start_frame = 0;

private:
    void copy_fields(const StateInstance &other);
    CustomStateInstance *_custom = nullptr;
};

} // namespace animation
