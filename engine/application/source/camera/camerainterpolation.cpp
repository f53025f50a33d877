#include "camera/camerainterpolation.h"

#include "camera/controller.h"
#include "veskox/math/polar.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/xmlnode.h"

#include <algorithm>

namespace vko {

namespace {

constexpr const char *DEFAULT_LERP = "1";
constexpr const char *DEFAULT_MAX_DISTANCE = "10000000";
// A share between 0 and 1 is given per thirtieth of a second; the factor
// is not quite 30, and tuned data relies on it.
constexpr float FRAME_SCALE = 30.000029f;
constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;

struct Words {
    idstring lerp{"lerp"};
    idstring max_distance{"max_distance"};
};
const Words &words()
{
    static const Words w;
    return w;
}

void compile(CameraInterpolation::Compiled &compiled, const std::string &text, idstring file, int line)
{
    camera_expression_context().compile(text, compiled.program);
    compiled.file = file;
    compiled.line = line;
}

// A folded program (the default texts, any literal) is its constant.
float value_of(Expression &context, const ExpressionProgram &program)
{
    return program.instructions.empty() ? program.constant.x : context.evaluate_float(program);
}

} // namespace

Expression &camera_expression_context()
{
    static Expression *const context = [] {
        auto *expression = new Expression();  // kept to the end: interpolations may go after static teardown
        expression->add_variable("d", Vector3());
        return expression;
    }();
    return *context;
}

CameraInterpolation::CameraInterpolation() : _d_slot(camera_expression_context().variable_index("d"))
{
    compile(_lerp, DEFAULT_LERP, idstring(), -1);
    compile(_max_distance, DEFAULT_MAX_DISTANCE, idstring(), -1);
}

void CameraInterpolation::load(const XMLNode &node)
{
    compile(_lerp, node.parameter_or(words().lerp, DEFAULT_LERP), node.file_symbol(), node.line());
    compile(_max_distance, node.parameter_or(words().max_distance, DEFAULT_MAX_DISTANCE), node.file_symbol(),
            node.line());
}

void CameraInterpolation::set_parameter(idstring key, lua_State *L, int index)
{
    if (key == words().lerp)
        compile(_lerp, script::Arg<std::string>::read(L, index), idstring(), -1);
    else if (key == words().max_distance)
        compile(_max_distance, script::Arg<std::string>::read(L, index), idstring(), -1);
}

CameraInterpolation::Step CameraInterpolation::step(float d, float dt) const
{
    Expression &context = camera_expression_context();
    context.value(_d_slot) = Vector3(d, d, d);
    Step s{value_of(context, _lerp.program), value_of(context, _max_distance.program)};
    if (s.lerp > 0.0f && s.lerp < 1.0f)
        s.lerp = std::clamp(s.lerp * dt * FRAME_SCALE, 0.0f, 1.0f);
    // Odd values are said, then used as they are.
    if (s.lerp < 0.0f)
        WRN << "lerp below zero in camera interpolation" << std::endl;
    if (s.max_distance < 0.0f)
        WRN << "max_distance below zero in camera interpolation" << std::endl;
    return s;
}

float CameraInterpolation::lerp(float d, float dt) const { return step(d, dt).lerp; }

Vector3 CameraInterpolation::limited(const Vector3 &old, const Vector3 &target, const Vector3 &result,
                                     float max_distance)
{
    // A result that is not finite fails the test and stays so: the pass
    // refuses it rather than moving max_distance on.
    if ((result - old).length_squared() > max_distance * max_distance)
        return old + (target - old).normalized() * max_distance;
    return result;
}

Vector3 CameraInterpolation::interpolate_rectangular(const Vector3 &old, const Vector3 &target, float d,
                                                     float dt) const
{
    const Step s = step(d, dt);
    return limited(old, target, target * s.lerp + old * (1.0f - s.lerp), s.max_distance);
}

Vector3 CameraInterpolation::interpolate_polar(const Vector3 &old, const Vector3 &target, const Vector3 &reference,
                                               float d, float dt) const
{
    const Step s = step(d, dt);
    const Polar from = rect_to_polar_unchecked(old, reference);
    const Polar to = rect_to_polar_unchecked(target, reference);
    // Both spins come from atan2, so each loop turns at most once.
    float spin = from.spin;
    while (to.spin - spin > PI)
        spin += TWO_PI;
    while (spin - to.spin > PI)
        spin -= TWO_PI;
    const Polar blended(s.lerp * to.r + (1.0f - s.lerp) * from.r, s.lerp * to.pitch + (1.0f - s.lerp) * from.pitch,
                        (1.0f - s.lerp) * spin + s.lerp * to.spin);
    const Vector3 result = polar_to_rect_unchecked(blended, reference);
    return limited(old, target, result, s.max_distance);
}

} // namespace vko
