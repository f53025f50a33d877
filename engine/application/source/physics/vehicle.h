#pragma once

// A wheeled vehicle made of a scene model: its chassis body carries one
// wheel shape per described wheel while active; the script's inputs become
// motor, brake and steering commands per wheel each frame, and the visible
// wheel objects are placed on their suspension, steered and rolled. It sits
// in its model's animation update after the physics results and the
// chassis object. Main thread only.

#include "physics/vehicleinfo.h"
#include "physics/vehicleinterface.h"
#include "platform/physx/handle.h"
#include "platform/physx/shape.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Object3D;
class Vehicle;
VKO_SCRIPT_CLASS(Vehicle, "Vehicle", VehicleInterface);

// What a vehicle asks of the scene model it is made of, which sits above
// the physics and hands itself in through this.
class VehicleModel {
public:
    virtual ~VehicleModel() = default;
    // Null when the model has none of the name.
    virtual ps3_name_collision::Body *body(idstring name) const = 0;
    virtual Object3D *object(idstring name) const = 0;
};

class Vehicle : public VehicleInterface, public ScriptReference<Vehicle> {
public:
    static constexpr uint32_t TYPE_ID = 0xD6AF9C1E;
    VKO_SCRIPT_OBJECT(Vehicle, push_cached_handle)
    static constexpr float GROUND_TIME_AT_START = 100000.0f;
    static constexpr float DEFAULT_GEAR_RATIO = 9.0f;

    struct Wheel {
        Object3D *object = nullptr; // not owned; none when not described or not found
        px::Handle<px::Shape> shape; // none while inactive
        float rolling_angle = 0.0f; // radians
        float contact_distance = 0.0f; // cm, from the shape's origin down to the ground
    };

    // Raises when the description is not a VehicleInfo or the model lacks
    // the chassis body; a missing wheel object is logged only.
    static std::unique_ptr<Vehicle> create(const VehicleInfoInterface &info, const VehicleModel &model);
    Vehicle(const VehicleInfo &info, const VehicleModel &model);
    // Undoes an activation in force; never throws.
    ~Vehicle() override;

    bool is_kind_of(uint32_t type_id) const override;
    // update(dt) at the game clock's frame time.
    void update_animation() override;
    // The frame: drive and wheels while active and awake, else only the times.
    void update(float dt);
    void add_dependencies(std::vector<Animatable *> &list) override;
    void add_dependents(std::vector<Animatable *> &list) override;
    // Raises, leaving the vehicle inactive, when the chassis has no actor.
    void activate() override;
    void set_active(bool active) override;
    void deactivate();
    void create_wheel_shapes();
    void release_wheel_shapes();
    // The queued wheel commands of this frame's inputs.
    void drive_update();
    // The tire functions, the wheel objects and the flight and ground times.
    void update_wheels(float dt);

    // Script inputs, kept across activation changes.
    void turn(float value);
    void gas(float value);
    void brake(float value) { _brake = value; }
    void handbrake(float value) { _handbrake = value; }
    void gear_ratio(float value) { _gear_ratio = value; }
    float rpm() const;
    float kmph() const;
    float mph() const { return kmph() * 0.6213882f; }
    bool reversing() const { return average_wheel_rpm() < 0.0f; }
    float flight_time() const { return _flight_time; }
    float ground_time() const { return _ground_time; }
    // Raises (a script error) for an index outside the wheels or a radius
    // not above 0.
    void set_wheel_radius(int32_t index, float radius);
    // Signed, 0 while inactive or without wheel shapes.
    float average_wheel_rpm() const;
    // The engine's share of its peak torque at that engine rpm.
    float torque_factor(float engine_rpm) const;

    const VehicleInfo &info() const { return _info; }
    ps3_name_collision::Body &chassis() const { return *_chassis; }
    const std::vector<Wheel> &wheels() const { return _wheels; }
    bool active() const { return _active; }

    // Whether the network runs as a client; the network above hands it in.
    static void set_client_reader(std::function<bool()> reader);
    // In place of the "show_vehicles" switch; null finds the switch again.
    static void use_debug_switch_for_tests(bool *flag);

private:
    void place_wheel(Wheel &wheel, const VehicleInfo::WheelInfo &info, px::Shape &shape, float dt, bool show,
                     bool &touched);

    VehicleInfo _info;
    ps3_name_collision::Body *_chassis;
    std::vector<Wheel> _wheels;
    float _flight_time = 0.0f;
    float _ground_time = GROUND_TIME_AT_START;
    bool _active = false;
    float _gas = 0.0f;
    float _turn = 0.0f;
    float _handbrake = 0.0f;
    float _brake = 0.0f;
    float _gear_ratio = DEFAULT_GEAR_RATIO;
};

} // namespace vko
