#pragma once

// A World with a level (gravity along -z) known to scripts as "World", a
// unit database of the types the test names, and units made by the test,
// each with an empty scene model and known to scripts by a global name. Frames run the World's update and the bodies'
// synchronisation, as the game's frame does. Tests of the folders below
// world/ (bodies, constraints, morph targets) meet units through here.

#include "physics/body.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "scene/scenemodel.h"
#include "world/physiceffectmanager.h"
#include "world/unit.h"
#include "world/unitdatabase.h"
#include "world/unitmanager.h"
#include "world/world.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/scene/object3d.h"

#include "tests/support/mathscripts.h"
#include "tests/support/physicsworld.h"

#include "lua.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vko::testing {

// Unit files of the types in the data tree's unit directory, each of no
// more than its root unless its text is given, read into the database in
// place of its types.
inline void load_unit_types(PhysicsWorld &physics, UnitDatabase &database,
                            const std::map<std::string, std::string> &files)
{
    VirtualFileSystem &tree = *VirtualFileSystem::instance(); // the Context's, which lists the disk once
    for (const char *folder : {"data", "data/units"}) {
        std::filesystem::create_directories(physics.dir.path() + folder);
        tree.refresh(folder);
    }
    for (const auto &[type, text] : files) {
        physics.dir.write("data/units/" + type + ".xml", text.empty() ? "<unit/>" : text);
        tree.refresh("data/units/" + type + ".xml");
    }
    database.load("\\data\\units\\");
}

class WorldPhysics : public MathScriptTest {
protected:
    void start(const std::string &physics_attributes = "", const std::string &script_attributes = "")
    {
        physics.emplace(physics_attributes, script_attributes);
        unit_database = std::make_unique<UnitDatabase>();
        world = std::make_unique<World>("textures/world/");
        world->set_up_level({-10000, -10000, -10000}, {10000, 10000, 10000});
        MathScriptTest::SetUp();
        world->push(state());
        host->main().set_global("World");
    }
    void SetUp() override {}
    void TearDown() override
    {
        host.reset();
        world.reset();
        unit_database.reset();
        physics.reset();
    }
    PhysicsScene &scene() { return *world->physics_scene(); }
    void unit_types(const std::map<std::string, std::string> &files)
    {
        load_unit_types(*physics, *unit_database, files);
    }

    std::optional<PhysicsWorld> physics;
    std::unique_ptr<UnitDatabase> unit_database;
    std::unique_ptr<World> world;
};

class UnitBodies : public WorldPhysics {
protected:
    // The context's physics element, set before SetUp.
    std::string physics_attributes;

    void SetUp() override
    {
        ScriptReference<Unit>::record_class();
        ScriptReference<ps3_name_collision::Body>::record_class();
        start(physics_attributes);
    }
    void TearDown() override
    {
        units.clear();
        PhysicsQueue::instance()->run();
        WorldPhysics::TearDown();
    }
    Unit &unit(const char *global, const Vector3 &at)
    {
        units.push_back(std::make_unique<Unit>());
        Unit &made = *units.back();
        made.set_scene_model(std::make_unique<ps3_name_collision::SceneModel>());
        Matrix4 transform;
        transform.set_translation(at);
        made.set_transform(transform);
        made.push(state());
        lua_setglobal(state(), global);
        return made;
    }
    // The World's physic effects read anew with `content` as their one
    // file, "data/effects/p_<name>.xml".
    void load_effects(const std::string &name, const char *content)
    {
        const std::string file = "data/effects/p_" + name + ".xml";
        physics->dir.write(file, content);
        VirtualFileSystem &tree = *VirtualFileSystem::instance();
        for (const std::string &path : {std::string("data"), std::string("data/effects"), file})
            tree.refresh(path);
        world->physic_effects().load_directory("\\data\\effects\\");
    }
    // A unit the World knows and owns, as its volume queries need.
    Unit &managed_unit(const Vector3 &at)
    {
        auto made = std::make_unique<Unit>();
        made->set_scene_model(std::make_unique<ps3_name_collision::SceneModel>());
        Matrix4 transform;
        transform.set_translation(at);
        made->set_transform(transform);
        return world->unit_manager()->add_unit(std::move(made));
    }
    // A fixed slab whose top is at z = 10, as an object file would make it.
    Unit &floor_unit()
    {
        Unit &ground = unit("ground", {0, 0, 0});
        slab.dimensions = {10.0f, 10.0f, 0.1f};
        slab_shapes.shapes.push_back({&slab, idstring("slab"), true});
        BodyTemplate fixed;
        fixed.motion = BodyTemplate::MOTION_FIXED;
        ground.adopt(ground.scene_model()->add_body(
            std::make_unique<ps3_name_collision::Body>(scene(), slab_shapes, fixed, &slab_object, false)));
        return ground;
    }
    void frames(int count)
    {
        for (int i = 0; i < count; ++i) {
            ps3_name_collision::Body::set_frame(ps3_name_collision::Body::frame_time() + 1.0f / 60.0f, 1.0f / 60.0f);
            world->update(1.0f / 60.0f);
            for (auto &each : units) {
                for (const auto &body : each->scene_model()->bodies())
                    body->update_animation();
                for (const auto &phantom : each->scene_model()->phantoms())
                    phantom->update_animation();
            }
        }
    }

    px::BoxShapeDesc slab;
    ps3_name_collision::BodyShapes slab_shapes;
    Object3D slab_object; // before the units: their bodies let go of it first
    std::vector<std::unique_ptr<Unit>> units;
};

} // namespace vko::testing
