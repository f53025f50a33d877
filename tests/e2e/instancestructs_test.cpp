// The instance-struct file the context names, read at start-up: structs a
// batch could never use and unknown variable types are reported, and the
// boot program runs all the same.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

const char *const STRUCTS = R"(<?xml version="1.0" encoding="utf-8"?>
<instance_structs>
    <instance_struct name="crates" instances_per_batch="64">
        <variable type="world_tm"/>
        <variable type="foo" name="bar"/>
    </instance_struct>
    <instance_struct name="unbatched">
        <variable type="diffuse_color"/>
    </instance_struct>
</instance_structs>
)";

// Printed after vko_e2e::SHOW_ANSWERS. Models become scripts' only when
// scene models load.
const char *const QUESTIONS = R"(
show('boot', 'ran')
show('model class', Model)
)";

TEST(InstanceStructFile, StartUpReportsBadStructsAndBoots)
{
    StartupTree server(R"(<context><instance_struct_config file="data\settings\structs.xml"/></context>)");
    server.add_application_data();
    server.tree.write("data/settings/structs.xml", STRUCTS);
    server.tree.write(vko_e2e::BOOT_PROGRAM,
                      std::string(vko_e2e::SHOW_ANSWERS) + QUESTIONS + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun run = server.run(VKO_SERVER_BINARY, {"-q"});
    ASSERT_EQ(run.exit_code, 0) << both(run);
    const std::string all = run.out + run.err;
    for (const char *line : {"[InstanceParameter::load_xml] Unknown variable type: foo found in instance_struct: crates\n",
                             "[InstanceParameter::load_xml] instances_per_batch missing or below 1 in instance_struct: "
                             "unbatched\n",
                             "boot = ran\n", "model class = nil\n"})
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << both(run);
}

} // namespace
