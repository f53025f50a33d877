#pragma once

// A dynamic box on a unit of its own in the World, the way the physics
// effect benchmarks fill their scenes; the object the body follows is kept
// in the caller's list so that it outlives the body.

#include "physics/body.h"
#include "scene/scenemodel.h"
#include "world/unit.h"
#include "world/unitmanager.h"
#include "world/world.h"

#include "veskox/scene/object3d.h"

#include <memory>
#include <vector>

struct BoxUnit {
    vko::Unit &unit;
    ps3_name_collision::Body &body;
};

inline BoxUnit add_box_unit(vko::World &world, const ps3_name_collision::BodyShapes &shapes,
                            std::vector<std::unique_ptr<vko::Object3D>> &objects, const vko::Vector3 &p)
{
    objects.push_back(std::make_unique<vko::Object3D>());
    objects.back()->set_local_position(p);
    objects.back()->update_world_transform();
    auto unit = std::make_unique<vko::Unit>();
    vko::Matrix4 transform;
    transform.set_translation(p);
    unit->set_transform(transform);
    unit->set_scene_model(std::make_unique<ps3_name_collision::SceneModel>());
    vko::Unit &added = world.unit_manager()->add_unit(std::move(unit));
    ps3_name_collision::Body &body = added.scene_model()->add_body(std::make_unique<ps3_name_collision::Body>(
        *world.physics_scene(), shapes, vko::BodyTemplate(), objects.back().get(), false));
    added.adopt(body);
    return {added, body};
}
