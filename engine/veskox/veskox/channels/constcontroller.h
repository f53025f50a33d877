/*
 * Builds the constant channels from one template, which adds a type id, a stored value and its
 * loading and saving to the channel base it is given. The base reads and writes its part of the
 * record before the value, and evaluating copies the value out whatever the time. The rotation
 * channel adds a matrix form of the same value.
 */
#pragma once

// Channels that never change: a float, a Vector3 and a rotation. Their
// record after the name is the value's bytes.

#include "veskox/channels/controller.h"
#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"

namespace vko {

template <class Base, uint32_t ID> class ConstController : public Base {
public:
    using Value = typename Base::Value;
    static constexpr uint32_t TYPE_ID = ID;

    // Falls back to the base, so a channel also answers to its value tag and the ids above it.
    bool is_kind_of(uint32_t type_id) const override { return type_id == ID || Base::is_kind_of(type_id); }
    uint32_t type_id() const override { return ID; }

    void load(Archive &archive, ReferenceMap &references) override
    {
        Base::load(archive, references);
        // Runs after the base load, because the name comes first in the record and save writes in
        // that same order.
        read_fields_of(*this, [&] { read_field(archive, value); });
    }
    void save(Archive &archive, ReferenceMap &references) const override
    {
        Base::save(archive, references);
        write_field(archive, value);
    }

    void evaluate(const float &, Value &output) override { output = value; }

    // The braces make a new float channel hold 0 instead of an indeterminate value.
    Value value{};
};

class ConstFloatController final : public ConstController<FloatController, 0x2060697E> {};
class ConstVector3Controller final : public ConstController<Vector3Controller, 0x5B0168D0> {};

class ConstRotationController final : public ConstController<RotationController, 0x2E540F3C> {
public:
    // Converted afresh on every call, so a change to value needs no cached matrix refreshed.
    void evaluate_matrix(const float &, Matrix4 &output) override { output = rotation_matrix(value); }
};

} // namespace vko
