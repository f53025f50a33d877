/*
 * Evaluates a vector or a rotation from three float channels and works out the time range they
 * span. The vector channel lets each float channel write straight into its component, while the
 * rotation channel first gathers all three angles and builds a matrix, from which the quaternion
 * is derived. Both share the range computation of the template, whose two instances are created at
 * the end.
 */
#include "veskox/channels/xyzcontroller.h"

#include "veskox/persistent/referencemap.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cmath>

namespace vko {

namespace {

// The checks of a component that came out not finite, as scripts and logs
// have always read them.
constexpr const char *CHECK_SOURCE = "engine/veskox/veskox/Controller";
// What an assertion message names as its line and expression. The line is a fixed number and not a
// place in this code.
struct ComponentCheck {
    int line;
    const char *expression;
};
// Indexed by component, so the order must stay x, y, z.
constexpr ComponentCheck COMPONENT_CHECKS[3] = {
    {532, "_finite(val->x) && !_isnan(val->x)"},
    {533, "_finite(val->y) && !_isnan(val->y)"},
    {534, "_finite(val->z) && !_isnan(val->z)"},
};

} // namespace

// Starts from the largest float so that any channel's start replaces it: starts of -2 and 0.5 give
// -2. The flag keeps that seed from being reported when there is no channel.
template <class Base, uint32_t ID> float ThreeChannelController<Base, ID>::earliest_start() const
{
    float start = 3.4028235e38f;
    bool any = false;
    for (const FloatController *channel : channels) {
        if (channel) {
            start = std::min(start, channel->start_time());
            any = true;
        }
    }
    return any ? start : 0.0f; // no channel: a channel of no length, at 0
}

// The seed acts as a lower bound on the result. A single channel ending at -1 gives -1 from the
// lowest float, but gives the seed itself when that is a tiny positive number.
template <class Base, uint32_t ID> float ThreeChannelController<Base, ID>::latest_end(float seed) const
{
    float end = seed;
    bool any = false;
    for (const FloatController *channel : channels) {
        if (channel) {
            end = std::max(end, channel->end_time());
            any = true;
        }
    }
    return any ? end : 0.0f;
}

void XYZVector3Controller::evaluate(const float &time, Vector3 &output)
{
    float *components[3] = {&output.x, &output.y, &output.z};
    for (int i = 0; i < 3; ++i) {
        if (channels[i]) // a missing channel leaves its component as the caller had it
            channels[i]->evaluate(time, *components[i]);
    }
    // Runs after all three writes, so the output already holds the new values when an error is
    // raised. It looks at components without a channel too, and x is reported ahead of y and z.
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(*components[i]))
            raise_assertion(CHECK_SOURCE, COMPONENT_CHECKS[i].line, COMPONENT_CHECKS[i].expression, "");
    }
}

bool EulerRotationController::angles_matrix(float time, Matrix4 &output)
{
    if (!complete()) // a missing angle leaves the output alone, not turned by a guess
        return false;
    // The zeros matter: a channel without keys writes nothing, and its angle then counts as 0.
    float a = 0.0f;
    float b = 0.0f;
    float c = 0.0f;
    channels[0]->evaluate(time, a);
    channels[1]->evaluate(time, b);
    channels[2]->evaluate(time, c);
    const float ca = std::cos(a), sa = std::sin(a);
    const float cb = std::cos(b), sb = std::sin(b);
    const float cc = std::cos(c), sc = std::sin(c);
    Matrix4 &m = output;
    // This is the product X * Y * Z of the three axis turns for row vectors, so the turn about x
    // applies first. With a at 90 degrees and b = c = 0, the second row is (0, 0, 1) and the third
    // (0, -1, 0). All sixteen elements are written, which clears any translation the caller had.
    m.m[0][0] = cb * cc, m.m[0][1] = cb * sc, m.m[0][2] = -sb, m.m[0][3] = 0.0f;
    m.m[1][0] = sb * sa * cc - sc * ca, m.m[1][1] = sb * sa * sc + cc * ca, m.m[1][2] = cb * sa, m.m[1][3] = 0.0f;
    m.m[2][0] = sb * ca * cc + sc * sa, m.m[2][1] = sb * ca * sc - cc * sa, m.m[2][2] = cb * ca, m.m[2][3] = 0.0f;
    m.m[3][0] = 0.0f, m.m[3][1] = 0.0f, m.m[3][2] = 0.0f, m.m[3][3] = 1.0f;
    return true;
}

void EulerRotationController::evaluate(const float &time, GQuat &output)
{
    Matrix4 m;
    if (angles_matrix(time, m))
        output.from_orthonormal_matrix(m);
}

void EulerRotationController::evaluate_matrix(const float &time, Matrix4 &output)
{
    angles_matrix(time, output);
}

// The range methods are defined here but called from inline code in the header, so each pair of
// base and id used there needs its instance here for other sources to link.
template class ThreeChannelController<Vector3Controller, 0x33DA0FC4>;
template class ThreeChannelController<RotationController, 0x033606E8>;

} // namespace vko
