#pragma once

// The physics of a running game for tests: a Context read from a scratch
// context.xml (its <physics> and <script> attributes given), the physics
// settings, the Physics singleton and, on request, a physics scene over a
// level of ±10,000 cm. Torn down in the game's order.

#include "physics/physics.h"
#include "physics/physicsqueue.h"
#include "physics/physicsscene.h"
#include "physics/physicssettings.h"
#include "settings/appenv.h"
#include "settings/context.h"

#include "tests/support/tempdir.h"
#include "tests/support/xmlswitches.h"

#include <memory>
#include <string>

namespace vko::testing {

// A dynamic unit box (half extents of 1 m) at the position.
inline px::Actor *add_box(px::Scene &scene, const px::Vec3 &position = {})
{
    px::BoxShapeDesc box;
    px::BodyDesc body;
    px::ActorDesc desc;
    desc.global_pose.t = position;
    desc.body = &body;
    desc.density = 1.0f;
    desc.shapes.push_back(&box);
    return scene.create_actor(desc);
}

class PhysicsWorld {
public:
    explicit PhysicsWorld(const std::string &physics_attributes = "", const std::string &script_attributes = "")
    {
        dir.write("context.xml", "<context><windows disable_user_folder=\"true\"/><physics " + physics_attributes +
                                     "/><script " + script_attributes + "/></context>");
        AppEnv::instance()->set_start_directory(dir.path());
        context = std::make_unique<Context>("context.xml");
        settings = std::make_unique<PhysicsSettings>();
        physics = std::make_unique<Physics>();
    }
    ~PhysicsWorld()
    {
        scene.reset();
        physics.reset();
        settings.reset();
        context.reset();
        AppEnv::instance()->quit_requested = false;
    }

    PhysicsScene &make_scene()
    {
        scene = std::make_unique<PhysicsScene>(px::Vec3{10000, 10000, 10000}, px::Vec3{-10000, -10000, -10000});
        return *scene;
    }

    SavedXMLSwitches xml_switches; // the Context sets them for the process
    TempDir dir;
    std::unique_ptr<Context> context;
    std::unique_ptr<PhysicsSettings> settings;
    std::unique_ptr<Physics> physics;
    std::unique_ptr<PhysicsScene> scene;
};

} // namespace vko::testing
