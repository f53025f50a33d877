// The World's and a unit's raycasts through the executable, on a world
// without a level: the methods exist, a cast misses, and wrong arguments are
// logged.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;

// Besides explaining failures, this joined text is what the test searches, so an expected line
// counts whichever of the two streams carries it.
std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The '#' before raycast_all needs a table, so a miss has to give an empty one, as '#' on nil
// would raise a script error. A nil written last still counts as a passed argument in Lua: 'drag'
// is therefore a key without a value, and the unit's ballistic cast that ends in nil has seven
// arguments, while the two 'six' calls fall one short.
const char *const PROGRAM = R"(
function init()
    show('methods', type(World.raycast), type(World.raycast_all), type(World.ballistic_raycast))
    show('miss', World:raycast(Vector3(0, 0, 100), Vector3(0, 0, -100)))
    show('all', #World:raycast_all('ray', Vector3(0, 0, 100), Vector3(0, 0, -100), 'ray_type', 'all'))
    show('one argument', World:raycast(Vector3(0, 0, 100)))
    show('unknown key', World:raycast('ray', Vector3(0, 0, 100), Vector3(0, 0, -100), 'colour', 1))
    show('nil value', World:raycast('ray', Vector3(0, 0, 100), Vector3(0, 0, -100), 'drag', nil))
    show('six', World:ballistic_raycast(Vector3(), Vector3(), 1, Vector3(), Vector3(), 0))
    local u = World:spawn_unit('crate', Vector3(0, 0, 10), Rotation())
    show('unit methods', u.type_name, u.type_id, type(u.raycast), type(u.ballistic_raycast))
    show('unit miss', u:raycast(Vector3(0, 0, 100), Vector3(0, 0, -100)))
    show('unit ballistic miss', u:ballistic_raycast(Vector3(0, 0, 100), Vector3(100, 0, 0), 500, Vector3(0, 0, -982),
                                                    Vector3(), 0, nil))
    show('unit one argument', u:raycast(Vector3(0, 0, 100)))
    show('unit unknown key', u:raycast('ray', Vector3(0, 0, 100), Vector3(0, 0, -100), 'size', 1))
    show('unit six', u:ballistic_raycast(Vector3(), Vector3(), 1, Vector3(), Vector3(), 0))
end
)";

TEST(Raycast, TheWorldsAndAUnitsRaycastsReadTheirArguments)
{
    // The name in the last argument is the one that the program passes to spawn_unit.
    const ServerRun run = vko_e2e::run_boot_program(PROGRAM, {}, {"crate"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const std::string out = both(run);
    // The list follows the program, but each line is searched for on its own. Its order is not
    // checked and could not be for log lines, because stderr is appended after the whole of
    // stdout.
    const char *const expected[] = {
        "methods = function, function, function\n",
        "miss = nil\n",
        "all = 0\n",
        "[Raycast] Requires at least two arguments.\n",
        "one argument = nil\n",
        "[Raycast] Unknown argument key colour\n",
        "unknown key = nil\n",
        "[Raycast] Error in call to raycast, no value for key drag\n",
        "nil value = nil\n",
        "[World:ballistic_raycast] requires at least 7 arguments\n",
        "six = nil\n",
        "unit methods = Unit, userdata: 0x1b630b6f, function, function\n",
        "unit miss = nil\n",
        "unit ballistic miss = nil\n",
        "unit one argument = nil\n",
        "[Raycast] Unknown argument key size\n",
        "unit unknown key = nil\n",
        "unit six = nil\n",
    };
    for (const char *line : expected) {
        // The search is the same for every entry, so the trace names the line that a failure
        // belongs to.
        SCOPED_TRACE(line);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    // The World's call and the unit's each log it.
    for (const char *line : {"[Raycast] Requires at least two arguments.\n",
                             "[World:ballistic_raycast] requires at least 7 arguments\n"}) {
        SCOPED_TRACE(line);
        // The count is exact: one World call and one unit call pass a single argument, and one of
        // each passes six to ballistic_raycast. A third message would mean that a call with enough
        // arguments was refused too, such as the seven-argument one that ends in nil.
        EXPECT_EQ(vko_e2e::count_of(out, line), 2u) << out;
    }
}

} // namespace
