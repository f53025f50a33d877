#pragma once

// A scene model of named objects in a chain: the first the unparented root,
// each of the others below the one before it and 10 higher, all of them the
// model's update list, as an object file of a character makes them.

#include "scene/scenemodel.h"
#include "veskox/scene/object3d.h"

#include <memory>
#include <vector>

namespace vko::testing {

// The objects are kept in `objects`, which must outlive the model's use of them.
inline void add_object_chain(ps3_name_collision::SceneModel &model, const std::vector<const char *> &names,
                             std::vector<std::unique_ptr<Object3D>> &objects)
{
    std::vector<Animatable *> list;
    Object3D *parent = nullptr;
    for (const char *name : names) {
        Object3D &object = *objects.emplace_back(std::make_unique<Object3D>());
        object.set_name(idstring(name));
        if (parent != nullptr) {
            object.set_local_position({0, 0, 10});
            object.link(parent);
        }
        model.add_object(idstring(name), &object);
        list.push_back(&object);
        parent = &object;
    }
    model.set_root(objects[objects.size() - names.size()].get());
    model.set_update_list(std::move(list));
}

} // namespace vko::testing
