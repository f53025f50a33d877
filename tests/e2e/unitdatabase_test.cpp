// The unit types of the context's unit directory as the boot program sees
// them through the global "UnitDatabase".

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Boots the server on a small data tree and checks what its script reads back about unit types.
// The test writes the unit files, PROGRAM looks the types up in init and prints each answer, and
// the test matches the printed lines in order.
const char *const PROGRAM = R"(
function init()
    local crate = UnitDatabase:unit_data('crate')
    show('crate', crate.type_name, crate.type_id, getmetatable(crate) == UnitData)
    show('crate model', crate:model())
    show('barrel model', UnitDatabase:unit_data('barrel'):model())
    show('unknown', UnitDatabase:unit_data('no_such_unit'), UnitDatabase:unit_data(), UnitDatabase:unit_data(7))
    show('refused', UnitDatabase:unit_data('broken'))
end
)";

TEST(UnitDatabase, TheBootProgramReadsTheTypesOfTheUnitDirectory)
{
    // The base is written with a backslash while the files below use forward slashes; the lookups
    // only succeed if both name the same directory.
    StartupTree server(R"(<context><units base="data\game_units"/></context>)");
    server.add_application_data();
    server.tree.write("data/game_units/crate.xml", R"(<unit model="units\props\crate.xml" network_sync="save"/>)");
    server.tree.write("data/game_units/barrel.xml", R"(<unit model="barrel" slot="12"/>)");
    // Slot 99 is out of range, so the lookup of 'broken' answers nil just like an unknown name.
    server.tree.write("data/game_units/broken.xml", R"(<unit slot="99"/>)");
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + PROGRAM +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
        "crate = UnitData, userdata: 0x62a015fa, true\n",
        "crate model = units\\props\\crate.xml\n",
        "barrel model = barrel\n",
        "unknown = nil, nil, nil\n",
        "refused = nil\n",
    });
    // Both streams are joined before counting, and a count of one also fails if the file is
    // reported twice.
    EXPECT_EQ(vko_e2e::count(run.out + run.err,
                             "[UnitDatabase] Skipped data/game_units/broken.xml: slot 99 is outside 0 to 63\n"),
              1u)
        << run.out << run.err;
}

} // namespace
