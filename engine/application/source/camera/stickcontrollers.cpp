/*
 * Moves a camera point over a sphere around the reference position from stick input. An update
 * turns the running point into polar form, shifts spin or pitch by input times speed times dt,
 * applies the limits and converts back with the radius kept. feed_input only stores the stick
 * value, which goes on acting in later updates until it is replaced or activate clears it. The
 * angle reached is stored after limiting; with absolute set it replaces the one read off the point
 * at the next update, otherwise the point itself carries the state.
 */
#include "camera/stickcontrollers.h"

#include "veskox/math/nice.h"
#include "veskox/math/polar.h"
#include "veskox/math/quaternion.h"
#include "veskox/script/scriptgquat.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmlnode.h"

#include <cmath>

namespace target_camera {

using vko::idstring;
using vko::Matrix4;
using vko::Vector3;

namespace {

constexpr float PI = 3.1415927f;

// The attribute and parameter names as keys, shared by the three kinds, so load and the script
// accessors cannot drift apart in spelling.
struct Words {
    idstring speed{"speed"};
    idstring start_angle{"start_angle"};
    idstring angle{"angle"};
    idstring absolute{"absolute"};
    idstring min_angle{"min_angle"};
    idstring max_angle{"max_angle"};
    idstring min_tilt{"min_tilt"};
    idstring max_tilt{"max_tilt"};
    idstring get_last_angle{"get_last_angle"};
    idstring rotation_speed{"rotation_speed"};
    idstring tilt_speed{"tilt_speed"};
    idstring rotation_angle{"rotation_angle"};
    idstring tilt_angle{"tilt_angle"};
    idstring min_rotation{"min_rotation"};
    idstring max_rotation{"max_rotation"};
    idstring reference_frame{"reference_frame"};
};
const Words &words()
{
    // Built on the first call rather than at program start, so the keys do not depend on the order
    // in which static objects are initialised.
    static const Words w;
    return w;
}

// An attribute in degrees, kept in radians; true when it was there.
bool read_radians(const vko::XMLNode &node, idstring key, float &radians)
{
    // A missing attribute leaves radians untouched, which is how the member defaults and
    // UNSET_ANGLE survive load.
    float degrees = 0.0f;
    if (!node.read_float(degrees, key))
        return false;
    radians = degrees * DEGREES_TO_RADIANS;
    return true;
}

// The default limits of -10000 and 10000 lie 20000 radians apart and so count as free, while -45
// to 45 degrees spans about 1.57 and is enforced.
bool limited(float min, float max) { return max - min < FULL_TURN; }

vko::Variant degrees_or_nil(float radians)
{
    return radians == UNSET_ANGLE ? vko::Variant() : vko::Variant(radians * RADIANS_TO_DEGREES);
}

} // namespace

float wrap_and_clamp_spin(float spin, float min, float max, float forward)
{
    // With forward 170 degrees and limits of ±45, a spin of -160 gives g = -330; the remainder
    // step makes that 30, which is inside the limits, and the result is 200, the same direction as
    // -160. A spin of 0 gives g = -170, is clamped to -45 and comes out as 125. An infinite spin
    // turns into NaN in the remainder and passes both clamps, since comparisons with NaN are
    // false.
    const float middle = (min + max) * 0.5f;
    float g = spin - forward;
    // Within half a turn of the middle already: nothing to take off.
    if (g < middle - PI || middle + PI < g)
        g = middle + std::remainder(g - middle, FULL_TURN);
    if (g > max)
        g = max;
    else if (g < min)
        g = min;
    return g + forward;
}

// stick_rotation

void StickRotationController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    const Words &w = words();
    node.read_float(speed, w.speed);
    // Only a start angle that was given waits for the forward spin; load has no reference to
    // measure it from.
    if (read_radians(node, w.start_angle, angle))
        start_pending = true;
    node.read_bool(absolute, w.absolute);
    read_radians(node, w.min_angle, min_angle);
    read_radians(node, w.max_angle, max_angle);
    node.read_bool(get_last_angle, w.get_last_angle);
}

Vector3 StickRotationController::update_position(const Vector3 &running, float dt)
{
    const Vector3 r = reference_position();
    vko::Polar p = vko::rect_to_polar_unchecked(running, r);
    const float forward = spin_of(reference().row(1));
    // Done once: from here on angle holds a full spin, and adding forward again would turn the
    // camera at each update. A start of 30 degrees with forward at 120 becomes 150.
    if (start_pending) {
        angle += forward;
        start_pending = false;
    }
    // Without absolute the stored angle does not steer the point, yet it is still kept up to date
    // below, so a script that switches absolute on continues from the last spin.
    if (absolute && angle != UNSET_ANGLE)
        p.spin = angle;
    // Positive input lowers the spin: full stick at 180 degrees per second for half a second takes
    // off 90 degrees.
    p.spin -= speed * DEGREES_TO_RADIANS * input * dt;
    if (limited(min_angle, max_angle))
        p.spin = wrap_and_clamp_spin(p.spin, min_angle, max_angle, forward);
    // Stored after the clamp, so pushing against a limit builds up no excess that the stick would
    // have to undo first.
    angle = p.spin;
    return vko::polar_to_rect_unchecked(p, r);
}

