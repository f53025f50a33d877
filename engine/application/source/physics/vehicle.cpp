/*
 * Turns gas, brake, handbrake and steering inputs into wheel commands and places the visible
 * wheels from what the physics reports back. Activation adjusts the chassis actor and creates the
 * wheel shapes; deactivation reverses the inertia scaling and the center of mass offset and
 * releases the shapes. In between, update() runs drive_update() and then update_wheels() while the
 * chassis is awake. Mass and inertia are written to the actor directly, so a running simulation
 * step is fetched first, while the motor, brake, steering and tire settings go through the physics
 * queue. The description and the wheel list share their indices throughout.
 */
#include "physics/vehicle.h"

#include "physics/body.h"
#include "physics/physicsdummyanimatable.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "platform/physx/actor.h"
#include "utility/debugflags.h"
#include "veskox/render/lineobject3d.h"
#include "veskox/scene/object3d.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vko {

namespace {

// The checks' source and lines, as error handlers match them.
const char *const SOURCE = "physics/vehicle";
constexpr int TYPE_LINE = 427;
constexpr int CHASSIS_LINE = 450;
constexpr int ACTOR_LINE = 486;

// 60 / (2 pi), so an axle turning at 10 radians per second makes about 95.5 rpm.
constexpr float RPM_PER_RADIAN_PER_SECOND = 9.549296f;
constexpr double TWO_PI = 6.2831854820251465; // the float nearest 2 pi, as a double
// The standstill blend: below this speed (m/s) without gas the tires stiffen.
constexpr float STANDSTILL_SPEED = 0.2f;
constexpr float STANDSTILL_STIFFNESS = 1e20f;
constexpr float SMALLEST_SLIP = 1.1754944e-38f;
constexpr uint32_t WHEEL_COLOR = 0xFFFF0000;
constexpr uint32_t GENERAL_LINES = 0; // the root's first debug line object

// A function-local static is built on first use, so a reader can be handed in whatever the order
// of static initialization.
std::function<bool()> &client_reader()
{
    static std::function<bool()> reader;
    return reader;
}

bool network_is_client()
{
    // Without a reader the answer is false, so the wheels are then placed as on a machine that is
    // not a client.
    const std::function<bool()> &reader = client_reader();
    return reader && reader();
}

// The scale converts units as well: 0.01 takes centimetres to the metres of the physics, 100 takes
// them back, and 1 suits directions.
px::Vec3 to_px(const Vector3 &v, float scale) { return {v.x * scale, v.y * scale, v.z * scale}; }
Vector3 from_px(const px::Vec3 &v, float scale) { return {v.x * scale, v.y * scale, v.z * scale}; }

// Rodrigues' rotation of v about axis, in radians. The axis must have unit length, or the result
// is scaled and skewed; x turned by a quarter turn about z gives y.
Vector3 rotated(const Vector3 &v, const Vector3 &axis, float angle)
{
    const float c = std::cos(angle), s = std::sin(angle);
    return v * c + cross(axis, v) * s + axis * (dot(axis, v) * (1.0f - c));
}

// Called before mass, inertia or shapes of the actor are touched directly, so that no step is
// still in progress at that moment.
void fetch_if_simulating()
{
    if (PhysicsScene *scene = PhysicsScene::active(); scene != nullptr && scene->simulating())
        scene->fetch_results();
}

// Returns the cached pointer by reference, so the lookup in show_vehicles() and the override for
// tests write the same one. Null means not found yet and makes the next call search again.
bool *&show_switch()
{
    static bool *flag = nullptr;
    return flag;
}

// The switch is found by name once there are switches; its value is read
// every frame.
bool show_vehicles()
{
    bool *&flag = show_switch();
    if (flag == nullptr && DebugFlags::instance() != nullptr)
        flag = &DebugFlags::instance()->flag(idstring("show_vehicles"));
    return flag != nullptr && *flag;
}

// The queue is dereferenced unchecked, so it has to exist before a vehicle is activated and until
// it has been deactivated.
PhysicsQueue &queue() { return *PhysicsQueue::instance(); }

} // namespace

