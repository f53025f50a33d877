#pragma once

// What a body asks of the unit that owns it: its name, slot and scene
// model's bodies and constraints, and where its events go. The unit hands
// itself in as this side when it adopts the body, so that physics never
// includes the world or the scene model above it.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct lua_State;

namespace vko {
class Unit;
}

namespace ps3_name_collision {

class Body;

class BodyOwner {
public:
    // The (name, constraint id) pairs of a scene model, in its order.
    using Constraints = std::vector<std::pair<vko::idstring, int32_t>>;

    virtual ~BodyOwner() = default;

    // The unit itself, for the callers above that know units.
    virtual vko::Unit *unit() = 0;
    // The last step of the owner's own clock, which drives its mover.
    virtual float clock_step() const = 0;
    virtual vko::idstring name() const = 0;
    // -1 for none.
    virtual int32_t editor_id() const = 0;
    virtual int32_t slot() const = 0;
    virtual void push(lua_State *L) = 0;

    // Its scene model's bodies and constraints; null without a model.
    virtual const std::vector<std::unique_ptr<Body>> *model_bodies() const = 0;
    virtual const Constraints *model_constraints() const = 0;
    // Something of the model moved: its active set is looked at again.
    virtual void mark_model_changed() = 0;
    // The same, keeping the model moving for at least that many frames.
    virtual void mark_model_dirty(int32_t frames)
    {
        (void)frames;
        mark_model_changed();
    }
    // The model's moving test run again; whether it moves. False without a model.
    virtual bool refresh_model_active() = 0;
    // A body's motion type or enabled state changed: the model's joints
    // follow at its next pass before physics.
    virtual void mark_model_constraints_dirty() = 0;
    // The body's physics actor was made anew: the model's enabled joints
    // that hold it are built again on the new actor.
    virtual void recreate_body_constraints(Body &body) = 0;

    // A body's events, queued for the unit's callback objects.
    struct Collision {
        Body *other_body; // null for a mover
        vko::Vector3 point, normal, impulse, velocity, other_velocity;
    };
    virtual void queue_collision(vko::idstring method, Body &body, BodyOwner &other, const Collision &collision) = 0;
    virtual void queue_water(vko::idstring method, Body &body, vko::idstring water, bool entering,
                             const vko::Vector3 &point, const vko::Vector3 &normal, const vko::Vector3 &velocity) = 0;
    virtual void queue_body_activation(vko::idstring method, Body &body, bool awake) = 0;
    // One of its movers touched the body: its mover-collision callback, queued.
    struct MoverContact {
        vko::Vector3 point, normal, velocity, mover_velocity, body_velocity;
    };
    virtual void queue_mover_contact(Body &body, const MoverContact &contact) = 0;
};

} // namespace ps3_name_collision
