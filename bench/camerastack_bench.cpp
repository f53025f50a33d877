// Speed of a camera pass: 1,000 cameras, each a six-controller stack
// (distance, behind, stick rotation, stick tilt, plane, height) whose every
// move is smoothed by the lerp expression "0.3*d", against a plain C++
// function doing the same arithmetic with the lerp worked out in place.
// Then the expression alone against muparser on the same text.

#include "camera/controllerfactory.h"
#include "camera/controllerstack.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "veskox/xml/xmlnode.h"

#include <benchmark/benchmark.h>
#include <muParser.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

using vko::Matrix4;
using vko::Vector3;

constexpr int CAMERAS = 1000;
// Seconds per pass. Both sides are given the same step, and the plain pass also scales its lerp by
// it.
constexpr float DT = 1.0f / 30.0f;
constexpr float DEG = 0.017453292f;
constexpr float PI = 3.1415927f;
constexpr float TWO_PI = 6.2831855f;

// The stack's settings, shared by both sides.
constexpr float DISTANCE = 600.0f, BEHIND_ANGLE = 20.0f, STICK_SPEED = 90.0f, STICK_INPUT = 0.5f, HEIGHT = 150.0f;

// Builds a controller definition in memory instead of parsing XML. Every element gets the same
// lerp text, which build() then loads into the interpolation that goes with the controller.
std::unique_ptr<vko::XMLNode> element(std::vector<std::pair<const char *, const char *>> attributes)
{
    auto node = std::make_unique<vko::XMLNode>();
    node->make_element(vko::idstring("controller"));
    node->add_parameter(vko::idstring("lerp"), "0.3*d");
    for (const auto &[key, value] : attributes)
        node->add_parameter(vko::idstring(key), value);
    return node;
}

// The order of the definitions is the order in which the rules are added, and plain_pass() writes
// them out in that same order. The distance, angle, speeds and height repeat the constants above
// as text, so a change to either has to be made in both, or check_agreement() aborts.
void build(vko::ControllerStack &stack)
{
    const std::vector<std::vector<std::pair<const char *, const char *>>> definitions = {
        {{"type", "distance"}, {"distance", "600"}},
        {{"type", "behind"}, {"angle", "20"}},
        {{"type", "stick_rotation"}, {"speed", "90"}},
        {{"type", "stick_tilt"}, {"speed", "90"}},
        {{"type", "plane"}},
        {{"type", "height"}, {"height", "150"}},
    };
    for (const auto &attributes : definitions) {
        const auto node = element(attributes);
        vko::CameraInterpolation interpolation;
        interpolation.load(*node);
        auto controller = target_camera::create_camera_controller(*node);
        // Every controller is given the stick input once, here. The timed passes never feed it
        // again, which matches the constant STICK_INPUT in plain_pass().
        controller->feed_input(STICK_INPUT, STICK_INPUT, 0);
        stack.add(std::move(controller), interpolation);
    }
}

// Where the targets stand in frame i: each camera's target walks a small
// circle, a step of 2 a frame, so that 0.3*d stays a share below 1.
Matrix4 target_matrix(int camera, int frame)
{
    // The angle advances 0.05 radians a frame on a radius of 40, which gives the step of 2. The
    // 0.37 per camera spreads the targets around the circle.
    const float a = static_cast<float>(camera) * 0.37f + static_cast<float>(frame) * 0.05f;
    vko::GQuat q;
    q.set_axis_angle(Vector3(0, 0, 1), a);
    Matrix4 m;
    q.to_matrix(m);
    m.set_translation(Vector3(std::cos(a) * 40.0f, std::sin(a) * 40.0f, static_cast<float>(camera % 7) * 10.0f));
    return m;
}