void Vehicle::set_client_reader(std::function<bool()> reader) { client_reader() = std::move(reader); }

void Vehicle::use_debug_switch_for_tests(bool *flag) { show_switch() = flag; }

std::unique_ptr<Vehicle> Vehicle::create(const VehicleInfoInterface &info, const VehicleModel &model)
{
    // The type id is checked first because the static_cast below is only valid for a real
    // VehicleInfo.
    if (info.type_id() != VehicleInfo::TYPE_ID)
        raise_assertion(SOURCE, TYPE_LINE, "(unsigned int)info.type_id() == VehicleInfo::TYPE_ID", "");
    return std::make_unique<Vehicle>(static_cast<const VehicleInfo &>(info), model);
}

Vehicle::Vehicle(const VehicleInfo &info, const VehicleModel &model)
    : _info(info), _chassis(model.body(info.chassis_body))
{
    static const idstring type_name("Vehicle");
    set_name(type_name);
    if (_chassis == nullptr)
        raise_assertion(SOURCE, CHASSIS_LINE, "_body", "[Vehicle] Could not find chassis body.");
    for (const VehicleInfo::WheelInfo &described : _info.wheels) {
        // The entry is added before the name is looked at, so a wheel without an object still
        // takes its place and _wheels[i] stays paired with _info.wheels[i].
        Wheel &wheel = _wheels.emplace_back();
        if (described.object == idstring())
            continue;
        wheel.object = model.object(described.object);
        if (wheel.object == nullptr)
            ERR << "[Vehicle] Could not find wheel object " << described.object.c_str() << std::endl;
    }
}

Vehicle::~Vehicle()
{
    if (!_active)
        return;
    // A destructor is noexcept by default, so an exception leaving deactivate() would end the
    // program; it is logged instead.
    try {
        deactivate();
    } catch (const std::exception &error) {
        ERR << "[Vehicle] " << error.what() << std::endl;
    }
}

bool Vehicle::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || VehicleInterface::is_kind_of(type_id);
}

void Vehicle::add_dependencies(std::vector<Animatable *> &list)
{
    // The vehicle reads the chassis pose and the root object's matrix, so both the physics results
    // and that object must be up to date before it runs.
    list.push_back(PhysicsDummyAnimatable::instance());
    if (Object3D *object = _chassis->root_object())
        list.push_back(object);
}

void Vehicle::add_dependents(std::vector<Animatable *> &list)
{
    // The wheel objects get their world matrices from place_wheel(), so they have to come after
    // the vehicle in the update.
    for (const Wheel &wheel : _wheels)
        if (wheel.object != nullptr)
            list.push_back(wheel.object);
}

void Vehicle::activate()
{
    fetch_if_simulating(); // mass and inertia go to the actor itself, not through the queue
    px::Actor *actor = _chassis->actor();
    if (actor == nullptr) // checked before marking: a vehicle without its actor stays off
        raise_assertion(SOURCE, ACTOR_LINE, "_body->enabled()", "");
    _active = true;
    if (_info.chassis_mass > 0.0f)
        actor->set_mass(_info.chassis_mass);
    // The multiplier is applied to whatever tensor the actor has now, component by component, so
    // that deactivate() can divide it out again.
    const px::Vec3 inertia = actor->mass_space_inertia_tensor();
    const Vector3 &k = _info.inertia_multiplier;
    actor->set_mass_space_inertia_tensor({inertia.x * k.x, inertia.y * k.y, inertia.z * k.z});
    // The offset is described in centimetres and added to the actor's present center in metres: 50
    // becomes 0.5.
    const px::Vec3 center = actor->c_mass_local_pose().t + to_px(_info.center_of_mass_offset, 0.01f);
    queue().set_cmass_offset_local_position(*actor, center);
    create_wheel_shapes();
}

// Switched with its model, whose chassis may be off on its own: then the
// vehicle stays off and the line says why.
void Vehicle::set_active(bool active)
{
    // This test also keeps the activation steps from running twice in a row, which would multiply
    // the inertia and add the center offset a second time.
    if (active == _active)
        return;
    if (!active) {
        deactivate();
        return;
    }
    try {
        activate();
    } catch (const ErrorWithCStack &error) {
        ERR << error.what() << std::endl;
    }
}

