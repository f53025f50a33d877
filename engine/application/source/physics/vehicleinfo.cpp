/*
 * Turns a vehicle element into a VehicleInfo and each of its wheels into a PhysX wheel shape
 * description. create() starts from the defaults and read() hands every known child element to its
 * own reader. Reading does not judge the values: refusal() does, and it should come back empty
 * before make_wheel_shape_desc() is used, which divides by a wheel's suspension length and mass.
 * Lengths stay in cm until that last step turns them into metres.
 */
#include "physics/vehicleinfo.h"

#include "veskox/config/node.h"
#include "veskox/utility/text.h"

#include <cmath>
#include <string>
#include <utility>

namespace vko {

namespace {

constexpr float DEGREES_TO_RADIANS = 0.017453292f;
// No attribute sets the tire stiffnesses: every wheel gets these.
constexpr float TIRE_STIFFNESS = 1000000.0f;

// Begins with the defaults of WheelInfo, so a wheel element without attributes still gives a
// complete wheel.
VehicleInfo::WheelInfo read_wheel(const Node &node)
{
    VehicleInfo::WheelInfo wheel;
    wheel.object = node.parameter_idstring(idstring("object"));
    node.read_float(wheel.radius, idstring("radius"));
    node.read_float(wheel.width, idstring("width"));
    node.read_float(wheel.mass, idstring("mass"));
    node.read_float(wheel.transmission_ratio, idstring("transmission_ratio"));
    node.read_bool(wheel.steering, idstring("is_steering"));
    node.read_float(wheel.braking_torque, idstring("braking_torque"));
    node.read_float(wheel.handbrake, idstring("handbrake"));
    node.read_vector3(wheel.hardpoint, idstring("hardpoint"));
    node.read_vector3(wheel.suspension_direction, idstring("suspension_direction"));
    node.read_float(wheel.suspension_length, idstring("suspension_length"));
    node.read_float(wheel.suspension_strength, idstring("suspension_strength"));
    node.read_float(wheel.suspension_damper, idstring("suspension_damper"));
    node.read_float(wheel.suspension_target, idstring("suspension_target"));
    wheel.lateral_tire_stiffness = TIRE_STIFFNESS;
    wheel.longitudinal_tire_stiffness = TIRE_STIFFNESS;
    return wheel;
}

} // namespace

std::unique_ptr<VehicleInfo> VehicleInfo::create(const Node &node)
{
    auto info = std::make_unique<VehicleInfo>();
    info->read(node);
    return info;
}

// Children may come in any order, and unknown names are passed over. Wheels add up: a second
// "wheels" element, or a second read() on the same object, appends to the list instead of
// replacing it.
void VehicleInfo::read(const Node &node)
{
    static const idstring chassis("chassis"), wheels_("wheels"), steering("steering"), engine("engine");
    name = node.parameter_idstring(idstring("name"));
    for (const Node &child : node.children()) {
        if (child.name() == chassis)
            read_chassis(child);
        else if (child.name() == wheels_)
            read_wheels(child);
        else if (child.name() == steering)
            read_steering(child);
        else if (child.name() == engine)
            read_engine(child);
    }
}

void VehicleInfo::read_chassis(const Node &node)
{
    static const idstring body("body");
    // Without the attribute the name is left empty.
    chassis_body = node.require_parameter(body) ? node.parameter_idstring(body) : idstring();
    node.read_float(chassis_mass, idstring("mass"));
    node.read_vector3(center_of_mass_offset, idstring("center_of_mass_offset"));
    node.read_vector3(inertia_multiplier, idstring("inertia_multiplier"));
}

void VehicleInfo::read_wheels(const Node &node)
{
    static const idstring wheel("wheel");
    for (const Node &child : node.children())
        if (child.name() == wheel)
            wheels.push_back(read_wheel(child));
}

void VehicleInfo::read_steering(const Node &node)
{
    // Converted only when the attribute was read, since the default is in radians already: "45"
    // becomes 0.7854, but converting the default 0.6108653 again would leave about 0.0107.
    if (node.read_float(max_steering_angle, idstring("max_angle")))
        max_steering_angle *= DEGREES_TO_RADIANS;
    node.read_idstring(steering_type, idstring("type"));
}

void VehicleInfo::read_engine(const Node &node)
{
    node.read_float(engine_torque, idstring("torque"));
    node.read_float(min_rpm, idstring("min_rpm"));
    node.read_float(opt_rpm, idstring("opt_rpm"));
    node.read_float(max_rpm, idstring("max_rpm"));
    node.read_float(torque_at_min_rpm, idstring("torque_at_min_rpm"));
    node.read_float(torque_at_max_rpm, idstring("torque_at_max_rpm"));
}

// Each of these gave an infinite or undefined value at run time: the
// suspension scale divides by the length, the inverse wheel mass by the
// mass, the torque curve by its two rpm spans; a torque that is no finite
// number reaches the wheels as one.
std::string VehicleInfo::refusal() const
{
    const auto not_finite = [](const char *what, float value) {
        return std::string(what) + " " + general_number_text(value) + " is not a finite number";
    };
    // The count comes first because the shape names come from a table of MAX_WHEELS entries. The
    // checks stop at the first problem found, so a description with several reports one.
    if (wheels.size() > MAX_WHEELS)
        return "more than 10 wheels";
    for (const WheelInfo &wheel : wheels) {
        // Written as "not above 0" so that NaN, which fails every comparison, is refused along
        // with 0 and negative lengths.
        if (!(wheel.suspension_length > 0.0f))
            return "a wheel's suspension length is not above 0";
        if (!(wheel.mass > 0.0f))
            return "a wheel's mass is not above 0";
        if (!std::isfinite(wheel.braking_torque))
            return not_finite("a wheel's braking_torque", wheel.braking_torque);
    }
    // Only equal values are refused, as they make the span that is divided by 0: an optimum of
    // 5500 with a maximum of 5500 has no slope.
    if (min_rpm == opt_rpm)
        return "the minimum rpm equals the optimal rpm";
    if (opt_rpm == max_rpm)
        return "the optimal rpm equals the maximum rpm";
    for (const auto &[what, value] : {std::pair{"the engine's torque", engine_torque},
                                      std::pair{"the engine's torque_at_min_rpm", torque_at_min_rpm},
                                      std::pair{"the engine's torque_at_max_rpm", torque_at_max_rpm}})
        if (!std::isfinite(value))
            return not_finite(what, value);
    return std::string();
}

px::MaterialDesc VehicleInfo::wheel_material()
{
    px::MaterialDesc material; // all friction and restitution 0, average combines
    material.dir_of_anisotropy = {1.0f, 0.0f, 0.0f};
    material.flags = px::MATERIAL_DISABLE_FRICTION; // the tire functions give the grip
    return material;
}

// at() raises for an i past the wheel list, while the name table needs i below MAX_WHEELS, which
// the count check in refusal() ensures.
px::WheelShapeDesc VehicleInfo::make_wheel_shape_desc(size_t i, uint16_t material_index) const
{
    // Static: the shape keeps the pointer, not a copy.
    static const char *const NAMES[MAX_WHEELS] = {"wheel 1", "wheel 2", "wheel 3", "wheel 4", "wheel 5",
                                                  "wheel 6", "wheel 7", "wheel 8", "wheel 9", "wheel 10"};
    const WheelInfo &wheel = wheels.at(i);
    px::WheelShapeDesc desc;
    desc.name = NAMES[i];
    desc.local_pose.t = {wheel.hardpoint.x * 0.01f, wheel.hardpoint.y * 0.01f, wheel.hardpoint.z * 0.01f};
    // y along the suspension's retraction, z along the chassis's y; not
    // normalised, as the direction was written.
    const Vector3 u = -wheel.suspension_direction;
    // The shape's axes are the columns: y is u, z is (0, 1, 0) and x is their cross product (-u.z,
    // 0, u.x). For the default direction (0, 0, -1), u is (0, 0, 1) and the rows come out as (-1,
    // 0, 0), (0, 0, 1) and (0, 1, 0).
    desc.local_pose.M.row[0] = {-u.z, u.x, 0.0f};
    desc.local_pose.M.row[1] = {0.0f, u.y, 1.0f};
    desc.local_pose.M.row[2] = {u.x, u.z, 0.0f};
    desc.material_index = material_index;
    desc.group = 0;
    desc.groups_mask = {16, 0, 0, 0};
    // With the default length of 35 and radius of 40 this is 75 / 35, about 2.14, which takes the
    // spring from 2100 to 4500 and the damper from 500 to about 1071. Spring, damper and target
    // are scaled; the travel is not. A length of 0 would divide by zero here.
    const float scale = (wheel.suspension_length + wheel.radius) / wheel.suspension_length;
    desc.radius = wheel.radius * 0.01f;
    desc.suspension_travel = wheel.suspension_length * 0.01f;
    desc.suspension_spring = wheel.suspension_strength * scale;
    desc.suspension_damper = wheel.suspension_damper * scale;
    desc.suspension_target_value = wheel.suspension_target * scale * 0.01f;
    // Starts from PhysX's default tire function and replaces the stiffness alone, so the slip and
    // force values of the curve stay at their defaults.
    desc.longitudal_tire_force_function = {};
    desc.longitudal_tire_force_function.stiffness_factor = wheel.longitudinal_tire_stiffness;
    desc.lateral_tire_force_function = {};
    desc.lateral_tire_force_function.stiffness_factor = wheel.lateral_tire_stiffness;
    desc.inverse_wheel_mass = 1.0f / wheel.mass;
    desc.wheel_flags = px::WHEEL_AXIS_CONTACT_NORMAL | px::WHEEL_INPUT_LNG_SLIPVELOCITY;
    return desc;
}

} // namespace vko