// Angles are in radians: pitch is the elevation above the XY plane, spin the turn about Z.
struct Polar {
    float r, pitch, spin;
};
inline Polar to_polar(const Vector3 &p, const Vector3 &o)
{
    const Vector3 v = p - o;
    const float r = v.length();
    // A point on the origin has no direction, and dividing by r would give NaN.
    if (r == 0.0f)
        return {0, 0, 0};
    // Rounding can push v.z / r slightly past 1, where asin returns NaN, hence the clamp.
    return {r, std::asin(std::clamp(v.z / r, -1.0f, 1.0f)), std::atan2(v.y, v.x)};
}
inline Vector3 to_rect(const Polar &p, const Vector3 &o)
{
    const float c = std::cos(p.pitch);
    return o + Vector3(p.r * std::cos(p.spin) * c, p.r * std::sin(p.spin) * c, p.r * std::sin(p.pitch));
}
// A lerp of 0 keeps the old point and 1 lands on the target. The lerp is not clamped here, so a
// larger one goes past it.
inline Vector3 rectangular(const Vector3 &old, const Vector3 &target, float lerp)
{
    return target * lerp + old * (1.0f - lerp);
}
// Blends radius, pitch and spin separately about r, so the point swings round r instead of cutting
// across on a straight line.
inline Vector3 polar(const Vector3 &old, const Vector3 &target, const Vector3 &r, float lerp)
{
    const Polar from = to_polar(old, r), to = to_polar(target, r);
    float s = from.spin;
    // Shifts the old spin by whole turns until it is within half a turn of the new one, so the
    // blend takes the short way. From 3.0 to -3.0 the difference is 6.0, so s becomes about -3.28
    // and the point turns by 0.28 instead of 6.
    while (to.spin - s > PI)
        s += TWO_PI;
    while (s - to.spin > PI)
        s -= TWO_PI;
    return to_rect({lerp * to.r + (1 - lerp) * from.r, lerp * to.pitch + (1 - lerp) * from.pitch,
                    (1 - lerp) * s + lerp * to.spin},
                   r);
}
// Caps the move of a single rule at MAX, along the line from old to target. Comparing squares
// spares a square root in the usual case.
inline Vector3 limited(const Vector3 &old, const Vector3 &target, const Vector3 &result)
{
    constexpr float MAX = 10000000.0f;
    return (result - old).length_squared() > MAX * MAX ? old + (target - old).normalized() * MAX : result;
}

// The same pass written out: the six rules and their smoothing.
Vector3 plain_pass(Vector3 p, const Matrix4 &target, Vector3 &previous)
{
    const Vector3 r = target.translation();
    const float d = (r - previous).length();
    // previous is overwritten at once, so each call measures how far the target has moved since
    // the call before. The caller must keep one previous per camera.
    previous = r;
    float lerp = 0.3f * d;
    // Only a share strictly between 0 and 1 is scaled by time; 0 and values from 1 up pass
    // unchanged. With d = 2 the lerp is 0.6, and DT * 30.000029 is almost exactly 1, so it stays
    // about 0.6.
    if (lerp > 0.0f && lerp < 1.0f)
        lerp = std::clamp(lerp * DT * 30.000029f, 0.0f, 1.0f);
    // distance
    const Vector3 v = p - r;
    // Closer than 0.1 on every axis, the direction is too short to rely on, so the goal is the
    // target point itself.
    Vector3 n = std::abs(v.x) > 0.1f || std::abs(v.y) > 0.1f || std::abs(v.z) > 0.1f
                    ? r + v.normalized() * DISTANCE
                    : r;
    p = limited(p, n, rectangular(p, n, lerp));
    // behind
    Polar q = to_polar(p, r);
    const Vector3 forward = target.row(1);
    // Only the spin is replaced; radius and pitch stay those of p. The Z of the forward row is
    // dropped, so a tilted target does not alter the pitch. A forward of (0, 1, 0) gives -90
    // degrees, and the added angle makes it -70.
    q.spin = to_polar(Vector3(-forward.x, -forward.y, 0), Vector3()).spin + BEHIND_ANGLE * DEG;
    n = to_rect(q, r);
    p = limited(p, n, polar(p, n, r, lerp));
    // stick rotation
    q = to_polar(p, r);
    // 90 degrees a second at half input is 1.5 degrees a pass, before smoothing.
    q.spin -= STICK_SPEED * DEG * STICK_INPUT * DT;
    n = to_rect(q, r);
    p = limited(p, n, polar(p, n, r, lerp));
    // stick tilt
    q = to_polar(p, r);
    // The limit of 70 degrees keeps the point off the vertical, where cos(pitch) reaches 0 and the
    // spin can no longer be recovered from the position.
    q.pitch = std::clamp(q.pitch - STICK_INPUT * STICK_SPEED * DT * DEG, -70 * DEG, 70 * DEG);
    n = to_rect(q, r);
    p = limited(p, n, polar(p, n, r, lerp));
    // plane (0, 0, 1) through R
    n = p - Vector3(0, 0, 1) * dot(p - r, Vector3(0, 0, 1));
    p = limited(p, n, rectangular(p, n, lerp));
    // height
    n = Vector3(p.x, p.y, r.z + HEIGHT);
    // The plane rule has just pulled p toward the height of r, and this one pulls it toward r.z +
    // HEIGHT. With r.z = 0, p.z = 300 and a lerp of 0.6, the plane gives 120 and this step 138.
    return limited(p, n, rectangular(p, n, lerp));
}

