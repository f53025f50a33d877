#pragma once

// The base of every camera controller kind: one rule that moves a point (an
// eye, a look-at point or an up vector) of a target camera's stack, read
// from a "controller" element of camera XML. Before each move the stack
// hands the controller its context: the matrices of its own object and of
// the other one, the camera's reference objects, and which of them is its
// reference. Points are centimetres, angles radians; XML and script
// parameters give angles in degrees.

#include "veskox/collections/symboltable.h"
#include "veskox/math/matrix4.h"
#include "veskox/math/polar.h"
#include "veskox/math/vector3.h"
#include "veskox/script/variant.h"

#include <cstdint>
#include <memory>
#include <vector>

struct lua_State;

namespace vko {
class LineObject3D;
class XMLNode;
} // namespace vko

namespace target_camera {

// Degrees to radians and back, as camera data has always been converted.
constexpr float DEGREES_TO_RADIANS = 0.017453292f;
constexpr float RADIANS_TO_DEGREES = 57.295776f;

class Controller {
public:
    enum InterpolationKind : int32_t { POLAR = 0, RECTANGULAR = 1 };

    explicit Controller(int32_t interpolation_kind) : _interpolation_kind(interpolation_kind) {}
    virtual ~Controller() = default;

    virtual std::unique_ptr<Controller> clone() const = 0;
    // "name" (the "type" when absent), "track_target", "ref_object"; each
    // kind reads its own settings after these.
    virtual void load(const vko::XMLNode &node);
    virtual vko::Vector3 update_position(const vko::Vector3 &running, float dt) = 0;
    virtual vko::Vector3 update_up(const vko::Vector3 &running, float dt);
    // Stick input; no kind reads the flag.
    virtual void feed_input(float x, float y, int32_t flag);
    virtual void deactivate();
    virtual void activate();
    virtual vko::idstring name() const { return _name; }
    // The value at the stack index, as each kind's table reads it; unknown
    // keys do nothing.
    virtual void set_parameter(vko::idstring key, lua_State *L, int index);
    // Nil for unknown keys.
    virtual vko::Variant get_parameter(vko::idstring key) const;
    virtual void debug_draw(const vko::Matrix4 &own, const vko::Matrix4 &other, uint32_t color) const;
    virtual bool uses_last_angle() const { return false; }

    // Which matrix the next update reads as its reference: the ref object's
    // when the controller names one, else the other matrix when it tracks the
    // target and its own otherwise. A ref object the camera does not have
    // gives one ERR line per call and the own matrix. The matrices are
    // borrowed until the next call.
    void set_context(const vko::Matrix4 &own, const vko::Matrix4 &other, const std::vector<vko::Matrix4> &refs,
                     const vko::Vector3 *start);

    int32_t interpolation_kind() const { return _interpolation_kind; }
    void set_interpolation_kind(int32_t kind) { _interpolation_kind = kind; }
    bool enabled() const { return _enabled; }
    void set_enabled(bool enabled) { _enabled = enabled; }
    bool track_target() const { return _track_target; }
    int32_t ref_object() const { return _ref_object; }
    const vko::Matrix4 &reference() const { return *_reference; }
    vko::Vector3 reference_position() const { return _reference->translation(); }

    // Whether the stack passes have said once that this controller gave a
    // point that is not finite.
    bool reported_non_finite() const { return _reported_non_finite; }
    void set_reported_non_finite() { _reported_non_finite = true; }

protected:
    Controller(const Controller &) = default;
    Controller &operator=(const Controller &) = delete;

    const vko::Matrix4 &own_matrix() const { return *_own; }
    const vko::Matrix4 &other_matrix() const { return *_other; }
    // The point the pass started from: the camera's stored position, target
    // position or up.
    const vko::Vector3 *start() const { return _start; }
    // The translation of the other matrix when the controller tracks its
    // target, else of the own: where its debug drawing stands.
    const vko::Matrix4 &drawing_matrix(const vko::Matrix4 &own, const vko::Matrix4 &other) const
    {
        return _track_target ? other : own;
    }

private:
    int32_t _interpolation_kind;
    bool _enabled = true;
    vko::idstring _name;
    bool _track_target = true;
    int32_t _ref_object = -1;
    const vko::Matrix4 *_reference = &vko::Matrix4::identity();
    const vko::Matrix4 *_own = &vko::Matrix4::identity();
    const vko::Matrix4 *_other = &vko::Matrix4::identity();
    const vko::Vector3 *_start = nullptr;
    bool _reported_non_finite = false;
};

// Each kind's clone: a copy of every field.
template <class Kind> class ControllerOf : public Controller {
public:
    using Controller::Controller;
    std::unique_ptr<Controller> clone() const override
    {
        return std::unique_ptr<Controller>(new Kind(static_cast<const Kind &>(*this)));
    }
};

// v.x·row0 + v.y·row1 + v.z·row2: a vector turned by the matrix's axes.
inline vko::Vector3 rotated(const vko::Vector3 &v, const vko::Matrix4 &m) { return m.transform_vector(v); }

// Camera data may hold any number, so the kinds convert with the unchecked
// polar forms: a point that is not finite, or too far for a float length,
// comes out not finite instead of failing the conversion's check, and the
// stack pass refuses it, keeping the point it had.

// The spin of a direction, 0 for none; that of row 1 is a reference's
// forward spin.
float spin_of(const vko::Vector3 &v);

// Script values as set_parameter reads them: a number by the script number
// conversion (strings that read as numbers too, anything else 0), a flag by
// the script truth value, a Vector3 or Rotation as it is (a script error
// for any other value).
float script_number(lua_State *L, int index);
bool script_truth(lua_State *L, int index);
vko::Vector3 script_vector3(lua_State *L, int index);

// The engine's debug line drawer; null while there is no engine root.
vko::LineObject3D *debug_lines();

} // namespace target_camera
