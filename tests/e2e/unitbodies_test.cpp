// The boot program reaches a spawned unit's body and callback methods
// through the executable. The server has no level, so bodies themselves are
// left to the unit tests; registering callback objects needs none.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;

const char *const PROGRAM = R"(
function init()
    local u = World:spawn_unit('crate', Vector3(10, 20, 30), Rotation())
    show('unit', u.type_name, u.type_id, u:alive())
    show('methods', type(u.add_body), type(u.add_collision_callback), type(u.add_water_callback),
         type(u.add_body_activation_callback))
    local watcher = {}
    show('collision', u:add_collision_callback(watcher))
    show('activation', u:add_body_activation_callback(watcher))
    for i = 1, 10 do u:add_water_callback(watcher) end
    show('water', 'ten registered')
    show('body', Body.type_name, Body.type_id, type(Body.debug_draw), type(Body.mass), type(Body.alive))
    World:delete_unit(u)
    show('deleted', u:alive())
end
)";

TEST(UnitBodies, TheBootProgramReachesTheUnitsBodyAndCallbackMethods)
{
    const ServerRun run = vko_e2e::run_boot_program(PROGRAM, {}, {"crate"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "unit = Unit, userdata: 0x1b630b6f, true\n",
                                          "methods = function, function, function, function\n",
                                          "collision = \n",
                                          "activation = \n",
                                          "water = ten registered\n",
                                          "body = Body, userdata: 0x4a666905, function, function, function\n",
                                          "deleted = false\n",
                                      });
}

} // namespace
