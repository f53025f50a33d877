#pragma once

// How one controller's move is smoothed: each frame the point goes from
// where it was towards the controller's new point by a share ("lerp") and
// at most a distance ("max_distance"), both expressions of the camera data
// in the variable d, how far the pass's reference moved since the previous
// frame. Made beside each controller from the same element and copied with
// it; every interpolation evaluates in one shared expression context.

#include "veskox/collections/symboltable.h"
#include "veskox/math/vector3.h"
#include "veskox/xml/expression.h"

#include <string>

struct lua_State;

namespace vko {

class XMLNode;

// The evaluator of every camera interpolation, with the one variable "d",
// made on first use and kept until the process ends. Main thread only, one
// evaluation at a time.
Expression &camera_expression_context();

class CameraInterpolation {
public:
    // An expression with where its text came from. The evaluator reports
    // nothing yet; the place is kept for the report it will give.
    struct Compiled {
        ExpressionProgram program;
        idstring file;
        int line = -1; // -1: from a script value
    };

    // lerp "1", max_distance "10000000": every move taken whole.
    CameraInterpolation();

    // "lerp" and "max_distance" of the controller's element.
    void load(const XMLNode &node);
    // "lerp" and "max_distance" take the value's text, compiled again;
    // other keys do nothing.
    void set_parameter(idstring key, lua_State *L, int index);

    // The share of the way a move takes this frame: the lerp expression at
    // d, scaled to the frame when it lies strictly between 0 and 1.
    float lerp(float d, float dt) const;
    // The moves themselves: per component, or in polar coordinates around
    // the reference so that an orbit turns the short way. A result further
    // than max_distance from old is pulled back to that distance towards new.
    Vector3 interpolate_rectangular(const Vector3 &old, const Vector3 &target, float d, float dt) const;
    Vector3 interpolate_polar(const Vector3 &old, const Vector3 &target, const Vector3 &reference, float d,
                              float dt) const;

    const Compiled &lerp_expression() const { return _lerp; }
    const Compiled &max_distance_expression() const { return _max_distance; }

private:
    struct Step {
        float lerp;
        float max_distance;
    };
    Step step(float d, float dt) const;
    static Vector3 limited(const Vector3 &old, const Vector3 &target, const Vector3 &result, float max_distance);

    Compiled _lerp;
    Compiled _max_distance;
    int _d_slot;
};

} // namespace vko