// The state of one run: points and previous carry over from pass to pass, while the two target
// sets are only read.
struct Cameras {
    std::vector<Vector3> points;
    std::vector<Vector3> previous;
    std::vector<Matrix4> targets[2]; // alternate frames, so that d stays above 0
    Cameras()
    {
        for (int i = 0; i < CAMERAS; ++i) {
            points.emplace_back(static_cast<float>(i), 500.0f, 300.0f);
            // Starts at frame 0 while the targets hold frames 1 and 2, so the first pass already
            // sees a movement.
            previous.push_back(target_matrix(i, 0).translation());
            targets[0].push_back(target_matrix(i, 1));
            targets[1].push_back(target_matrix(i, 2));
        }
    }
};

// Both sides agree before either is timed.
void check_agreement()
{
    // One stack serves all cameras here, since the point and the previous target position of each
    // camera are passed in. Four frames use both target sets twice and let differences build up.
    vko::ControllerStack stack;
    build(stack);
    const std::vector<Matrix4> refs;
    Cameras ours, plain;
    for (int frame = 0; frame < 4; ++frame) {
        for (int i = 0; i < CAMERAS; ++i) {
            const Matrix4 &t = ours.targets[frame % 2][static_cast<size_t>(i)];
            ours.points[static_cast<size_t>(i)] =
                stack.evaluate(ours.points[static_cast<size_t>(i)], t, t, refs, ours.previous[static_cast<size_t>(i)], DT);
            plain.points[static_cast<size_t>(i)] =
                plain_pass(plain.points[static_cast<size_t>(i)], t, plain.previous[static_cast<size_t>(i)]);
            // Half a unit leaves room for rounding. A larger gap means that the two sides do
            // different work, and the abort stops the run before any timing is reported.
            if ((ours.points[static_cast<size_t>(i)] - plain.points[static_cast<size_t>(i)]).length() > 0.5f)
                std::abort();
        }
    }
}

// The check and the copying of the stacks come before the state loop, so neither is part of the
// measured time.
void BM_CameraStack(benchmark::State &state)
{
    check_agreement();
    // One stack per camera, as every target camera has its own copy.
    vko::ControllerStack definition;
    build(definition);
    std::vector<std::unique_ptr<vko::ControllerStack>> stacks;
    for (int i = 0; i < CAMERAS; ++i) {
        stacks.push_back(std::make_unique<vko::ControllerStack>());
        stacks.back()->copy_from(definition);
    }
    const std::vector<Matrix4> refs;
    Cameras cameras;
    int frame = 0;
    for (auto _ : state) {
        const std::vector<Matrix4> &targets = cameras.targets[frame++ % 2];
        for (size_t i = 0; i < CAMERAS; ++i)
            cameras.points[i] = stacks[i]->evaluate(cameras.points[i], targets[i], targets[i], refs,
                                                    cameras.previous[i], DT);
        benchmark::DoNotOptimize(cameras.points.data());
    }
    state.SetItemsProcessed(state.iterations() * CAMERAS);
}
BENCHMARK(BM_CameraStack);

void BM_CameraStackPlain(benchmark::State &state)
{
    // Starts from the same points and targets as the stack's run, so both sides smooth the same
    // movements.
    Cameras cameras;
    int frame = 0;
    for (auto _ : state) {
        const std::vector<Matrix4> &targets = cameras.targets[frame++ % 2];
        for (size_t i = 0; i < CAMERAS; ++i)
            cameras.points[i] = plain_pass(cameras.points[i], targets[i], cameras.previous[i]);
        benchmark::DoNotOptimize(cameras.points.data());
    }
    state.SetItemsProcessed(state.iterations() * CAMERAS);
}
BENCHMARK(BM_CameraStackPlain);

void BM_LerpExpression(benchmark::State &state)
{
    vko::Expression &context = vko::camera_expression_context();
    // The slot is looked up and the text compiled once, so the loop times only the write of the
    // variable and the evaluation.
    const int slot = context.variable_index("d");
    vko::ExpressionProgram program;
    context.compile("0.3*d", program);
    float d = 0.0f, sum = 0.0f;
    for (auto _ : state) {
        context.value(slot) = Vector3(d, d, d);
        sum += context.evaluate_float(program);
        // d climbs from 0 to 100.25 in steps of 0.25 and starts again, so the input changes with
        // every evaluation.
        d = d > 100.0f ? 0.0f : d + 0.25f;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_LerpExpression);

void BM_LerpExpressionMuparser(benchmark::State &state)
{
    mu::Parser parser;
    double d = 0.0;
    // The parser keeps the address of d, so assigning to d is all it takes to change the variable.
    // d must stay alive as long as the parser evaluates.
    parser.DefineVar("d", &d);
    parser.SetExpr("0.3*d");
    double sum = 0.0;
    for (auto _ : state) {
        sum += parser.Eval();
        d = d > 100.0 ? 0.0 : d + 0.25;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_LerpExpressionMuparser);

} // namespace

BENCHMARK_MAIN();