// A multiplier component of 0 made that inertia 0; dividing would give NaN,
// so such a component is left as it is.
void Vehicle::deactivate()
{
    // Cleared before the actor is looked at, so the vehicle counts as off on either path below.
    _active = false;
    px::Actor *actor = _chassis->actor();
    if (actor == nullptr) {
        for (Wheel &wheel : _wheels)
            wheel.shape = {}; // gone with the actor
        return;
    }
    fetch_if_simulating();
    // Undone as activate() did it: the next activation starts from the actor's own values.
    const px::Vec3 center = actor->c_mass_local_pose().t - to_px(_info.center_of_mass_offset, 0.01f);
    queue().set_cmass_offset_local_position(*actor, center);
    px::Vec3 inertia = actor->mass_space_inertia_tensor();
    const Vector3 &k = _info.inertia_multiplier;
    // With a multiplier of 2, an inertia of 3 was raised to 6 by activate() and comes back to 3
    // here.
    inertia = {k.x != 0.0f ? inertia.x / k.x : inertia.x, k.y != 0.0f ? inertia.y / k.y : inertia.y,
               k.z != 0.0f ? inertia.z / k.z : inertia.z};
    actor->set_mass_space_inertia_tensor(inertia);
    release_wheel_shapes();
}

void Vehicle::create_wheel_shapes()
{
    fetch_if_simulating();
    px::Actor *actor = _chassis->actor();
    PhysicsScene *scene = PhysicsScene::active();
    const uint16_t material = scene != nullptr ? scene->material_index(VehicleInfo::wheel_material()) : 0;
    // The actor test sits in the loop condition, so without an actor no shape is made and the
    // wheels stay as they are.
    for (size_t i = 0; i < _wheels.size() && actor != nullptr; ++i) {
        const VehicleInfo::WheelInfo &described = _info.wheels[i];
        px::Shape *shape = actor->create_shape(_info.make_wheel_shape_desc(i, material));
        // A failed creation leaves an empty handle, and the per-frame loops pass over such a
        // wheel.
        _wheels[i].shape = shape != nullptr ? shape->handle() : px::Handle<px::Shape>();
        // A suspension of 20 and a radius of 35 start the wheel at 55 cm, fully extended, until
        // the first contact is read.
        _wheels[i].contact_distance = described.suspension_length + described.radius; // the farthest the ground can be
    }
}

void Vehicle::release_wheel_shapes()
{
    px::Actor *actor = _chassis->actor();
    for (Wheel &wheel : _wheels) {
        if (px::Shape *shape = wheel.shape.get(); shape != nullptr && actor != nullptr)
            queue().release_shape(*actor, *shape);
        // The handle is dropped at once although the release is only queued, so no later command
        // can be sent to a shape that is about to go.
        wheel.shape = {};
    }
}

void Vehicle::turn(float value)
{
    if (value == _turn) // an unchanged wheel leaves a sleeping chassis asleep
        return;
    _chassis->wake_up(1.0f);
    _turn = value;
}

void Vehicle::gas(float value)
{
    _gas = value;
    // Zero gas does not wake the chassis, so a vehicle left alone can fall asleep.
    if (value != 0.0f && _chassis->actor() != nullptr)
        _chassis->wake_up(1.0f);
}

// Engine speed follows from the wheels: a mean of 100 wheel rpm at the default gear ratio of 9
// reads 900. The sign is dropped, so driving backwards gives the same figure.
float Vehicle::rpm() const { return _gear_ratio * std::fabs(average_wheel_rpm()); }

float Vehicle::kmph() const
{
    if (_chassis->actor() == nullptr)
        return 0.0f;
    // For example, 1000 cm/s is 10 m/s and reads 36 km/h.
    return _chassis->velocity().length() * 0.01f * 3.6f; // cm/s to m/s to km/h
}

