// The physics settings file as the Application reads it: any bytes must end
// in settings or in the engine's error (too many mask groups or ray types),
// never in a crash or a hang. Every input starts from fresh settings.

#include "physics/bodytemplate.h"
#include "physics/physics.h"
#include "physics/physicssettings.h"
#include "veskox/config/node.h"
#include "tests/fuzz/xmlinput.h"
#include "veskox/utility/debugstream.h"
#include "tests/fuzz/quietlog.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR}); // the many ERR lines of broken files
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    vko::reset_mask_groups_for_tests();
    vko::PhysicsSettings settings;
    try {
        settings.read(root, "fuzz.xml");
    } catch (const vko::ErrorWithCStack &) {
        // out of mask groups or ray types: what was read so far stays usable
    }
    for (const auto &[name, body] : settings.body_templates()) {
        if (settings.body_template(name) != body.get() || body->material < 0 ||
            static_cast<size_t>(body->material) >= settings.materials().size())
            std::abort();
        settings.ray_types_to_text(body->ray_types, ~body->ray_types);
    }
    for (const vko::CollisionClass &c : settings.collision_classes()) {
        if (c.mask_group < 10 || c.mask_group > 63)
            std::abort();
    }
    return 0;
}
