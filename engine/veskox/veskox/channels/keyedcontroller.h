#pragma once

// Keyed channels that blend linearly between the two keys around a time.

#include "veskox/controller.h"
#include "veskox/math/controllerkeys.h"

namespace vko {

// What the float and Vector3 channels share: the key list after the name
// in the record, and the blend (1 - f) × first + f × second.
template <class Base, uint32_t ID> class LinearController : public Base {
public:
    using Value = typename Base::Value;
    static constexpr uint32_t TYPE_ID = ID;

    bool is_kind_of(uint32_t type_id) const override { return type_id == ID || Base::is_kind_of(type_id); }
    uint32_t type_id() const override { return ID; }

    void load(Archive &archive, ReferenceMap &references) override
    {
        Base::load(archive, references);
        keys.load(archive);
    }
    void save(Archive &archive, ReferenceMap &references) const override
    {
        Base::save(archive, references);
        keys.save(archive);
    }

    float start_time() const override { return keys.start; }
    float end_time() const override { return keys.end; }
    bool is_looping() const override { return keys.loop; }

    void evaluate(const float &time, Value &output) override
    {
        Value first;
        Value second;
        float f;
        if (keys.find_interval(time, first, second, &f))
            output = first * (1.0f - f) + second * f;
    }

    ControllerKeys<Value> keys;
};

class LinearFloatController : public LinearController<FloatController, 0x76BF5B66> {
public:
    static PersistentObject *create() { return new LinearFloatController(); }
};

class LinearVector3Controller : public LinearController<Vector3Controller, 0x26A5128C> {
public:
    static PersistentObject *create() { return new LinearVector3Controller(); }
};

} // namespace vko