void Vehicle::set_wheel_radius(int32_t index, float radius)
{
    if (index < 0 || size_t(index) >= _wheels.size())
        throw ArgumentError("[Vehicle] set_wheel_radius: no wheel " + std::to_string(index));
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(radius > 0.0f))
        throw ArgumentError("[Vehicle] set_wheel_radius: the radius must be above 0");
    // Kept in the vehicle's own description, which place_wheel() reads each frame and
    // create_wheel_shapes() uses at the next activation.
    _info.wheels[size_t(index)].radius = radius;
    if (px::Shape *shape = _wheels[size_t(index)].shape.get(); _active && shape != nullptr)
        shape->set_radius(radius * 0.01f); // at once, as the wheel is read next
}

// The mean over the wheel shapes there are; a vehicle without any answers 0.
float Vehicle::average_wheel_rpm() const
{
    if (!_active)
        return 0.0f;
    float sum = 0.0f;
    size_t count = 0;
    for (const Wheel &wheel : _wheels) {
        if (const px::Shape *shape = wheel.shape.get()) {
            // The sign of the axle speed is kept, since reversing() depends on a mean below 0;
            // wheels turning in opposite directions cancel out.
            sum += shape->axle_speed() * RPM_PER_RADIAN_PER_SECOND;
            ++count;
        }
    }
    return count != 0 ? sum / float(count) : 0.0f;
}

// A curve of two straight lines that peaks at 1 at opt_rpm. Take min 1000, opt 4000 and max 6000
// with torques 0.5 at min and 0.6 at max: 2500 rpm gives 0.75, 5000 gives 0.8, 8000 gives 0.2, and
// from 9000 on the clamp holds it at 0.
float Vehicle::torque_factor(float e) const
{
    float f;
    if (e < _info.min_rpm) {
        f = _info.torque_at_min_rpm;
    } else if (e < _info.opt_rpm) {
        // Here min_rpm <= e < opt_rpm, so the divisor is above 0.
        const float t = (e - _info.min_rpm) / (_info.opt_rpm - _info.min_rpm);
        f = (1.0f - t) * _info.torque_at_min_rpm + t;
    } else { // the line goes on past the maximum until the clamp stops it
        const float t = (e - _info.opt_rpm) / (_info.max_rpm - _info.opt_rpm);
        f = _info.torque_at_max_rpm * t + (1.0f - t);
    }
    return std::clamp(f, 0.0f, 1.0f);
}

void Vehicle::update_animation() { update(TimerManager::instance()->game().delta_time()); }

void Vehicle::update(float dt)
{
    // Held gas renews the wake-up each frame, ahead of the sleep test below, so a driven vehicle
    // does not doze off.
    if (_gas != 0.0f)
        _chassis->wake_up(1.0f);
    const px::Actor *actor = _chassis->actor();
    if (actor != nullptr && !actor->is_sleeping() && _active) {
        drive_update();
        update_wheels(dt);
        return;
    }
    // Asleep, switched off or without an actor, the vehicle counts as standing on the ground: the
    // flight time is cleared and the ground time runs on.
    _flight_time = 0.0f;
    _ground_time += dt;
}

// Every motor command first, then the brakes, then the steering.
void Vehicle::drive_update()
{
    // Gas 1, gear ratio 9, an engine torque of 100 and a factor of 0.75 make 675, which each wheel
    // then scales by its own transmission ratio. Negative gas turns the sign and so drives
    // backwards.
    const float motor = _gas * _gear_ratio * _info.engine_torque *
                        torque_factor(_gear_ratio * std::fabs(average_wheel_rpm()));
    for (size_t i = 0; i < _wheels.size(); ++i)
        if (px::Shape *shape = _wheels[i].shape.get())
            queue().set_motor_torque(*shape, _info.wheels[i].transmission_ratio * motor);
    for (size_t i = 0; i < _wheels.size(); ++i) {
        // A handbrake of 0.8 on a wheel with a share of 0.5 gives 0.4; a brake of 0.6 is stronger,
        // so the wheel gets 0.6 of its braking torque. The two do not add up.
        const float hand = _info.wheels[i].handbrake * _handbrake;
        if (px::Shape *shape = _wheels[i].shape.get())
            // The stronger of the brake and this wheel's share of the handbrake.
            queue().set_brake_torque(*shape, _info.wheels[i].braking_torque * (hand < _brake ? _brake : hand));
    }
    static const idstring tank("tank");
    const float steer = _turn * _info.max_steering_angle;
    for (size_t i = 0; i < _wheels.size(); ++i) {
        px::Shape *shape = _wheels[i].shape.get();
        if (shape == nullptr)
            continue;
        // With a steering type other than tank, the wheels that do not steer get no command here
        // and keep their angle.
        if (_info.wheels[i].steering)
            queue().set_steer_angle(*shape, steer);
        else if (_info.steering_type == tank) // the wheels that do not steer turn the other way
            queue().set_steer_angle(*shape, -steer);
    }
}

