// The World's unit manager makes the unit highlighter at start-up; the boot
// program reaches it and sets its configurations through the executable.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::Launch;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// Reaches the highlighter through the World's unit manager twice to show that it is one object,
// then calls its setters. The test starts the executable on a tree holding this script and
// searches the output for the printed answers.
const char *const HIGHLIGHTER = R"(
function init()
    local h = World:unit_manager():unit_highlighter()
    show('highlighter', h.type_name, h.type_id, getmetatable(h) == UnitHighlighter)
    show('same', h == World:unit_manager():unit_highlighter())
    h:add_config('selected', 'outline', 'glow')
    h:set_name_filter('gun_*', 'turret_*')
    h:remove_unit(nil)
    print('configured')
end
)";

TEST(UnitHighlighter, TheWorldsUnitManagerHoldsItFromStartUp)
{
    StartupTree tree;
    tree.add_application_data();
    tree.tree.write(vko_e2e::BOOT_PROGRAM,
                    std::string(vko_e2e::SHOW_ANSWERS) + HIGHLIGHTER + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    Launch launch;
    launch.working_directory = tree.tree.path();
    launch.args = {"-d", tree.tree.path(), "-wait", "0", "-q"};
    // Per-user data and temporary files both go into the tree's own user directory, which keeps
    // the run out of the account's real ones.
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data.path(), "TMPDIR=" + tree.user_data.path()};
    launch.timeout_seconds = 60;
    const ServerRun run = vko_e2e::run(launch);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("highlighter = UnitHighlighter, userdata: 0x10eaabe1, true\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("same = true\n"), std::string::npos) << run.out;
    // An error in add_config, set_name_filter or remove_unit(nil) would end init before this line
    // is printed.
    EXPECT_NE(run.out.find("configured\n"), std::string::npos) << run.out;
}

} // namespace
