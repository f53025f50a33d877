// One frame of 100 four-wheel vehicles driving on a plane: through the
// engine (each vehicle's frame step, its five queued wheel commands per
// wheel, then the physics step with the layer's ray-cast wheels), against
// 100 of Bullet's btRaycastVehicle of the same layout, mass and suspension
// in one run. Each round builds its world and lets the cars settle
// untimed, then times 60 frames of driving.

#include "bench/physxbench.h"
#include "tests/support/vehicleworld.h"

#include <BulletDynamics/Vehicle/btRaycastVehicle.h>
#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <memory>
#include <vector>

namespace {

constexpr int VEHICLES = 100;
constexpr int FRAMES = 60;
constexpr int SETTLE = 20;
constexpr float STEP = 1.0f / 60.0f;
constexpr float GAS = 0.3f;
constexpr float MASS = 400.0f;
// The description's defaults in the SDK's units: radius and travel in m,
// spring and damper scaled by (travel + radius) / travel.
constexpr float RADIUS = 0.4f;
constexpr float TRAVEL = 0.35f;
constexpr float SPRING = 2100.0f * 75.0f / 35.0f;
constexpr float DAMPER = 500.0f * 75.0f / 35.0f;
// Gas x gear ratio x torque x the factor at standstill, a quarter per wheel, at the rim.
constexpr float WHEEL_FORCE = GAS * 9.0f * 500.0f * 0.8f * 0.25f / RADIUS;

// 10 m apart, in cm.
vko::Vector3 grid(int i) { return {float(i % 10 - 5) * 1000.0f, float(i / 10 - 7) * 1000.0f, 55.0f}; }

// The world outlives the rounds: its physics settings are the process's.
vko::testing::VehicleWorld &engine_world()
{
    static vko::testing::VehicleWorld world;
    return world;
}

struct EngineCars {
    vko::testing::VehicleWorld &world = engine_world();
    std::vector<std::unique_ptr<vko::Vehicle>> cars;

    EngineCars()
    {
        const std::unique_ptr<vko::VehicleInfo> info = vko::testing::vehicle_info(vko::testing::FOUR_WHEELS);
        for (int i = 0; i < VEHICLES; ++i) {
            cars.push_back(vko::Vehicle::create(*info, world.add_hull(grid(i))));
            cars.back()->activate();
        }
        for (int s = 0; s < SETTLE; ++s)
            frame();
        for (auto &car : cars)
            car->gas(GAS);
    }
    ~EngineCars()
    {
        cars.clear();
        world.remove_hulls();
    }
    float mean_kmph() const
    {
        float sum = 0.0f;
        for (const auto &car : cars)
            sum += car->kmph();
        return sum / float(cars.size());
    }
    void frame()
    {
        for (auto &car : cars)
            car->update(STEP);
        world.step();
    }
};

struct BulletCars {
    vko::bench::BulletWorld bullet;
    btDefaultVehicleRaycaster raycaster{&bullet.world};
    btRaycastVehicle::btVehicleTuning tuning;
    std::vector<std::unique_ptr<btRaycastVehicle>> cars;

    BulletCars()
    {
        bullet.world.setGravity({0, 0, -9.81f});
        btCollisionShape *ground = bullet.add_shape(std::make_unique<btBoxShape>(btVector3(80, 80, 0.5f)));
        bullet.add_body(ground, {0, 0, -0.5f}, 0.0f);
        btCollisionShape *hull = bullet.add_shape(std::make_unique<btBoxShape>(btVector3(1, 2, 0.25f)));
        tuning.m_suspensionStiffness = SPRING / MASS; // Bullet scales both by the chassis mass
        tuning.m_suspensionCompression = DAMPER / MASS;
        tuning.m_suspensionDamping = DAMPER / MASS;
        tuning.m_maxSuspensionTravelCm = TRAVEL * 100.0f;
        tuning.m_frictionSlip = 10.0f;
        for (int i = 0; i < VEHICLES; ++i)
            add_car(hull, grid(i) * 0.01f);
        for (int s = 0; s < SETTLE; ++s)
            frame(0.0f);
    }
    ~BulletCars()
    {
        for (auto &car : cars)
            bullet.world.removeAction(car.get());
    }
    void add_car(btCollisionShape *hull, const vko::Vector3 &at)
    {
        btRigidBody *chassis = bullet.add_body(hull, {at.x, at.y, at.z}, MASS);
        auto car = std::make_unique<btRaycastVehicle>(tuning, chassis, &raycaster);
        car->setCoordinateSystem(0, 2, 1); // right x, up z, forward y, as the engine's vehicles
        const btVector3 down(0, 0, -1), axle(1, 0, 0); // with this axle forward is +y
        const float corners[4][2] = {{-0.8f, 1.5f}, {0.8f, 1.5f}, {-0.8f, -1.5f}, {0.8f, -1.5f}};
        for (int w = 0; w < 4; ++w)
            car->addWheel({corners[w][0], corners[w][1], 0}, down, axle, TRAVEL, RADIUS, tuning, w < 2);
        bullet.world.addAction(car.get());
        cars.push_back(std::move(car));
    }
    float mean_kmph() const
    {
        float sum = 0.0f;
        for (const auto &car : cars)
            sum += car->getCurrentSpeedKmHour();
        return sum / float(cars.size());
    }
    // The same commands a frame as the engine's: motor, brake and steering per wheel.
    void frame(float force = WHEEL_FORCE)
    {
        for (auto &car : cars) {
            for (int w = 0; w < 4; ++w) {
                car->applyEngineForce(force, w);
                car->setBrake(0.0f, w);
                if (w < 2)
                    car->setSteeringValue(0.0f, w);
            }
        }
        bullet.world.stepSimulation(STEP, 0, STEP);
    }
};

// Both sides drive alike: the cars' mean speed after the timed frames.
template <class Cars> void report_speed(benchmark::State &state)
{
    Cars cars;
    for (int f = 0; f < FRAMES; ++f)
        cars.frame();
    state.counters["kmph"] = cars.mean_kmph();
    state.SetItemsProcessed(state.iterations() * FRAMES * VEHICLES);
}

void BM_EngineVehicles(benchmark::State &state)
{
    vko::bench::time_steps<EngineCars>(state, FRAMES, [](EngineCars &cars) { cars.frame(); });
    report_speed<EngineCars>(state);
}
BENCHMARK(BM_EngineVehicles)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

void BM_BulletRaycastVehicles(benchmark::State &state)
{
    vko::bench::time_steps<BulletCars>(state, FRAMES, [](BulletCars &cars) { cars.frame(); });
    report_speed<BulletCars>(state);
}
BENCHMARK(BM_BulletRaycastVehicles)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

} // namespace

BENCHMARK_MAIN();
