#pragma once

// A navigation graph "g" on the World's level, on Bullet: a floor whose top
// is z = 0 and fixed boxes, each in a unit of its own.

#include "navigation/navgraph.h"
#include "tests/support/queryscene.h"
#include "tests/support/unitworld.h"

#include "veskox/scene/object3d.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko::testing {

class NavGraphLevel : public UnitBodies {
protected:
    void SetUp() override
    {
        ScriptReference<NavGraph>::record_class();
        UnitBodies::SetUp();
        ps3_name_collision::Body::set_world_bounds({-1e5f, -1e5f, -1e5f}, {1e5f, 1e5f, 1e5f});
        box("floor", {0, 0, -10}, {5000, 5000, 10});
        graph = std::make_unique<NavGraph>();
        graph->push(state());
        lua_setglobal(state(), "g");
    }
    void TearDown() override
    {
        graph.reset();
        UnitBodies::TearDown();
    }
    // The slot of the boxes' units, the floor's too; -1 keeps the one a unit
    // is made with.
    int32_t box_slot = -1;

    ps3_name_collision::Body &box(const char *name, const Vector3 &centre, const Vector3 &half)
    {
        Unit &owner = unit(name, {0, 0, 0});
        if (box_slot >= 0)
            owner.set_slot(box_slot);
        shapes.push_back(std::make_unique<ps3_name_collision::BodyShapes>(box_shapes(descs, half)));
        objects.push_back(std::make_unique<Object3D>());
        objects.back()->set_local_position(centre);
        objects.back()->update_world_transform();
        ps3_name_collision::Body &body = owner.scene_model()->add_body(std::make_unique<ps3_name_collision::Body>(
            scene(), *shapes.back(), fixed(), objects.back().get(), false));
        owner.adopt(body);
        return body;
    }

    std::vector<std::unique_ptr<px::ShapeDesc>> descs;
    std::vector<std::unique_ptr<ps3_name_collision::BodyShapes>> shapes;
    std::vector<std::unique_ptr<Object3D>> objects; // the units' models only name them
    std::unique_ptr<NavGraph> graph;
};

} // namespace vko::testing
