// The boot program spawns and deletes units in the World through the
// executable.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;

const char *const PROGRAM = R"(
function init()
    local u = World:spawn_unit('crate', Vector3(10, 20, 30), Rotation())
    show('unit', u.type_name, u.type_id, getmetatable(u) == Unit)
    show('empty type', World:spawn_unit('', Vector3(), Rotation()))
    show('methods', type(u.add_body), type(World.delete_unit))
    World:delete_unit(u)
    show('deleted', u:alive())
end
)";

TEST(Units, TheBootProgramSpawnsAndDeletesUnits)
{
    const ServerRun run = vko_e2e::run_boot_program(PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const char *const expected[] = {
        "unit = Unit, userdata: 0x1b630b6f, true\n",
        "empty type = nil\n",
        "methods = function, function\n",
        "deleted = false\n",
    };
    for (const char *line : expected) {
        SCOPED_TRACE(line);
        EXPECT_NE(run.out.find(line), std::string::npos) << run.out << run.err;
    }
}

} // namespace
