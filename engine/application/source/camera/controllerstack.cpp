/*
 * Carries a point through an ordered list of controllers, each accepted result becoming the input
 * of the next. The position, snap and up evaluations differ only in the move they hand to one
 * shared loop, which skips disabled controllers and refuses points that are not finite.
 * Controllers and their interpolations sit in two vectors matched by index, so whatever changes
 * one must change the other.
 */
#include "camera/controllerstack.h"

#include "veskox/math/nice.h"
#include "veskox/utility/debugstream.h"

namespace vko {

namespace {

using target_camera::Controller;

// A point that is not finite (a NaN of the data or of a script) never
// becomes the running point: the next controller would hand it to the
// polar conversion, whose check ends the run. Said once per controller.
bool accepted(Controller &controller, const Vector3 &point)
{
    if (nice(point))
        return true;
    if (!controller.reported_non_finite()) {
        ERR << "[TargetCamera] Non-finite point from controller " << controller.name().c_str() << std::endl;
        // The flag is a field of the controller and clones copy it, so the clone of a controller
        // that has already reported stays silent too.
        controller.set_reported_non_finite();
    }
    return false;
}

} // namespace

ControllerStack::ControllerStack() = default;
ControllerStack::~ControllerStack() = default;

void ControllerStack::add(std::unique_ptr<Controller> controller, const CameraInterpolation &interpolation)
{
    // Must not be null, as create_camera_controller gives for an unknown type: the passes
    // dereference every entry unchecked.
    _controllers.push_back(std::move(controller));
    _interpolations.push_back(interpolation);
    _uses_last_angle_valid = false;
}

void ControllerStack::clear()
{
    _controllers.clear();
    _interpolations.clear();
    _uses_last_angle_valid = false;
}

void ControllerStack::copy_from(const ControllerStack &other)
{
    // Also drops the cached last-angle answer, so the clones are asked afresh. The other stack
    // must not be this one, whose controllers are gone after this call.
    clear();
    _local_offset = other._local_offset;
    _world_offset = other._world_offset;
    for (const auto &controller : other._controllers)
        _controllers.push_back(controller->clone());
    _interpolations = other._interpolations;
}

bool ControllerStack::uses_last_angle()
{
    if (!_uses_last_angle_valid) {
        _uses_last_angle = false;
        for (const auto &controller : _controllers)
            _uses_last_angle = _uses_last_angle || controller->uses_last_angle();
        _uses_last_angle_valid = true;
    }
    return _uses_last_angle;
}

Matrix4 ControllerStack::offset_matrix(const Matrix4 &object) const
{
    Matrix4 m = object;
    // The local offset is turned by the object's axes, the world offset is not. For an object at
    // (1, 2, 3) turned 90 degrees about z, local (10, 0, 0) becomes (0, 10, 0), and with world (0,
    // 0, 5) the result is (1, 12, 8).
    m.set_translation(object.translation() + object.transform_vector(_local_offset) + _world_offset);
    return m;
}

// Each enabled controller in order: the move's point becomes the running
// one unless it is not finite.
template <class Move> Vector3 ControllerStack::pass(const Vector3 &start, Move move)
{
    Vector3 running = start;
    for (size_t i = 0; i < _controllers.size(); ++i) {
        Controller &controller = *_controllers[i];
        if (!controller.enabled())
            continue;
        const Vector3 moved = move(controller, _interpolations[i], running);
        if (accepted(controller, moved))
            running = moved;
    }
    return running;
}

Vector3 ControllerStack::evaluate(const Vector3 &start, const Matrix4 &own, const Matrix4 &other,
                                  const std::vector<Matrix4> &refs, Vector3 &previous_reference, float dt)
{
    // Once per pass, before any controller runs.
    const float d = (other.translation() - previous_reference).length();
    // Stored before the controllers run, so all of them share one d. From (20, 0, 0) to the origin
    // d is 20 and a lerp of 0.01*d is 0.2; if nothing moves before the next pass, d and that lerp
    // are 0.
    previous_reference = other.translation();
    return pass(start, [&](Controller &controller, const CameraInterpolation &interpolation, const Vector3 &running) {
        // Has to precede update_position, which may read the reference; the polar branch below
        // turns around that same reference.
        controller.set_context(own, other, refs, &start);
        const Vector3 target = controller.update_position(running, dt);
        // Returned before any interpolation so that it never enters the polar conversion; the loop
        // then refuses and reports it.
        if (!nice(target))
            return target;
        return controller.interpolation_kind() == Controller::RECTANGULAR
                   ? interpolation.interpolate_rectangular(running, target, d, dt)
                   : interpolation.interpolate_polar(running, target, controller.reference_position(), d, dt);
    });
}

Vector3 ControllerStack::evaluate_snap(const Vector3 &start, const Matrix4 &own, const Matrix4 &other,
                                       const std::vector<Matrix4> &refs, float dt)
{
    return pass(start, [&](Controller &controller, const CameraInterpolation &, const Vector3 &running) {
        controller.set_context(own, other, refs, &start);
        return controller.update_position(running, dt);
    });
}

Vector3 ControllerStack::evaluate_up(const Vector3 &start, const Matrix4 &matrix, const std::vector<Matrix4> &refs,
                                     float dt)
{
    return pass(start, [&](Controller &controller, const CameraInterpolation &interpolation, const Vector3 &running) {
        // With the same matrix on both sides, track_target makes no difference here; only a ref
        // object can change the reference.
        controller.set_context(matrix, matrix, refs, &start);
        const Vector3 target = controller.update_up(running, dt);
        if (!nice(target))
            return target;
        return interpolation.interpolate_polar(running, target, Vector3(), UP_PASS_D, dt);
    });
}

} // namespace vko
