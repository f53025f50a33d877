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
    vko_e2e::StartupTree tree;
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM,
                    std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = tree.run(VKO_SERVER_BINARY, {});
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
