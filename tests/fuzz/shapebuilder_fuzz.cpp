// A body or phantom element of an object file as the shape builder reads
// it over a model's objects: a crate box with a lid inside it, a loose
// handle and a marker that is no model, made fresh for every input. Any
// bytes must end in a body description, in no body, or in the engine's
// error (a mesh shape over an object without triangles), never in a crash
// or a hang; every shape kept is valid and the template is the element's.

#include "physics/builder.h"
#include "physics/physicssettings.h"
#include "platform/physx/shape.h"
#include "veskox/config/node.h"
#include "veskox/render/model.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "tests/fuzz/xmlinput.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Objects {
    vko::Model crate, lid, handle;
    vko::Object3D marker;
    std::vector<vko::Object3D *> all{&crate, &lid, &handle, &marker};

    Objects()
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
            vko::Matrix4 m;
            m.set_translation(p.at);
            p.model->set_local_matrix(m);
            p.model->update_world_transform();
        }
        marker.set_name(vko::idstring("marker"));
        lid.link(&crate);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::ostringstream quiet; // the warnings of every input
    vko::WRN.rdbuf(quiet.rdbuf());
    vko::ERR.rdbuf(quiet.rdbuf());
    quiet.str(std::string());
    static vko::PhysicsSettings *settings = new vko::PhysicsSettings(); // skin width 2.5, no materials
    (void)settings;
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    Objects objects;
    vko::ShapeBuilder builder("units/fuzz.object");
    try {
        builder.load_element(root, objects.all, nullptr);
    } catch (const vko::ErrorWithCStack &) {
        return 0;
    }
    check(builder.body_template() != nullptr && builder.template_name == builder.body_template()->name);
    for (const vko::ShapeBuilder::Entry &entry : builder.shapes())
        check(entry.desc != nullptr && entry.desc->is_valid());
    return 0;
}
