#pragma once

// The triggers of states: what a state does when it is entered or left,
// loops, passes a time, an interval or a trigger event of its animation.
// Lists are definitions read once with the state machine; evaluating one
// hands the actions of the triggers that fire to a receiver, which decides
// when they run.

#include "physics/slotmask.h"
#include "veskox/collections/inplaceblob.h"
#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/xml/expression.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vko {
class Node;
class XMLNode;
}

namespace animation {

// A callback argument of a key: a number when its whole text reads as one.
using TriggerParameter = std::variant<float, std::string>;
TriggerParameter parameter_of(const std::string &text);
// The named numbers of a state machine that number attributes may give.
using TriggerConstants = std::map<vko::idstring, float>;

// A decimal number (the text begins with a digit, ".", "-" or "+"), or the
// name of a constant; an unknown name is logged, leaves `out` as it was and
// answers false.
bool read_constant_number(const std::string &text, const TriggerConstants *constants, float &out);

// The trigger-key reader walks XML trees; definitions arrive as
// configuration nodes.
std::unique_ptr<vko::XMLNode> xml_of(const vko::Node &node);

class TriggerAction {
public:
    // Makes the shared expression context on first use.
    TriggerAction();

    // Reads the attributes of a "key" element.
    void read(const vko::XMLNode &key, const TriggerConstants *constants = nullptr);

    // The context every normal and velocity expression is compiled in, with
    // "x", "y", "z", "ux", "uy", "uz" and "p". Main thread only.
    static vko::Expression &expression_context();
    // Deletes the shared context; the next action made makes a new one.
    static void destroy_expression_context();
    static bool expression_context_exists();

    vko::Vector3 evaluate_normal() const { return expression_context().evaluate_vector3(normal); }
    vko::Vector3 evaluate_velocity() const { return expression_context().evaluate_vector3(velocity); }

    vko::idstring name;
    vko::idstring object;
    vko::idstring callback;
    vko::idstring decal;
    vko::idstring physic_effect;
    vko::idstring sound;
    vko::idstring source;
    vko::idstring parameter;
    vko::idstring class_name;
    float value = 0;
    vko::idstring force_modifier;
    vko::idstring forbid_modifier;
    vko::idstring allow_modifier;
    vko::idstring set_global;
    vko::idstring set_global_soft;
    float rate = 0;
    vko::idstring for_state;
    std::vector<vko::idstring> unblock_groups;
    vko::idstring clear_unblocks_for;
    uint8_t test = 0;
    vko::SlotMask slot_mask;
    vko::idstring set_extension;
    vko::idstring extension_key;
    std::string extension_value;
    std::vector<TriggerParameter> parameters;
    vko::ExpressionProgram normal;
    vko::ExpressionProgram velocity;
};

struct StateTrigger {
    enum Kind : int32_t {
        ENTER = 0,
        EXIT = 1,
        LOOP = 2,
        TIME = 3,
        INTERVAL = 4,
        ENTER_STRONGEST = 5,
        EXIT_STRONGEST = 6,
        FULL_BLEND = 7,
        ANIMATION_EVENT = 8,
    };
    enum Mix : int32_t { ALWAYS = 0, STRONGEST = 1 };

    // Reads a "key" element; an `at` time is multiplied by the time base.
    void read(const vko::XMLNode &key, float time_base, const TriggerConstants *constants = nullptr);

