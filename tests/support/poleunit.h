#pragma once

// A unit "u" in a World whose scene model has the fixed box body "pole"
// standing at (0, 0, 5 m), and a one-triangle model "sheet" to cut cloths
// from: what cloths attach to in tests. The physics queue holds its items
// until the test ends.

#include "physics/body.h"
#include "physics/bodytemplate.h"
#include "physics/physicsqueue.h"

#include "tests/support/colouredmesh.h"
#include "tests/support/unitworld.h"

#include <memory>
#include <vector>

namespace vko::testing {

class PoleUnit : public UnitBodies {
protected:
    void SetUp() override
    {
        UnitBodies::SetUp();
        owner = &unit("u", {0, 0, 0});
        pole_object.set_local_position({0, 0, 500});
        pole_object.update_world_transform();
        pole_shapes.shapes.push_back({&pole_box, idstring("pole"), true});
        BodyTemplate fixed; // made once the physics settings are there
        fixed.name = idstring("pole");
        fixed.motion = BodyTemplate::MOTION_FIXED;
        pole = &owner->scene_model()->add_body(
            std::make_unique<ps3_name_collision::Body>(scene(), pole_shapes, fixed, &pole_object, false));
        owner->adopt(*pole);
        queue().set_direct(false);
    }
    void TearDown() override
    {
        queue().run();
        queue().set_direct(true);
        UnitBodies::TearDown();
    }
    static PhysicsQueue &queue() { return *PhysicsQueue::instance(); }
    // The kinds of the items waiting, in order.
    static std::vector<int32_t> queued_kinds()
    {
        std::vector<int32_t> out;
        for (const auto &item : queue().items())
            out.push_back(item.kind);
        return out;
    }

    px::BoxShapeDesc pole_box;
    ps3_name_collision::BodyShapes pole_shapes;
    Object3D pole_object; // before the unit's body lets go of it
    ColouredMesh sheet{{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {}, {0, 1, 2}};
    Unit *owner = nullptr;
    ps3_name_collision::Body *pole = nullptr;
};

} // namespace vko::testing
