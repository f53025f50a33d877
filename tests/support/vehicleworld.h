#pragma once

// Vehicles without a unit for tests and benchmarks: the physics scene of a
// game with a floor whose top is z = 0, hulls of 400 kg (2 m by 4 m by
// 0.5 m about their object) that carry vehicles, and the parts a vehicle
// asks its scene model for. Descriptions are written with single quotes.
// One world to a process at a time: the physics settings hand out the
// process's collision groups.

#include "physics/body.h"
#include "physics/physics.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "physics/vehicle.h"
#include "veskox/config/node.h"
#include "veskox/scene/object3d.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vko::testing {

// The four wheels of a hull at its corners, named for their objects; the
// rear ones do not steer.
inline const char *const FOUR_WHEELS =
    "<vehicle name='car'><chassis body='hull' mass='400'/><wheels>"
    "<wheel object='fl' hardpoint='-80 150 0'/><wheel object='fr' hardpoint='80 150 0'/>"
    "<wheel object='rl' hardpoint='-80 -150 0' is_steering='false'/>"
    "<wheel object='rr' hardpoint='80 -150 0' is_steering='false'/></wheels></vehicle>";

inline std::unique_ptr<VehicleInfo> vehicle_info(std::string xml)
{
    std::replace(xml.begin(), xml.end(), '\'', '"'); // the configuration reader takes double quotes
    Node node;
    Node::parse(node, xml);
    return VehicleInfo::create(node);
}

// A scene model's parts by name.
struct VehicleParts : VehicleModel {
    std::map<idstring, ps3_name_collision::Body *> bodies;
    std::map<idstring, Object3D *> objects;
    ps3_name_collision::Body *body(idstring name) const override
    {
        return bodies.count(name) != 0 ? bodies.at(name) : nullptr;
    }
    Object3D *object(idstring name) const override { return objects.count(name) != 0 ? objects.at(name) : nullptr; }
};

class VehicleWorld {
public:
    static constexpr float STEP = 1.0f / 60.0f;

    VehicleWorld() : scene({1e5f, 1e5f, 1e5f}, {-1e5f, -1e5f, -1e5f})
    {
        ps3_name_collision::Body::set_frame(0.0f, STEP);
        ps3_name_collision::Body::set_world_bounds({-1e5f, -1e5f, -1e5f}, {1e5f, 1e5f, 1e5f});
        scene.set_gravity({0.0f, 0.0f, -981.0f});
        BodyTemplate fixed;
        fixed.motion = BodyTemplate::MOTION_FIXED;
        floor_object.set_local_position({0.0f, 0.0f, -50.0f});
        floor = make_body(box({8000.0f, 8000.0f, 50.0f}, 0.0f), fixed, floor_object);
    }
    ~VehicleWorld()
    {
        hulls.clear();
        floor.reset();
        PhysicsQueue::instance()->run();
    }

    // A hull whose object stands at the position; its parts are "hull" and
    // the wheel objects "fl", "fr", "rl", "rr".
    VehicleParts &add_hull(const Vector3 &at)
    {
        Hull &hull = hulls.emplace_back();
        hull.object.set_local_position(at);
        hull.body = make_body(box({100.0f, 200.0f, 25.0f}, 400.0f), BodyTemplate{}, hull.object);
        hull.parts.bodies[idstring("hull")] = hull.body.get();
        for (const char *name : {"fl", "fr", "rl", "rr"})
            hull.parts.objects[idstring(name)] = &hull.wheels.emplace_back();
        return hull.parts;
    }
    // Their vehicles must have gone first.
    void remove_hulls()
    {
        hulls.clear();
        PhysicsQueue::instance()->run();
    }
    // One physics step, then every hull's body and wheel objects take it.
    void step()
    {
        ps3_name_collision::Body::set_frame(ps3_name_collision::Body::frame_time() + STEP, STEP);
        scene.update(STEP);
        scene.step();
        for (Hull &hull : hulls) {
            hull.body->update_animation();
            for (Object3D &wheel : hull.wheels) // placed by their vehicle before
                wheel.update_animation();
        }
    }

    struct Hull {
        Object3D object;
        std::unique_ptr<ps3_name_collision::Body> body;
        std::deque<Object3D> wheels;
        VehicleParts parts;
    };

    PhysicsSettings settings;
    Physics physics;
    PhysicsScene scene;
    Object3D floor_object;
    std::unique_ptr<ps3_name_collision::Body> floor;
    std::deque<Hull> hulls;

private:
    ps3_name_collision::BodyShapes box(const Vector3 &half_cm, float mass)
    {
        auto desc = std::make_unique<px::BoxShapeDesc>();
        desc->dimensions = {half_cm.x * 0.01f, half_cm.y * 0.01f, half_cm.z * 0.01f};
        const float volume = 8.0f * half_cm.x * half_cm.y * half_cm.z * 1e-6f;
        if (mass > 0.0f)
            desc->density = mass / volume;
        ps3_name_collision::BodyShapes shapes;
        shapes.shapes.push_back({desc.get(), idstring("box"), true});
        shapes.total_mass = mass;
        shapes.bounding_radius = half_cm.length() * 0.01f;
        shapes.total_volume = volume;
        _descriptions.push_back(std::move(desc));
        return shapes;
    }
    std::unique_ptr<ps3_name_collision::Body> make_body(const ps3_name_collision::BodyShapes &shapes,
                                                        const BodyTemplate &tmpl, Object3D &object)
    {
        auto body = std::make_unique<ps3_name_collision::Body>(scene, shapes, tmpl, &object, false);
        body->update_enabled(ps3_name_collision::Body::OWN_BIT, true, false);
        return body;
    }

    // Bodies keep pointers into their descriptions: they go after the bodies.
    std::vector<std::unique_ptr<px::ShapeDesc>> _descriptions;
};

} // namespace vko::testing
