// The boot program's volume finds through the executable: with no level
// there are no bodies, so finds by bodies answer empty tables while the
// quick find still sees a spawned unit's position.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;

// The barrel stands 30 units from the crate along x, well within the radius of 100, so both are in
// reach of each quick find. count prints the type as well as the length, so "table 0" tells an
// empty table from a nil answer.
const char *const PROGRAM = R"(
local function count(t) return type(t) .. ' ' .. #t end
function init()
    local u = World:spawn_unit('crate', Vector3(10, 20, 30), Rotation())
    local v = World:spawn_unit('barrel', Vector3(40, 20, 30), Rotation())
    show('methods', type(World.find_units), type(World.find_units_quick), type(u.find_units),
         type(u.find_units_quick), type(u.find_bodies))
    show('world units', count(World:find_units('sphere', Vector3(10, 20, 30), 100)))
    show('unit units', count(u:find_units('sphere', Vector3(10, 20, 30), 100)))
    show('unknown region', count(World:find_units('teapot', Vector3(10, 20, 30), 100)))
    show('bodies', count(World:find_bodies('all')), count(u:find_bodies('sphere', Vector3(), 100)))
    show('phantoms', count(World:find_phantoms(Vector3(10, 20, 30), u)))
    local quick = World:find_units_quick('sphere', Vector3(10, 20, 30), 100)
    show('quick', #quick, quick[1] == u, quick[2] == v, quick[1].type_id)
    local others = u:find_units_quick('sphere', Vector3(10, 20, 30), 100)
    show('quick from the unit', #others, others[1] == v)
end
)";

TEST(FindUnits, WithoutALevelFindsByBodiesAreEmptyAndQuickFindsSeePositions)
{
    // The list names the units the program spawns; no level is loaded in the script, which is what
    // leaves the finds by bodies with nothing to see.
    const ServerRun run = vko_e2e::run_boot_program(PROGRAM, {}, {"crate", "barrel"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // An unknown region name is answered with an empty table and not with an error. The quick find
    // from the world must give the crate first and the barrel second, while the same find made
    // from the crate leaves the crate itself out, so only the barrel remains.
    vko_e2e::expect_in_order(run.out, {
                                          "methods = function, function, function, function, function\n",
                                          "world units = table 0\n",
                                          "unit units = table 0\n",
                                          "unknown region = table 0\n",
                                          "bodies = table 0, table 0\n",
                                          "phantoms = table 0\n",
                                          "quick = 2, true, true, userdata: 0x1b630b6f\n",
                                          "quick from the unit = 1, true\n",
                                      });
}

} // namespace
