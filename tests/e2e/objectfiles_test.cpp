// The unit factory reads a type's object file when a unit of it is first
// spawned; scripts then see the file's material configuration through the
// type's data.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/modelfile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const char *const PROGRAM = R"(
function init()
    local data = UnitDatabase:unit_data('crate')
    show('before', data:material_config())
    World:spawn_unit('crate', Vector3(), Rotation())
    show('after', data:material_config())
    show('other type', UnitDatabase:unit_data('barrel'):material_config())
end
)";

TEST(ObjectFiles, ASpawnReadsTheObjectFileAndItsMaterialConfiguration)
{
    StartupTree server;
    server.add_application_data();
    server.tree.write("data/units/crate.xml", R"(<unit model="units\props\crate.xml" slot="3"/>)");
    server.tree.write("data/units/barrel.xml", R"(<unit model="units\props\crate.xml"/>)");
    server.tree.write("data/objects/units/props/crate.xml",
                      R"(<dynamic_object><vesko file="models\crate.vesko" orientation_object="root" materials="paints"/>
                         <object name="g_*" shadow_caster="true"/></dynamic_object>)");
    server.tree.write("models/crate.vesko", vko::testing::crate_file().bytes());
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {"before = \n", "after = paints\n", "other type = paints\n"});
    const std::string both = run.out + run.err;
    EXPECT_EQ(both.find("[SceneModelLoader]"), std::string::npos) << both;
}

} // namespace
