#pragma once

// The water tracker: water actions record one sample per body or mover unit
// and frame (the highest surface wins); at the end of the effect frame the
// tracker turns each body's sample into buoyancy, an implicitly solved drag
// and rotation damping, tells each unit its level, keeps the in-water state
// of both and calls the water effect's callback with "enter" or "exit".
// An object no water reached in a frame leaves the water then, and its
// sample goes. Main thread only; forces go through the physics queue.

#include "veskox/math/vector3.h"
#include "veskox/script/scriptref.h"

#include <cstddef>
#include <memory>

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Unit;

namespace PhysicsEffects {

class EffectManager;
class WaterAction;

class WaterTracker {
public:
    using Body = ps3_name_collision::Body;

    // What the frame's water said of one object, cm and m/s.
    struct Sample {
        float level = 0.0f;
        Vector3 flow;
        Vector3 normal;
        bool touched = false;
        const WaterAction *water = nullptr;
        ScriptRef callback;
    };

    WaterTracker();
    ~WaterTracker();

    void record_body_sample(Body &body, float level, const Vector3 &flow, const Vector3 &normal,
                            const WaterAction &water, ScriptRef callback);
    void record_unit_sample(Unit &unit, float level, const Vector3 &flow, const Vector3 &normal,
                            const WaterAction &water, ScriptRef callback);
    // Units first, then bodies, each in key order; dt is the frame's physics step.
    void update(EffectManager &manager, float dt);
    // Every object tracked leaves its water, as in a frame that touched
    // none, and is forgotten.
    void leave_all();

    // The object's sample kept for the next frame, or null.
    const Sample *body_sample(const Body &body) const;
    const Sample *unit_sample(const Unit &unit) const;

    struct State;

private:
    std::unique_ptr<State> _d;
};

} // namespace PhysicsEffects
} // namespace vko
