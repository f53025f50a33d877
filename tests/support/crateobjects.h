#pragma once

// The objects that body elements are read over in the shape builder's tests
// and fuzz target: a crate box of 100 x 50 x 20 cm at (0, 0, 100), a lid
// linked inside it, a loose handle and a marker that is no model.

#include "veskox/math/matrix4.h"
#include "veskox/render/model.h"
#include "veskox/scene/object3d.h"

#include <vector>

namespace vko::testing {

struct CrateObjects {
    vko::Model crate, lid, handle;
    vko::Object3D marker;
    std::vector<vko::Object3D *> objects{&crate, &lid, &handle, &marker};

    CrateObjects()
    {
        struct Part {
            vko::Model *model;
            const char *name;
            vko::Vector3 half, at;
        };
        for (const Part &p : {Part{&crate, "crate", {50, 25, 10}, {0, 0, 100}},
                              Part{&lid, "crate_lid", {40, 20, 2}, {0, 0, 110}},
                              Part{&handle, "handle", {5, 5, 5}, {80, 0, 100}}}) {
            p.model->set_name(vko::idstring(p.name));
            p.model->bounding_volume.min = p.half * -1.0f;
            p.model->bounding_volume.max = p.half;
            p.model->bounding_volume.radius = p.half.length();
            place(*p.model, p.at);
        }
        marker.set_name(vko::idstring("marker"));
        lid.link(&crate);
        place(lid, {0, 0, 10});
    }

    static void place(vko::Object3D &object, const vko::Vector3 &at)
    {
        vko::Matrix4 m;
        m.set_translation(at);
        object.set_local_matrix(m);
        object.update_world_transform();
    }
};

} // namespace vko::testing
