#pragma once

// Animation channels: persistent objects that give a value for a time.
// Scene objects and materials hold them and evaluate them every frame.

#include "veskox/persistent/persistentobject.h"
#include "veskox/utility/vector3.h"

#include <cstdint>

namespace vko {

class Controller : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x7A136AF5;

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    virtual float start_time() const { return 0.0f; }
    virtual float end_time() const { return 0.0f; }
    virtual bool loops() const { return false; }
    // Writes the value at the time into output, which must point at a value
    // of the channel's type. A channel with nothing to say leaves it alone.
    virtual void evaluate(float time, void *output) = 0;
};

// A channel of one value type; the tag names the value kind in type tests.
template <class T, uint32_t TAG> class TController : public Controller {
public:
    using Value = T;
    static constexpr uint32_t VALUE_TAG = TAG;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TAG || Controller::is_kind_of(type_id); }

    void evaluate(float time, void *output) final { evaluate(time, *static_cast<T *>(output)); }
    virtual void evaluate(float time, T &output) = 0;
};

class FloatController : public TController<float, 0x71015166> {};
class Vector3Controller : public TController<Vector3, 0x1F014604> {};

} // namespace vko
