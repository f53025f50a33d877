#pragma once

// One of a target camera's two ordered stacks: its controllers, each with
// the interpolation that smooths its moves, and the offsets that move the
// stack's object matrix before the controllers see it. A pass runs the
// enabled controllers in order, each moving the point the one before left.

#include "camera/camerainterpolation.h"
#include "camera/controller.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/vector3.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace vko {

class ControllerStack {
public:
    // The d of the up pass: far beyond any lerp expression's range.
    static constexpr float UP_PASS_D = 1000000000.0f;

    ControllerStack();
    ~ControllerStack();
    ControllerStack(const ControllerStack &) = delete;
    ControllerStack &operator=(const ControllerStack &) = delete;

    void add(std::unique_ptr<target_camera::Controller> controller, const CameraInterpolation &interpolation);
    void clear();
    // Offsets, a clone of every controller and a copy of every interpolation.
    void copy_from(const ControllerStack &other);

    size_t size() const { return _controllers.size(); }
    target_camera::Controller &controller(size_t i) const { return *_controllers[i]; }
    CameraInterpolation &interpolation(size_t i) { return _interpolations[i]; }
    const Vector3 &local_offset() const { return _local_offset; }
    const Vector3 &world_offset() const { return _world_offset; }
    void set_local_offset(const Vector3 &offset) { _local_offset = offset; }
    void set_world_offset(const Vector3 &offset) { _world_offset = offset; }

    // Whether a controller takes the angle of the view it is handed when
    // its camera becomes current; worked out once until the stack changes.
    bool uses_last_angle();

    // The object matrix with its translation moved by the local offset
    // along its own axes and by the world offset.
    Matrix4 offset_matrix(const Matrix4 &object) const;

    // From start, each enabled controller's point taken through its
    // interpolation (rectangular, or polar around its reference): d is how
    // far the other matrix's translation moved from previous_reference,
    // which then becomes that translation.
    Vector3 evaluate(const Vector3 &start, const Matrix4 &own, const Matrix4 &other, const std::vector<Matrix4> &refs,
                     Vector3 &previous_reference, float dt);
    // The same without interpolation, for a camera's first update; the
    // previous reference stays.
    Vector3 evaluate_snap(const Vector3 &start, const Matrix4 &own, const Matrix4 &other,
                          const std::vector<Matrix4> &refs, float dt);
    // The up vector: each enabled controller's update_up from start, taken
    // polar around the origin whatever the controller's interpolation kind,
    // with both matrices the given one.
    Vector3 evaluate_up(const Vector3 &start, const Matrix4 &matrix, const std::vector<Matrix4> &refs, float dt);

private:
    template <class Move> Vector3 pass(const Vector3 &start, Move move);

    std::vector<std::unique_ptr<target_camera::Controller>> _controllers;
    std::vector<CameraInterpolation> _interpolations;
    Vector3 _local_offset;
    Vector3 _world_offset;
    bool _uses_last_angle = false;
    bool _uses_last_angle_valid = false;
};

} // namespace vko
