#pragma once

// The definitions of physics effects as the effect files give them:
// actions (what is done to one body or unit), shapes (where, in
// physiceffectshapes.h) and effects (named lists of applied actions, each
// saying to whom an action goes and when). Read once, when the World is
// built; read-only afterwards but for the effects' default parameters.
// Numbers are expressions compiled by the manager's evaluator, evaluated
// where the run-time side needs them.

#include "physics/slotmask.h"
#include "world/physiceffecttarget.h"

#include "platform/physx/forcefield.h"
#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptref.h"
#include "veskox/xml/expression.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class XMLNode;

namespace PhysicsEffects {

class ActionInstance;
class AppliedActionInstance;
class EffectManager;
class Shape;

class Base {
public:
    virtual ~Base() = default;
    // False drops the definition: it is never registered.
    virtual bool read(const XMLNode &node, EffectManager &manager);

    idstring name;
};

class Action : public Base {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    // What an applied action plays; none for the kinds that do not play here.
    virtual std::unique_ptr<ActionInstance> make_instance() const;

    ExpressionProgram share;
};

class ForceAction final : public Action {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<ActionInstance> make_instance() const override;

    ExpressionProgram force;
    ExpressionProgram at;
    bool has_at = false;
};

class PushAction final : public Action {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<ActionInstance> make_instance() const override;

    ExpressionProgram velocity;
    ExpressionProgram mass;
    ExpressionProgram delay;
    ExpressionProgram at;
    bool has_at = false;
    // The "delay" text is not exactly "0": a push written "0.0" is no one-shot push.
    bool has_delay = false;
};

class AccelerationAction final : public Action {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<ActionInstance> make_instance() const override;

    ExpressionProgram acceleration;
    ExpressionProgram at;
    bool has_at = false;
};

class RotAccelerationAction final : public Action {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<ActionInstance> make_instance() const override;

    ExpressionProgram acceleration;
};

class WaterAction final : public Action {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<ActionInstance> make_instance() const override;

    ExpressionProgram level, density, gravity, velocity, velocity_damp, rotation_damp, normal;
    SlotMask no_drift_slots;
    idstring surface;
};

class DampAction final : public Action {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<ActionInstance> make_instance() const override;

    ExpressionProgram time, velocity, position, angular_velocity, up, forward, line, plane, max_acceleration, at;
    bool has_velocity = false, has_position = false, has_angular_velocity = false, has_up = false,
         has_forward = false, has_line = false, has_plane = false, has_at = false;
};

// Names no action of its own (it stays empty) and says when an action runs.
class AppliedAction : public Base {
public:
    // Succeeds only when the action was found.
    bool read(const XMLNode &node, EffectManager &manager) override;
    // Started on the target with a copy of the effect's callback.
    virtual std::unique_ptr<AppliedActionInstance> make_instance(const EffectTarget &target,
                                                                 const ScriptRef &callback);

    Action *action = nullptr; // the manager's
    ExpressionProgram at;       // seconds after the effect started
    ExpressionProgram duration; // seconds; 0 or less: until the action ends
};

class UnitAction final : public AppliedAction {
public:
    std::unique_ptr<AppliedActionInstance> make_instance(const EffectTarget &target, const ScriptRef &callback) override;
};

class BodyAction final : public AppliedAction {
public:
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<AppliedActionInstance> make_instance(const EffectTarget &target, const ScriptRef &callback) override;

    idstring body; // empty: every body of the target unit
};

class WorldAction final : public AppliedAction {
public:
    // Succeeds only when both the action and the shape were found.
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<AppliedActionInstance> make_instance(const EffectTarget &target, const ScriptRef &callback) override;

    Shape *shape = nullptr; // the manager's
    idstring source;        // the target unit's object the shape stands at; empty: the target
    float culling_distance = 2000.0f;
    bool freeze_on_cull = true;
    int32_t refresh_period = 0;
};

class ForceFieldAction final : public AppliedAction {
public:
    enum Type : int32_t { EXPLOSION = 0, CAPSULE = 1 };

    ForceFieldAction();
    // Reads none of the applied action's attributes; always succeeds.
    bool read(const XMLNode &node, EffectManager &manager) override;
    std::unique_ptr<AppliedActionInstance> make_instance(const EffectTarget &target, const ScriptRef &callback) override;

    Type type = EXPLOSION;
    // The type as written, for the line about one the format does not know.
    idstring type_name;
    px::ForceFieldDesc desc;
    // Its own "duration", a plain number: the applied action's expression stays zero.
    float field_duration = 1.0f;
    // Stored as read times 0.01: metres for the velocity and the radii.
    float target_velocity = 1.0f, noise = 0.0f, force = 100.0f, start_radius = 1.0f, end_radius = 1.0f;
    ExpressionProgram length; // cm; read only for "capsule"
};

class Effect final : public Base {
public:
    // Always succeeds, with the applied actions that read.
    bool read(const XMLNode &node, EffectManager &manager) override;
    // Grows the defaults with kind 0 entries to reach the index first.
    void set_parameter(size_t index, const EffectParameter &value);

    ExpressionProgram duration;
    std::vector<std::unique_ptr<AppliedAction>> applied_actions;
    std::vector<EffectParameter> default_parameters;
};

// The same growth for an instance's parameters.
void set_parameter_in(std::vector<EffectParameter> &parameters, size_t index, const EffectParameter &value);

} // namespace PhysicsEffects
} // namespace vko