void StickRotationController::feed_input(float x, float, int32_t) { input = x; }

void StickRotationController::activate()
{
    // Stick input from the camera's last active time must not turn it before new input arrives.
    input = 0.0f;
    // Forgetting the angle makes the next update read the spin off the point it is given, even
    // with absolute set. A loaded start angle that has not been used yet is dropped with it.
    if (get_last_angle) {
        angle = UNSET_ANGLE;
        start_pending = false;
    }
}

void StickRotationController::set_parameter(idstring key, lua_State *L, int index)
{
    // Angles come from scripts in degrees and are kept in radians. Keys not listed here, the angle
    // limits among them, are ignored.
    const Words &w = words();
    if (key == w.speed)
        speed = script_number(L, index);
    else if (key == w.start_angle)
        angle = script_number(L, index) * DEGREES_TO_RADIANS;
    else if (key == w.absolute)
        absolute = script_number(L, index) != 0.0f;
}

vko::Variant StickRotationController::get_parameter(idstring key) const
{
    const Words &w = words();
    if (key == w.speed)
        return vko::Variant(speed);
    // Written as "start_angle" but read as "angle", because after an update it is the spin reached
    // and no longer the start.
    if (key == w.angle)
        return degrees_or_nil(angle);
    return {};
}

// stick_tilt

void StickTiltController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    const Words &w = words();
    node.read_float(speed, w.speed);
    // Pitch has no forward direction to count from, so the start angle needs no pending flag.
    read_radians(node, w.start_angle, angle);
    // This kind keeps its tilt limits in degrees and converts them where they are used; the
    // combined kind below keeps them in radians.
    node.read_float(min_tilt, w.min_tilt);
    node.read_float(max_tilt, w.max_tilt);
    node.read_bool(absolute, w.absolute);
    node.read_bool(get_last_angle, w.get_last_angle);
}

Vector3 StickTiltController::update_position(const Vector3 &running, float dt)
{
    const Vector3 r = reference_position();
    vko::Polar p = vko::rect_to_polar_unchecked(running, r);
    float a = absolute && angle != UNSET_ANGLE ? angle : p.pitch;
    a -= input * speed * dt * DEGREES_TO_RADIANS;
    // The limits hold without stick input too: a point handed in at a pitch of 80 degrees is
    // brought to the default 70 on its first update.
    if (a > max_tilt * DEGREES_TO_RADIANS)
        a = max_tilt * DEGREES_TO_RADIANS;
    else if (a < min_tilt * DEGREES_TO_RADIANS)
        a = min_tilt * DEGREES_TO_RADIANS;
    angle = a;
    p.pitch = a;
    // Only the pitch was changed, so spin and distance to the reference stay as they came in.
    return vko::polar_to_rect_unchecked(p, r);
}

void StickTiltController::feed_input(float, float y, int32_t) { input = y; }

void StickTiltController::activate()
{
    input = 0.0f;
    if (get_last_angle)
        angle = UNSET_ANGLE;
}

void StickTiltController::set_parameter(idstring key, lua_State *L, int index)
{
    const Words &w = words();
    if (key == w.speed)
        speed = script_number(L, index);
    else if (key == w.start_angle)
        angle = script_number(L, index) * DEGREES_TO_RADIANS;
    else if (key == w.min_tilt)
        min_tilt = script_number(L, index);
    else if (key == w.max_tilt)
        max_tilt = script_number(L, index);
    else if (key == w.absolute)
        absolute = script_truth(L, index); // unlike the rotation kinds, a truth value
}

vko::Variant StickTiltController::get_parameter(idstring key) const
{
    const Words &w = words();
    if (key == w.speed)
        return vko::Variant(speed);
    if (key == w.angle)
        return degrees_or_nil(angle);
    // Already in degrees, so unlike the angle it is returned without conversion.
    if (key == w.min_tilt)
        return vko::Variant(min_tilt);
    if (key == w.max_tilt)
        return vko::Variant(max_tilt);
    return {};
}

// stick_rotation_tilt

void StickRotationTiltController::load(const vko::XMLNode &node)
{
    Controller::load(node);
    const Words &w = words();
    node.read_float(rotation_speed, w.rotation_speed);
    node.read_float(tilt_speed, w.tilt_speed);
    if (read_radians(node, w.rotation_angle, rotation_angle))
        rotation_pending = true;
    read_radians(node, w.tilt_angle, tilt_angle);
    node.read_bool(absolute, w.absolute);
    read_radians(node, w.min_rotation, min_rotation);
    read_radians(node, w.max_rotation, max_rotation);
    read_radians(node, w.min_tilt, min_tilt);
    read_radians(node, w.max_tilt, max_tilt);
    node.read_bool(get_last_angle, w.get_last_angle);
}

