// A spawned unit's constraint methods through the executable, on a world
// without a level: the methods and the bodies' walks exist, unknown names
// are logged, and a wrong argument count ends the boot program with the
// constraint manager's message.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

const char *const PROGRAM = R"(
function init()
    local u = World:spawn_unit('door_frame', Vector3(), Rotation())
    show('unit', u.type_name, u.type_id)
    show('makers', type(u.make_limited_hinge), type(u.make_ball_and_socket))
    show('switches', type(u.is_constraint_enabled), type(u.enable_constraint), type(u.disable_constraint))
    show('walks', Body.type_name, Body.type_id, type(Body.constrained_bodies), type(Body.constraints))
    show('unknown', u:is_constraint_enabled('door'))
    u:enable_constraint('door')
    u:disable_constraint('door')
    print('switched')
    u:make_limited_hinge('door', nil, nil, Vector3(), Vector3(0, 0, 1), -10, 10)
    print('not reached')
end
)";

TEST(Constraints, AUnitsConstraintMethodsLogUnknownNamesAndCheckTheirArguments)
{
    const ServerRun run = vko_e2e::run_boot_program(PROGRAM, {"-q"}, {"door_frame"});
    const std::string out = both(run);
    vko_e2e::expect_in_order(run.out, {
                                          "unit = Unit, userdata: 0x1b630b6f\n",
                                          "makers = function, function\n",
                                          "switches = function, function, function\n",
                                          "walks = Body, userdata: 0x4a666905, function, function\n",
                                          "unknown = false\n",
                                          "switched\n",
                                      });
    EXPECT_EQ(vko_e2e::count_of(run.err, "[SceneModel] Constraint not found door\n"), 3u) << out;
    EXPECT_NE(run.exit_code, 0) << out; // the script error ends the program
    EXPECT_NE(out.find("[ConstraintManager] Need 8 arguments to make a limited hinge."), std::string::npos) << out;
    // As printed, not as the error's source excerpt shows the line.
    EXPECT_EQ(out.find("INF\tnot reached\n"), std::string::npos) << out;
}

} // namespace
