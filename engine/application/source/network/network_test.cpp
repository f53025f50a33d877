// What the network does to units scripts hand it.

#include "network/network.h"

#include "world/unit.h"

#include "tests/support/unitworld.h"

#include <gtest/gtest.h>

namespace {

class NetworkUnits : public vko::testing::UnitBodies {
protected:
    void SetUp() override
    {
        vko::testing::UnitBodies::SetUp();
        network.push(state());
        lua_setglobal(state(), "Network");
    }
    vko::Network network;
};

// A detached unit loses its network id and stays in the World; nil is
// passed over, any other value is a script error.
TEST_F(NetworkUnits, DetachingAUnitClearsItsIdAndKeepsIt)
{
    vko::Unit &crate = unit("crate", {0, 0, 0});
    crate.set_network_unit_id(17);
    run("Network:detach_unit(crate) Network:detach_unit(nil)");
    expect_errors({{"Network:detach_unit(5)", "bad argument #1 to 'detach_unit' (object expected, got number)"}});
    EXPECT_EQ(crate.network_unit_id(), -1);
    EXPECT_TRUE(crate.detached());
    EXPECT_EQ(run("return crate:alive()"), "true");
}

} // namespace
