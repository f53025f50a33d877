#pragma once

// The controller kinds that turn a player's stick into camera movement in
// polar coordinates around the reference R, whose row 1 is forward: a spin
// (yaw), a pitch, or both in a frame of their own. The angles they reach
// persist between frames; with get_last_angle a camera made current again
// takes the angle of the view it is handed instead of its own old one.

#include "camera/controller.h"

#include <limits>

namespace target_camera {

// An angle not set yet.
constexpr float UNSET_ANGLE = std::numeric_limits<float>::max();
// Rotation limits hold only while they span less than a whole turn.
constexpr float FULL_TURN = 6.2831855f;

// A spin brought within half a turn of the middle of [min, max] relative
// to the forward spin, then clamped to the limits: one remainder step, so
// no spin makes it loop.
float wrap_and_clamp_spin(float spin, float min, float max, float forward);

// Input x turns the spin, clockwise seen from above for positive input.
class StickRotationController : public ControllerOf<StickRotationController> {
public:
    StickRotationController() : ControllerOf(POLAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void feed_input(float x, float y, int32_t flag) override;
    void activate() override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;
    // "angle" is nil while the angle is unset.
    vko::Variant get_parameter(vko::idstring key) const override;
    bool uses_last_angle() const override { return get_last_angle; }

    float speed = 180.0f; // degrees per second at full input
    float input = 0.0f;
    float angle = UNSET_ANGLE;
    bool absolute = false;
    float min_angle = -10000.0f; // free: far more than a turn apart
    float max_angle = 10000.0f;
    // The start angle counts from the reference's forward spin, added at
    // the first update.
    bool start_pending = false;
    bool get_last_angle = false;
};

// Input y lowers the pitch for positive input, within the tilt limits.
class StickTiltController : public ControllerOf<StickTiltController> {
public:
    StickTiltController() : ControllerOf(POLAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void feed_input(float x, float y, int32_t flag) override;
    void activate() override;
    void set_parameter(vko::idstring key, lua_State *L, int index) override;
    // "angle" is nil while the angle is unset.
    vko::Variant get_parameter(vko::idstring key) const override;
    bool uses_last_angle() const override { return get_last_angle; }

    float speed = 180.0f;
    float input = 0.0f;
    float angle = UNSET_ANGLE;
    float min_tilt = -70.0f; // degrees
    float max_tilt = 70.0f;  // degrees
    bool absolute = false;
    bool get_last_angle = false;
};

// Both, in the reference frame (a rotation) placed at R.
class StickRotationTiltController : public ControllerOf<StickRotationTiltController> {
public:
    StickRotationTiltController() : ControllerOf(POLAR) {}
    void load(const vko::XMLNode &node) override;
    vko::Vector3 update_position(const vko::Vector3 &running, float dt) override;
    void feed_input(float x, float y, int32_t flag) override;
    void activate() override;
    // A "rotation_angle" that is not finite is refused (ArgumentError).
    void set_parameter(vko::idstring key, lua_State *L, int index) override;
    vko::Variant get_parameter(vko::idstring key) const override;
    bool uses_last_angle() const override { return get_last_angle; }

    float rotation_speed = 180.0f;
    float tilt_speed = 180.0f;
    float input_x = 0.0f;
    float input_y = 0.0f;
    float rotation_angle = UNSET_ANGLE;
    float tilt_angle = UNSET_ANGLE;
    bool absolute = false;
    float min_rotation = -10000.0f; // free: far more than a turn apart
    float max_rotation = 10000.0f;
    float min_tilt = -70.0f * DEGREES_TO_RADIANS;
    float max_tilt = 70.0f * DEGREES_TO_RADIANS;
    bool rotation_pending = false;
    bool get_last_angle = false;
    vko::Matrix4 reference_frame = vko::Matrix4::identity();
};

} // namespace target_camera