    std::string name;
    int32_t kind = ENTER;
    vko::idstring trigger;
    float time = 0;
    float interval = 0;
    int32_t mix = STRONGEST;
    TriggerAction action;
};

// The receiver of fired actions.
class Trigger {
public:
    virtual void fire(const TriggerAction &action) = 0;
    virtual ~Trigger() = default;
};

// Finds named trigger events in the animations a state plays.
class AnimationTriggerAccessor {
public:
    virtual ~AnimationTriggerAccessor() = default;
    // True, with the event's time, when an event of the name lies in [from, to).
    virtual bool find(vko::idstring name, float from, float to, float &time) const = 0;
};

// The trigger events of one animation blob; none for an animation without them.
class SingleTriggerAccessor : public AnimationTriggerAccessor {
public:
    explicit SingleTriggerAccessor(const vko::InplaceBlob *track = nullptr) : _track(track) {}
    bool find(vko::idstring name, float from, float to, float &time) const override;
    const vko::InplaceBlob *track() const { return _track; }

private:
    friend class SequenceTriggerAccessor;
    const vko::InplaceBlob *_track;
};

// Animations played one after another: event i of animation k lies at
// (time x scale_k + start_k) / speed.
class SequenceTriggerAccessor : public AnimationTriggerAccessor {
public:
    struct Entry {
        const vko::InplaceBlob *track;
        float start;
        float scale;
    };
    SequenceTriggerAccessor(std::vector<Entry> entries, float speed) : _entries(std::move(entries)), _speed(speed) {}
    bool find(vko::idstring name, float from, float to, float &time) const override;

private:
    std::vector<Entry> _entries;
    float _speed;
};

// One animation picked out of several.
class SelectTriggerAccessor : public AnimationTriggerAccessor {
public:
    SelectTriggerAccessor(std::vector<SingleTriggerAccessor> accessors, int32_t selected)
        : _accessors(std::move(accessors)), _selected(selected)
    {
    }
    bool find(vko::idstring name, float from, float to, float &time) const override;

private:
    std::vector<SingleTriggerAccessor> _accessors;
    int32_t _selected;
};

// The triggers of one state (or animation-set entry). The parent, the list
// of the template the state derives from, fires before the own triggers.
class TriggerList {
public:
    static constexpr float FRAME_TIME = 0.033333335f;

    // Reads a "keys" element: its timebase, then each "key" child. Without a
    // timebase the list keeps the time base it has, the file's.
    void read(const vko::XMLNode &keys, const TriggerConstants *constants = nullptr);
    // The words a "timebase" attribute knows: "frames", "seconds", "relative".
    static bool is_timebase(const std::string &word);
    // Takes the template's list as parent, with its time base; once only.
    void set_parent(TriggerList &parent);

    // The timed triggers of the window (from, to); scale turns it into
    // seconds unless the list is unscaled or the trigger follows an event.
    void fire_window(float from, float to, float scale, Trigger &receiver, bool strongest,
                     const AnimationTriggerAccessor *accessor) const;
    void fire_enter(Trigger &receiver, bool strongest) const { fire_kind(StateTrigger::ENTER, receiver, strongest); }
    void fire_exit(Trigger &receiver, bool strongest) const { fire_kind(StateTrigger::EXIT, receiver, strongest); }
    void fire_loop(Trigger &receiver, bool strongest) const { fire_kind(StateTrigger::LOOP, receiver, strongest); }
    void fire_enter_strongest(Trigger &receiver, bool strongest) const
    {
        fire_kind(StateTrigger::ENTER_STRONGEST, receiver, strongest);
    }
    void fire_exit_strongest(Trigger &receiver, bool strongest) const
    {
        fire_kind(StateTrigger::EXIT_STRONGEST, receiver, strongest);
    }
    void fire_full_blend(Trigger &receiver, bool strongest) const
    {
        fire_kind(StateTrigger::FULL_BLEND, receiver, strongest);
    }

    // Gives every unblocking action without a state, here and in the
    // parent, the state's name; false when there is none.
    bool set_default_unblock_state(vko::idstring state);
    // True when an action here or in the parent clears the state's unblocks.
    bool clears_unblocks_for(vko::idstring state) const;

    std::vector<StateTrigger> triggers;
    uint8_t unscaled = 0;
    TriggerList *parent = nullptr;
    // Seconds per unit of an `at` time.
    float time_base = 1;

private:
    void fire_kind(int32_t kind, Trigger &receiver, bool strongest) const;
};

// The list of everything that has no triggers.
extern const TriggerList empty_trigger_set;

} // namespace animation
