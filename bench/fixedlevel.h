#pragma once

// A level of fixed boxes for the query benchmarks: the physics settings,
// the Physics singleton, a scene without gravity and the boxes' bodies,
// torn down with the physics queue run.

#include "physics/body.h"
#include "physics/physics.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "veskox/scene/object3d.h"

#include <btBulletDynamicsCommon.h>

#include <memory>
#include <vector>

namespace vko::bench {

// The Bullet peers' contact question: does anything touch at all.
struct AnyContact : btCollisionWorld::ContactResultCallback {
    bool touched = false;
    btScalar addSingleResult(btManifoldPoint &, const btCollisionObjectWrapper *, int, int,
                             const btCollisionObjectWrapper *, int, int) override
    {
        touched = true;
        return 0;
    }
};

struct FixedLevel {
    FixedLevel() { scene.set_gravity({}); }
    ~FixedLevel()
    {
        bodies.clear();
        PhysicsQueue::instance()->run();
    }

    // A fixed box of those half extents (metres) centred at `at` (cm).
    void add(const px::Vec3 &half_metres, const Vector3 &at)
    {
        auto box = std::make_unique<px::BoxShapeDesc>();
        box->dimensions = half_metres;
        ps3_name_collision::BodyShapes shapes;
        shapes.shapes.push_back({box.get(), idstring("box"), true});
        shapes.total_mass = 10.0f;
        descs.push_back(std::move(box));
        BodyTemplate fixed;
        fixed.motion = BodyTemplate::MOTION_FIXED;
        objects.push_back(std::make_unique<Object3D>());
        objects.back()->set_local_position(at);
        bodies.push_back(std::make_unique<ps3_name_collision::Body>(scene, shapes, fixed, objects.back().get(), false));
        bodies.back()->update_enabled(ps3_name_collision::Body::OWN_BIT, true, false);
    }

    PhysicsSettings settings;
    Physics physics;
    PhysicsScene scene{{1e5f, 1e5f, 1e5f}, {-1e5f, -1e5f, -1e5f}};
    std::vector<std::unique_ptr<px::ShapeDesc>> descs;
    std::vector<std::unique_ptr<Object3D>> objects;
    std::vector<std::unique_ptr<ps3_name_collision::Body>> bodies;
};

} // namespace vko::bench
