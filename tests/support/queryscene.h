#pragma once

// A physics scene for query tests: a floor whose top is z = 0 (no unit) and
// boxes in units of chosen slots, each known to scripts as a global.

#include "physics/body.h"
#include "scene/scenemodel.h"
#include "veskox/scene/object3d.h"
#include "world/unit.h"
#include "tests/support/mathscripts.h"
#include "tests/support/physicsworld.h"

#include <memory>
#include <vector>

#include "lua.h"

namespace vko::testing {

using ps3_name_collision::Body;
using ps3_name_collision::BodyShapes;
using ps3_name_collision::SceneModel;

inline BodyShapes box_shapes(std::vector<std::unique_ptr<px::ShapeDesc>> &keep, const Vector3 &half)
{
    auto box = std::make_unique<px::BoxShapeDesc>();
    box->dimensions = {half.x * 0.01f, half.y * 0.01f, half.z * 0.01f};
    BodyShapes shapes;
    shapes.shapes.push_back({box.get(), idstring("box"), true});
    keep.push_back(std::move(box));
    shapes.total_mass = 10.0f;
    shapes.bounding_radius = half.length() * 0.01f;
    shapes.bounds_min = half * -1.0f;
    shapes.bounds_max = half;
    return shapes;
}

inline BodyTemplate fixed(uint32_t ray_types = 1, int32_t ray_response = BodyTemplate::RAY_BLOCK)
{
    BodyTemplate t;
    t.motion = BodyTemplate::MOTION_FIXED;
    t.ray_types = ray_types;
    t.ray_response = ray_response;
    return t;
}

// names(list): the names of the globals a table's entries are, joined by
// commas ("?" for none); sorted(list): the same names in order.
inline const char *const GLOBAL_NAMES = R"(
function names(list)
  local out = {}
  for i, x in ipairs(list) do
    out[i] = "?"
    for k, v in pairs(_G) do if v == x then out[i] = k end end
  end
  return table.concat(out, ",")
end
function sorted(list)
  local out = {}
  for name in names(list):gmatch("[^,]+") do out[#out + 1] = name end
  table.sort(out)
  return table.concat(out, ",")
end)";

// A floor whose top is z = 0 (no unit) and 10 cm cubes in units of slots 1
// to 3, reached from scripts as globals.
class QueryScene : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        vko::ScriptReference<Body>::record_class();
        MathScriptTest::SetUp();
        Body::set_world_bounds({-1e5f, -1e5f, -1e5f}, {1e5f, 1e5f, 1e5f});
        scene = &world.make_scene();
        scene->set_gravity({0.0f, 0.0f, 0.0f});
        add("floor", {5000.0f, 5000.0f, 10.0f}, fixed(), {0.0f, 0.0f, -10.0f}, -1);
    }
    void TearDown() override
    {
        for (auto &unit : units)
            unit->set_scene_model(nullptr);
        loose.clear();
        vko::PhysicsQueue::instance()->run();
    }

    // A body in a new unit of that slot, or without a unit for slot -1.
    Body &add(const char *global, const Vector3 &half, const BodyTemplate &tmpl, const Vector3 &at, int slot)
    {
        kept_shapes.push_back(std::make_unique<BodyShapes>(box_shapes(descs, half)));
        objects.push_back(std::make_unique<vko::Object3D>());
        objects.back()->set_local_position(at);
        auto made = std::make_unique<Body>(*scene, *kept_shapes.back(), tmpl, objects.back().get(), false);
        Body *body = made.get();
        if (slot < 0) {
            body->update_enabled(Body::OWN_BIT, true, true); // no model to wait for
            loose.push_back(std::move(made));
        } else {
            units.push_back(std::make_unique<vko::Unit>());
            vko::Unit &unit = *units.back();
            unit.set_slot(slot);
            unit.set_scene_model(std::make_unique<SceneModel>());
            unit.scene_model()->add_body(std::move(made));
            unit.adopt(*body);
        }
        body->push(state());
        lua_setglobal(state(), global);
        return *body;
    }
    Body &cube(const char *global, const Vector3 &at, int slot, const BodyTemplate &tmpl = fixed())
    {
        return add(global, {10.0f, 10.0f, 10.0f}, tmpl, at, slot);
    }

    vko::testing::PhysicsWorld world;
    vko::PhysicsScene *scene = nullptr;
    std::vector<std::unique_ptr<px::ShapeDesc>> descs;
    std::vector<std::unique_ptr<BodyShapes>> kept_shapes;
    std::vector<std::unique_ptr<vko::Object3D>> objects;
    std::vector<std::unique_ptr<Body>> loose;
    std::vector<std::unique_ptr<vko::Unit>> units;
};

} // namespace vko::testing