Vector3 StickRotationTiltController::update_position(const Vector3 &running, float dt)
{
    const Vector3 r = reference_position();
    const Matrix4 &f = reference_frame;
    // Into the frame: its rotation transposed, R taken off.
    const auto into_frame = [&f](const Vector3 &v) {
        return Vector3(dot(v, f.row(0)), dot(v, f.row(1)), dot(v, f.row(2)));
    };
    // The polar origin is zero because the point is already relative to R; spin and pitch are
    // therefore angles inside the frame, not in the world.
    vko::Polar p = vko::rect_to_polar_unchecked(into_frame(running - r), Vector3());
    // Forward goes through the same frame as the point, otherwise the start angle and the spin
    // limits would be measured from a different axis than p.spin.
    const float forward = spin_of(into_frame(reference().row(1)));
    if (rotation_pending) {
        rotation_angle += forward;
        rotation_pending = false;
    }
    float t = p.pitch;
    if (absolute) {
        // Each angle is tested on its own: with only one of them set, the other still follows the
        // point.
        if (rotation_angle != UNSET_ANGLE)
            p.spin = rotation_angle;
        if (tilt_angle != UNSET_ANGLE)
            t = tilt_angle;
    }
    t -= input_y * tilt_speed * dt * DEGREES_TO_RADIANS;
    p.spin -= rotation_speed * DEGREES_TO_RADIANS * input_x * dt;
    if (limited(min_rotation, max_rotation))
        p.spin = wrap_and_clamp_spin(p.spin, min_rotation, max_rotation, forward);
    if (t > max_tilt)
        t = max_tilt;
    else if (t < min_tilt)
        t = min_tilt;
    tilt_angle = t;
    rotation_angle = p.spin;
    p.pitch = t;
    const Vector3 v = vko::polar_to_rect_unchecked(p, Vector3());
    // Turns the offset back out of the frame and puts it at R again. This undoes into_frame only
    // while reference_frame is a pure rotation.
    return f.transform_vector(v) + r;
}

void StickRotationTiltController::feed_input(float x, float y, int32_t)
{
    input_x = x;
    input_y = y;
}

void StickRotationTiltController::activate()
{
    input_x = 0.0f;
    input_y = 0.0f;
    if (get_last_angle) {
        rotation_angle = UNSET_ANGLE;
        rotation_pending = false;
    }
}

void StickRotationTiltController::set_parameter(idstring key, lua_State *L, int index)
{
    const Words &w = words();
    if (key == w.rotation_speed) {
        rotation_speed = script_number(L, index);
    } else if (key == w.tilt_speed) {
        tilt_speed = script_number(L, index);
    } else if (key == w.rotation_angle) {
        // The check runs before the assignment, so a refused value leaves the old angle in place.
        // The local's name is part of the error text, so renaming it changes the message.
        const float _phi = script_number(L, index) * DEGREES_TO_RADIANS;
        VKO_CHECK_ARGUMENT(vko::nice(_phi), "_phi " << _phi);
        rotation_angle = _phi;
    } else if (key == w.tilt_angle) {
        tilt_angle = script_number(L, index) * DEGREES_TO_RADIANS;
    } else if (key == w.absolute) {
        absolute = script_number(L, index) != 0.0f;
    } else if (key == w.min_rotation) {
        min_rotation = script_number(L, index) * DEGREES_TO_RADIANS;
    } else if (key == w.max_rotation) {
        max_rotation = script_number(L, index) * DEGREES_TO_RADIANS;
    } else if (key == w.min_tilt) {
        min_tilt = script_number(L, index) * DEGREES_TO_RADIANS;
    } else if (key == w.max_tilt) {
        max_tilt = script_number(L, index) * DEGREES_TO_RADIANS;
    } else if (key == w.reference_frame) {
        // The script gives a rotation, not a matrix, which keeps the rows orthonormal as
        // update_position and the read-back in get_parameter need.
        vko::script::rotation_at(L, index).to_matrix(reference_frame);
    }
}

vko::Variant StickRotationTiltController::get_parameter(idstring key) const
{
    const Words &w = words();
    // Unset angles answer 0.
    const auto degrees = [](float radians) {
        return vko::Variant(radians == UNSET_ANGLE ? 0.0f : radians * RADIANS_TO_DEGREES);
    };
    if (key == w.rotation_speed)
        return vko::Variant(rotation_speed);
    if (key == w.tilt_speed)
        return vko::Variant(tilt_speed);
    if (key == w.rotation_angle)
        return degrees(rotation_angle);
    if (key == w.tilt_angle)
        return degrees(tilt_angle);
    if (key == w.min_rotation)
        return degrees(min_rotation);
    if (key == w.max_rotation)
        return degrees(max_rotation);
    if (key == w.min_tilt)
        return degrees(min_tilt);
    if (key == w.max_tilt)
        return degrees(max_tilt);
    if (key == w.reference_frame) {
        vko::GQuat q;
        q.from_orthonormal_matrix(reference_frame);
        return vko::Variant(vko::ScriptGQuat(q));
    }
    return {};
}

} // namespace target_camera
