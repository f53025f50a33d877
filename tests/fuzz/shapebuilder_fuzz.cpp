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
#include "tests/support/crateobjects.h"
#include "tests/fuzz/quietlog.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::WRN, &vko::ERR}); // the warnings of every input
    static vko::PhysicsSettings *settings = new vko::PhysicsSettings(); // skin width 2.5, no materials
    (void)settings;
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    vko::testing::CrateObjects objects;
    vko::ShapeBuilder builder("units/fuzz.object");
    try {
        builder.load_element(root, objects.objects, nullptr);
    } catch (const vko::ErrorWithCStack &) {
        return 0;
    }
    check(builder.body_template() != nullptr && builder.template_name == builder.body_template()->name);
    for (const vko::ShapeBuilder::Entry &entry : builder.shapes())
        check(entry.desc != nullptr && entry.desc->is_valid());
    return 0;
}
