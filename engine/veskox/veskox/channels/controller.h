#pragma once

// Animation channels: persistent objects that give a value for a time.
// Scene objects and materials hold them and evaluate them every frame; clones
// share them. A channel of one value kind derives from the TController of
// that kind, whose tag id is what animatables test before they evaluate.

#include "veskox/math/matrix4.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector2.h"
#include "veskox/math/vector3.h"
#include "veskox/persistent/persistentobject.h"

#include <cstdint>
#include <vector>

namespace vko {

class Animatable;
class Object3D;

class Controller : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x7A136AF5;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    virtual float start_time() const { return 0.0f; }
    virtual float end_time() const { return 0.0f; }
    virtual bool is_looping() const { return false; }
    // Animated for ever, whatever its end time: keeps its animation running.
    virtual bool is_animated() const { return false; }
    // Appends the objects that must be updated before this channel is
    // evaluated (channels aiming at other objects have some).
    virtual void add_dependencies(std::vector<Animatable *> &list) { (void)list; }
};

// A channel of one value type; the tag names the value kind in type tests.
template <class T, uint32_t TAG> class TController : public Controller {
public:
    using Value = T;
    static constexpr uint32_t VALUE_TAG = TAG;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TAG || Controller::is_kind_of(type_id); }

    // Writes the value at the time into output; a channel with nothing to
    // say leaves it as it was. Callers check the value tag first. Channels
    // never change the time.
    virtual void evaluate(const float &time, T &output) = 0;
};

class FloatController : public TController<float, 0x71015166> {};
class Vector2Controller : public TController<Vector2, 0x787D4CEB> {};
class Vector3Controller : public TController<Vector3, 0x1F014604> {};

class RotationController : public TController<GQuat, 0x564E7A11> {
public:
    // The rotation as a matrix with zero translation; left alone when the
    // channel has no value.
    virtual void evaluate_matrix(const float &time, Matrix4 &output) = 0;
};

// The rotation matrix of q with zero translation.
Matrix4 rotation_matrix(const GQuat &q);

} // namespace vko
