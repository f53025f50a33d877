#pragma once

// The capsule mover's own fields, shared by its frame update and its motion
// resolution; nothing outside those two reads them.

#include "physics/defaultphysxmover.h"
#include "veskox/math/matrix4.h"
#include "veskox/script/weakpointer.h"

#include <limits>
#include <set>
#include <string>

namespace vko {

// What the two quality levels do differently.
struct MoverTuning {
    float small_move = 3.0f;       // cm; shorter motions wait for the next frame
    bool high_quality_steps = false; // body pushing after the move
    bool dual_vertical_sweep = false;
    uint32_t vertical_pass_period = 5; // updates, while standing
    uint32_t penetration_period = 2;   // updates
    int pass_iterations = 3;
};

MoverTuning mover_tuning(bool high_quality);

struct DefaultPhysXMover::State {
    using Body = ps3_name_collision::Body;
    static constexpr float NO_POSITION = std::numeric_limits<float>::max();

    std::set<Body *> ignored; // sweeps of this move pass through them
    Vector3 wanted_velocity;
    Vector3 surface_velocity;
    Vector3 surface_angular_velocity;
    Vector3 pending_offset;
    bool ground = true;
    bool ground_from_penetration = false;
    bool previous_ground = false;
    Vector3 standing_normal{0.0f, 0.0f, 1.0f};
    WeakPointer<Body> standing_body;
    bool have_body_pose = false;
    Matrix4 body_pose;
    float damp_standing;
    float damping;
    float restitution; // the factor on the reflected normal velocity
    float floor_cos;
    float hard_floor_cos;
    float floor_timer = 0.0f;
    float floor_timer_limit;
    float last_step = 0.0f;
    float push_force;
    float uphill_cost;
    std::set<Body *> pushed; // overlapped at the last push step
    std::set<Body *> this_step;
    bool stiff = false;
    bool penetration_check_disabled = false;
    MoverTuning tuning;
    uint32_t step_counter;
    Vector3 last_free{NO_POSITION, NO_POSITION, NO_POSITION};
    std::set<std::string> reported_checks; // each failed check is logged once

    bool have_last_free() const { return last_free.x != NO_POSITION; }
};

// A body the mover treats as never moving: fixed, or editable (fixed
// outside the editor).
bool static_like(const ps3_name_collision::Body &body);
// The body's own walk cosine, else the mover's.
float walk_cos(const ps3_name_collision::Body &body, float floor_cos);
bool callback_body(const ps3_name_collision::Body &body);
bool has_flag(const ps3_name_collision::Body &body, uint32_t flag);
// The body whose actor carries the shape, or null.
ps3_name_collision::Body *body_of(const px::Shape &shape);

} // namespace vko
