// Decal surfaces find their meshes' objects in their scene model or the
// scene manager; the decal manager renders its records in list order.

#include "render/decalmanager.h"
#include "render/decalsurface.h"

#include "scene/scenemanager.h"
#include "scene/scenemodel.h"

#include "veskox/render/renderableobject3d.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using vko::idstring;

// A scene manager that answers get_object from a plain map, so a test decides which names exist;
// an unlisted name gives null.
class NamedScene : public ps3_name_collision::SceneManager {
public:
    NamedScene() : SceneManager("", false) {}
    vko::Object3D *get_object(idstring name) const override
    {
        auto found = objects.find(name);
        return found != objects.end() ? found->second : nullptr;
    }
    std::map<idstring, vko::Object3D *> objects;
};

TEST(DecalSurface, MeshObjectLooksInTheSceneModelElseTheSceneManager)
{
    vko::Object3D in_model, in_scene;
    ps3_name_collision::SceneModel model;
    // Both holders know "wall" but give different objects, so the result tells which one was
    // asked; "floor" is in the scene alone.
    model.add_object(idstring("wall"), &in_model);
    NamedScene scene;
    scene.objects[idstring("wall")] = &in_scene;
    scene.objects[idstring("floor")] = &in_scene;

    vko::DecalSurface of_unit(&model, &scene);
    of_unit.add_mesh(idstring("wall"));
    of_unit.add_mesh(idstring("floor"));
    EXPECT_EQ(of_unit.mesh_object(0), &in_model);
    EXPECT_EQ(of_unit.mesh_object(1), nullptr); // the model has none; the scene is not asked

    // With a null scene model the same lookup goes to the scene manager, where "roof" is not
    // listed and gives null.
    vko::DecalSurface of_level(nullptr, &scene);
    of_level.add_mesh(idstring("floor"));
    of_level.add_mesh(idstring("roof"));
    EXPECT_EQ(of_level.mesh_object(0), &in_scene);
    EXPECT_EQ(of_level.mesh_object(1), nullptr);
}

// Logs its tag at each render instead of drawing. The log is held by reference, so it must outlive
// the object.
class Recording : public vko::RenderableObject3D {
public:
    Recording(std::vector<int> &log, int tag) : _log(log), _tag(tag) {}
    void render(vko::RenderDevice *) override { _log.push_back(_tag); }

private:
    std::vector<int> &_log;
    int _tag;
};

TEST(DecalManager, RenderDrawsEveryRecordInListOrder)
{
    std::vector<int> log;
    Recording first(log, 1), second(log, 2);
    vko::DecalManager manager;
    // Added against the order of their tags, so that sorting by tag would give 1, 2 and fail.
    manager.add_record(&second);
    manager.add_record(&first);
    manager.render(nullptr);
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
}

} // namespace
