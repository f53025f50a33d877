#pragma once

// Channels built from three float channels: a Vector3 from its components
// and a rotation from three Euler angles (radians). Their record after the
// name is the three channels' reference ids; a missing channel is 0.

#include "veskox/channels/controller.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/persistent/referencemap.h"

namespace vko {

// What the two share: three float channels, each may be null.
template <class Base, uint32_t ID> class ThreeChannelController : public Base {
public:
    static constexpr uint32_t TYPE_ID = ID;

    bool is_kind_of(uint32_t type_id) const override { return type_id == ID || Base::is_kind_of(type_id); }
    uint32_t type_id() const override { return ID; }

    void load(Archive &archive, ReferenceMap &references) override
    {
        Base::load(archive, references);
        read_fields_of(*this, [&] {
            for (FloatController *&channel : channels)
                read_reference(archive, references, channel);
        });
    }
    void save(Archive &archive, ReferenceMap &references) const override
    {
        Base::save(archive, references);
        for (const FloatController *channel : channels)
            write_reference(archive, references, channel);
    }

    FloatController *channels[3] = {nullptr, nullptr, nullptr};

protected:
    // The smallest start and the largest end of the existing channels, each
    // from its own seed; both 0 when there is none.
    float earliest_start() const;
    float latest_end(float seed) const;
    bool complete() const { return channels[0] && channels[1] && channels[2]; }
};

class XYZVector3Controller final : public ThreeChannelController<Vector3Controller, 0x33DA0FC4> {
public:
    float start_time() const override { return earliest_start(); }
    float end_time() const override { return latest_end(-3.4028235e38f); }

    // Each channel writes its component; a missing one leaves it. A
    // component that is not finite afterwards is an engine error.
    void evaluate(const float &time, Vector3 &output) override;
};

class EulerRotationController final : public ThreeChannelController<RotationController, 0x033606E8> {
public:
    float start_time() const override { return earliest_start(); }
    // Seeded with the smallest normal float: channels that all end at or
    // before 0 report it.
    float end_time() const override { return latest_end(1.1754944e-38f); }

    // Nothing unless all three angle channels exist.
    void evaluate(const float &time, GQuat &output) override;
    void evaluate_matrix(const float &time, Matrix4 &output) override;

private:
    bool angles_matrix(float time, Matrix4 &output);
};

} // namespace vko