void Vehicle::update_wheels(float dt)
{
    const bool show = show_vehicles();
    // Dereferenced without a test: update() has already made sure that there is an actor.
    const px::Actor &actor = *_chassis->actor();
    const px::Vec3 v = actor.linear_velocity();
    const px::Vec3 z = actor.global_orientation().column(2);
    // Removes the part of the velocity along the chassis's own z axis, so that bouncing on the
    // suspension does not pass for driving.
    const float level_speed = (v - z * v.dot(z)).magnitude();
    float a = 0.0f, w = 1.0f; // at walking pace without gas the tires hold the vehicle
    if (level_speed < STANDSTILL_SPEED && _gas == 0.0f) {
        // w is the share of the normal tire and a that of the stiff one. At 0.05 m/s w is 0.25 and
        // a is 0.75; at a full stop only the stiff one is left, and from 0.2 m/s up or with gas
        // only the normal one.
        w = level_speed / STANDSTILL_SPEED;
        a = 1.0f - w;
    }
    bool touched = false;
    for (size_t i = 0; i < _wheels.size(); ++i) {
        px::Shape *shape = _wheels[i].shape.get();
        if (shape == nullptr)
            continue;
        const VehicleInfo::WheelInfo &described = _info.wheels[i];
        // Starts from a copy of the wheel's present function, so the fields not set here keep
        // their values.
        px::TireFunctionDesc lateral = shape->wheel()->lateral_tire_force_function;
        // At a full stop w is 0, and SMALLEST_SLIP keeps the extremum slip just above 0. In normal
        // driving the result is 1.
        lateral.extremum_slip = a * SMALLEST_SLIP + w;
        // The stiff term is so large that it rules as soon as a is above 0: at 0.19 m/s a is about
        // 0.05 and the factor is already near 5e18.
        lateral.stiffness_factor = described.lateral_tire_stiffness * w + a * STANDSTILL_STIFFNESS;
        queue().set_lateral_tire_function(*shape, lateral);
        px::TireFunctionDesc longitudal = shape->wheel()->longitudal_tire_force_function;
        longitudal.stiffness_factor = described.longitudinal_tire_stiffness * w + a * STANDSTILL_STIFFNESS;
        longitudal.extremum_slip = lateral.extremum_slip;
        queue().set_longitudal_tire_function(*shape, longitudal);
        if (_wheels[i].object != nullptr || show)
            place_wheel(_wheels[i], described, *shape, dt, show, touched);
    }
    // One wheel with contact is enough to be on the ground. The two times exclude each other:
    // whichever state holds adds dt and clears the other.
    if (touched) {
        _flight_time = 0.0f;
        _ground_time += dt;
    } else {
        _flight_time += dt;
        _ground_time = 0.0f;
    }
}

