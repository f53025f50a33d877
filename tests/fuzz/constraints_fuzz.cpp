// A unit's constraints element as the object file gives it: any bytes must
// end in records with their joint descriptions or in the engine's error (an
// angle that is not a number), never in a crash or a hang. Vector attributes
// look up one object, "o", so that object rows are read as well.

#include "physics/constraint.h"
#include "veskox/config/node.h"
#include "veskox/scene/object3d.h"
#include "tests/fuzz/xmlinput.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace {

struct OneObject : vko::ConstraintScene {
    vko::Object3D object;
    vko::ConstraintBody *find_body(vko::idstring) const override { return nullptr; }
    const vko::Object3D *find_object(vko::idstring name) const override
    {
        return name == vko::idstring("o") ? &object : nullptr;
    }
    vko::idstring unit_name() const override { return vko::idstring("fuzz"); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR}); // missing bodies and objects log
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    static OneObject scene;
    const vko::ConstraintsInit init = vko::ConstraintsInit::from_node(root);
    for (const vko::ConstraintTemplate &t : init.templates()) {
        try {
            auto c = vko::make_constraint(t, &scene, vko::Matrix4::identity());
            if (c->desc && c->desc->type() == vko::px::JOINT_REVOLUTE && c->kind != vko::idstring("hinge") &&
                c->kind != vko::idstring("motor_hinge")) {
                const auto &r = static_cast<const vko::px::RevoluteJointDesc &>(*c->desc);
                if (r.limit.low.value < -3.2f || r.limit.high.value > 3.2f) // the range rule must hold
                    std::abort();
            }
        } catch (const vko::ErrorWithCStack &) {
        }
    }
    return 0;
}
