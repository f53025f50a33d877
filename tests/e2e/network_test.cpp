// The Network service as a boot program meets it: its class, the host name
// and the client switch.

#include "harness.h"
#include "startuptree.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs one boot program and compares its printed answers with fixed text and with what the machine
// says of itself. The script reads the client flag on both sides of set_client, so the switch
// shows as false, then true. The host name differs between machines, so the test asks
// /bin/hostname and builds that expected line from the reply.
const char *const PROGRAM = R"(
function init()
    show('network', Network.type_name, Network.type_id)
    show('hostname', Network:hostname())
    show('client before', Network:is_client())
    Network:set_client('127.0.0.1:1', true)
    show('client after', Network:is_client())
end
)";

TEST(Network, IsAServiceThatNamesTheHostAndSwitchesToClient)
{
    const vko::platform::ProcessResult host = vko::platform::run_capture({"/bin/hostname"});
    ASSERT_EQ(host.exit_code, 0) << host.err;
    // Drops the newline: "box\n" gives "box". Without one, find returns npos and substr keeps the
    // whole text.
    const std::string host_name = host.out.substr(0, host.out.find('\n'));

    const vko_e2e::ServerRun run = vko_e2e::run_boot_program(PROGRAM);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {
                                          "network = Network, userdata: 0xeec89088\n",
                                          ("hostname = " + host_name + "\n").c_str(),
                                          "client before = false\n",
                                          "client after = true\n",
                                      });
}

} // namespace