void Vehicle::place_wheel(Wheel &wheel, const VehicleInfo::WheelInfo &info, px::Shape &shape, float dt, bool show,
                          bool &touched)
{
    // Column 0 of the pose serves as the unsteered axle and column 1 as the upward suspension
    // axis. Positions are taken to centimetres, directions are left unscaled.
    const px::Pose pose = shape.global_pose();
    const Vector3 x = from_px(pose.M.column(0), 1.0f);
    const Vector3 y = from_px(pose.M.column(1), 1.0f);
    const Vector3 p = from_px(pose.t, 100.0f);
    px::WheelContactData contact;
    if (shape.contact(contact) != nullptr) {
        const Vector3 c = from_px(contact.contact_point, 100.0f);
        // The depth of the contact point below the shape's origin along the suspension, limited to
        // its full reach. Without contact the last distance stays, so a wheel that lifts off is
        // not moved along its suspension.
        wheel.contact_distance = std::min(-dot(c - p, y), info.suspension_length + info.radius);
        touched = true;
    }
    // A contact 45 cm down with a radius of 35 puts the wheel's center 10 cm below the origin.
    Vector3 center = p - y * (wheel.contact_distance - info.radius);
    if (network_is_client()) // the wheels follow the chassis as it is shown
        if (const Object3D *object = _chassis->root_object())
            center += object->world_matrix().translation() - _chassis->world_position();
    const Vector3 axle = rotated(x, y, shape.wheel()->steer_angle);
    // Wrapped to less than one full turn so that the float does not lose precision on a long
    // drive: 6.2 plus 0.02 s at 10 radians per second is 6.4 and becomes about 0.117. fmod keeps
    // the sign, so rolling backwards gives negative angles.
    wheel.rolling_angle = float(std::fmod(double(wheel.rolling_angle + dt * shape.axle_speed()), TWO_PI));
    const Vector3 up = rotated(y, axle, wheel.rolling_angle);
    // Flipped only after the roll was applied about the unflipped axle, so the wheels of both
    // sides roll the same way.
    const Vector3 side = info.hardpoint.x > 0.0f ? -axle : axle; // right-hand wheels face outwards
    Matrix4 m = Matrix4::identity();
    // Taken from side and up, this row flips along with side, so the matrix stays a rotation and
    // does not mirror the wheel object.
    m.set_row(0, cross(side, up));
    m.set_row(1, side);
    m.set_row(2, up);
    m.set_row(3, center);
    if (show && Vesko::instance() != nullptr)
        Vesko::instance()->debug_line_object(GENERAL_LINES)
            .add_cylinder(center - side * (info.width * 0.5f), center + side * (info.width * 0.5f), info.radius,
                          WHEEL_COLOR, 20, 4, 10);
    // The object may be null here, since a wheel without one is still placed for the debug
    // drawing.
    if (wheel.object != nullptr)
        wheel.object->set_world_matrix(m);
}

namespace {

// drive(number, number, boolean, boolean): kept for old scripts, does nothing.
int drive(lua_State *, Vehicle &)
{
    // The arguments are not read, and the 0 returned tells Lua that there are no results.
    WRN << "Vehicle::drive is deprecated" << std::endl;
    return 0;
}

} // namespace

void ScriptBinding<VehicleInterface>::methods(ScriptMethods<VehicleInterface> &) {}

// The setters for brake, handbrake and gear ratio only store their value; it reaches the wheels at
// the next drive_update(), which needs an active and awake vehicle.
void ScriptBinding<Vehicle>::methods(ScriptMethods<Vehicle> &m)
{
    m.method<&Vehicle::turn>("turn");                         // turn(number): wakes the chassis on a change
    m.method<&Vehicle::gas>("gas");                           // gas(number)
    m.method<&Vehicle::brake>("brake");                       // brake(number)
    m.method<&Vehicle::handbrake>("handbrake");               // handbrake(number)
    m.method<&Vehicle::gear_ratio>("gear_ratio");             // gear_ratio(number): a setter
    m.method<&Vehicle::rpm>("rpm");                           // rpm() -> number
    m.method<&Vehicle::kmph>("kmph");                         // kmph() -> number
    m.method<&Vehicle::mph>("mph");                           // mph() -> number
    m.method<&Vehicle::reversing>("reversing");               // reversing() -> boolean
    m.method<&Vehicle::flight_time>("flight_time");           // flight_time() -> seconds
    m.method<&Vehicle::ground_time>("ground_time");           // ground_time() -> seconds
    m.method<&Vehicle::set_wheel_radius>("set_wheel_radius"); // set_wheel_radius(index from 0, cm)
    m.custom<&drive>("drive");                                // drive(number, number, boolean, boolean)
}

} // namespace vko
