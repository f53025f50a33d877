/*
 * Declares a float and a Vector3 channel that take their time range and loop flag straight from
 * their public keys member, so a change to the keys shows in start_time, end_time and loops at
 * once.
 */
#pragma once

// Keyed channels that blend linearly between the two keys around a time.

#include "veskox/controller.h"
#include "veskox/controllerkeys.h"

namespace vko {

class LinearFloatController : public FloatController {
public:
    // type_id returns this value and is_kind_of compares against it before asking the base class.
    static constexpr uint32_t TYPE_ID = 0x76BF5B66;
    // The object comes from new and nothing here keeps a pointer to it, so its lifetime is up to
    // the caller.
    static PersistentObject *create() { return new LinearFloatController(); }

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    float start_time() const override { return keys.start; }
    float end_time() const override { return keys.end; }
    bool loops() const override { return keys.loop; }
    using FloatController::evaluate;
    // Without the using line above, this override would hide the base class's other evaluate
    // overloads.
    void evaluate(float time, float &output) override;

    ControllerKeys<float> keys;
};

class LinearVector3Controller : public Vector3Controller {
public:
    static constexpr uint32_t TYPE_ID = 0x26A5128C;
    static PersistentObject *create() { return new LinearVector3Controller(); }

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }
    void load(Archive &archive, ReferenceMap &references) override;
    void save(Archive &archive, ReferenceMap &references) const override;

    float start_time() const override { return keys.start; }
    float end_time() const override { return keys.end; }
    bool loops() const override { return keys.loop; }
    using Vector3Controller::evaluate;
    void evaluate(float time, Vector3 &output) override;

    ControllerKeys<Vector3> keys;
};

} // namespace vko
