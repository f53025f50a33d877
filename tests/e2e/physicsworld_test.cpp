// The World's physics through the executable: the quality column scripts
// read and write, the fluid manager without a level, and the Physics and
// Body classes (no boot program reaches a body yet: units have no script class).

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

const char *const PROGRAM = R"(
function init()
    show('world', World.type_name, World.type_id)
    show('quality', World:physics_quality())
    World:set_physics_quality(2)
    show('quality', World:physics_quality())
    show('fluids', World:physx_fluid_manager())
    show('physics', Physics.type_name, Physics.type_id)
    show('body', Body.type_name, Body.type_id, #Body.__properties, #Body.__property_writers)
    show('body methods', type(Body.oobb), type(Body.replace), type(Body.impact_from_collision_with), type(Body.debug_draw))
end
)";

TEST(PhysicsWorld, ScriptsReadAndWriteThePhysicsQuality)
{
    const ServerRun run = vko_e2e::run_boot_program(PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const std::string out = both(run);
    vko_e2e::expect_in_order(out, {
        "world = World, userdata: 0xf5a7924e\n",
        "quality = 0\n",
        "quality = 2\n",
        "fluids = nil\n",
        "physics = Physics, userdata: 0x50ae99e9\n",
        "body = Body, userdata: 0x4a666905, 32, 19\n",
        "body methods = function, function, function, function\n",
    });
}

} // namespace
