#pragma once

// The description of a wheeled vehicle, read from an object file's
// "vehicle" element: the chassis body, the wheels with their suspension and
// tires, the engine's torque curve and the steering. The object data keeps
// one per file; each vehicle made from it keeps its own copy.

#include "platform/physx/shape.h"
#include "veskox/collections/symboltable.h"
#include "platform/physx/material.h"
#include "veskox/math/vector3.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class Node;

class VehicleInfoInterface {
public:
    virtual ~VehicleInfoInterface() = default;
    virtual uint32_t type_id() const = 0;
};

class VehicleInfo : public VehicleInfoInterface {
public:
    static constexpr uint32_t TYPE_ID = 0xDD26F9D4;
    // Wheel shapes are named from a table of this many names.
    static constexpr size_t MAX_WHEELS = 10;

    struct WheelInfo {
        idstring object; // empty: no visible wheel
        float radius = 40.0f; // cm
        float width = 20.0f; // cm, drawing only
        float mass = 10.0f;
        float transmission_ratio = 0.25f;
        bool steering = true;
        float braking_torque = 2000.0f;
        float handbrake = 1.0f;
        Vector3 hardpoint{0.0f, 0.0f, 0.0f}; // cm, chassis actor frame
        Vector3 suspension_direction{0.0f, 0.0f, -1.0f};
        float suspension_length = 35.0f; // cm
        float suspension_strength = 2100.0f;
        float suspension_damper = 500.0f;
        float suspension_target = 0.0f;
        float lateral_tire_stiffness = 1000000.0f;
        float longitudinal_tire_stiffness = 1000000.0f;
    };

    uint32_t type_id() const override { return TYPE_ID; }

    // A description of the defaults with the element applied; the caller owns it.
    static std::unique_ptr<VehicleInfo> create(const Node &node);
    void read(const Node &node);
    // Why no vehicle can be made of this description (its wheel table, a
    // value that divides by zero, a torque that is not a finite number,
    // named with its value), or empty when one can.
    std::string refusal() const;
    // The wheel shape of wheel i (below MAX_WHEELS) in metres, with the
    // scene's index of the friction-free wheel material.
    px::WheelShapeDesc make_wheel_shape_desc(size_t i, uint16_t material_index) const;
    // That material: no friction, no restitution.
    static px::MaterialDesc wheel_material();

    idstring name;
    idstring chassis_body;
    float chassis_mass = -1.0f; // 0 or less keeps the body's own
    Vector3 center_of_mass_offset{0.0f, 0.0f, 0.0f}; // cm
    Vector3 inertia_multiplier{1.0f, 1.0f, 1.0f};
    std::vector<WheelInfo> wheels;
    float max_steering_angle = 0.6108653f; // radians (35 degrees)
    idstring steering_type{"normal"}; // only "tank" means anything
    float engine_torque = 500.0f;
    float min_rpm = 1000.0f;
    float opt_rpm = 5500.0f;
    float max_rpm = 7500.0f;
    float torque_at_min_rpm = 0.8f;
    float torque_at_max_rpm = 0.8f;

private:
    void read_chassis(const Node &node);
    void read_wheels(const Node &node);
    void read_steering(const Node &node);
    void read_engine(const Node &node);
};

} // namespace vko
