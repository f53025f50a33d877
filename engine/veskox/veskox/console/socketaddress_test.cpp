#include "veskox/console/socketaddress.h"

#include "veskox/utility/error.h"

#include "tests/support/errortext.h"
#include "tests/support/privatenetwork.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Text forms of both kinds: valid texts give their value and come back the
// same from to_string; invalid ones raise the error naming the text.
TEST(SocketAddress, TextForms)
{
    enum Kind { ADDRESS, WITH_PORT };
    struct Case {
        Kind kind;
        const char *text;
        bool valid;
        uint32_t value;   // the address, or the port
    } cases[] = {
        {ADDRESS, "127.0.0.1", true, 0x7F000001u},
        {ADDRESS, "0.0.0.0", true, 0},
        {ADDRESS, "255.255.255.255", true, 0xFFFFFFFFu},
        {ADDRESS, "10.0.0.256", false, 0},   // above 255
        {ADDRESS, "1.2.3", false, 0},        // three pieces
        {ADDRESS, "1.2.3.4.", false, 0},     // five pieces
        {ADDRESS, "1.2..4", false, 0},       // an empty piece is not a number
        {ADDRESS, "1.2.3.4x", false, 0},     // trailing junk
        {ADDRESS, " 1.2.3.4", false, 0},
        {ADDRESS, "1.2.3.+4", false, 0},
        {ADDRESS, "1.2.3.-4", false, 0},
        {ADDRESS, "1.2.3.0004", false, 0},
        {ADDRESS, "", false, 0},
        {WITH_PORT, "127.0.0.1:20249", true, 20249},
        {WITH_PORT, "1.2.3.4:0", true, 0},
        {WITH_PORT, "1.2.3.4:65535", true, 65535},
        {WITH_PORT, "1.2.3.4:65536", false, 0},   // above the port range
        {WITH_PORT, "1.2.3.4:", false, 0},
        {WITH_PORT, "1.2.3.4:-1", false, 0},
        {WITH_PORT, "1.2.3.4:80x", false, 0},
        {WITH_PORT, "1.2.3.4", false, 0},
        {WITH_PORT, "1.2.3.4:1:2", false, 0},
        {WITH_PORT, "1.2.3:80", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 0;
        std::string back;
        auto parse = [&] {
            if (c.kind == ADDRESS) {
                const vko::IPAddress a = vko::IPAddress::from_string(c.text);
                value = a.value();
                back = a.to_string();
            } else {
                const vko::SocketAddress a = vko::SocketAddress::from_string(c.text);
                value = uint32_t(a.port());
                back = a.to_string();
            }
        };
        const std::string error = vko::testing::message_of<vko::ErrorWithCStack>(parse);
        if (c.valid) {
            EXPECT_EQ(error, "(nothing raised)");
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(back, c.text);
        } else {
            EXPECT_EQ(error, std::string(c.kind == ADDRESS ? "invalid ip address (" : "invalid address or port (") +
                                 c.text + ")");
        }
    }
    EXPECT_EQ(vko::SocketAddress(vko::IPAddress(0x7F000001u), -5).to_string(), "127.0.0.1:-5");
}

// The forgiving reader for script texts: four pieces read like atoi, each
// 0..255; a refused text leaves the address as it was.
TEST(IPAddress, ForgivingReader)
{
    const uint32_t untouched = 0x01020304u;
    struct Case {
        const char *text;
        bool valid;
        uint32_t value;
    } cases[] = {
        {"192.168.1.20", true, 0xC0A80114u},
        {"10..0.1", true, 0x0A000001u},   // an empty piece reads as 0
        {"10.0.0.300", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1x.2y.3.4z", true, 0x01020304u},   // trailing junk ignored like atoi
        {" 7.+8.9.-0", true, 0x07080900u},
        {"1.2.3.-1", false, 0},
        {"1.2.3.99999999999999999999", false, 0},
        {"...", true, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        vko::IPAddress address(untouched);
        EXPECT_EQ(vko::IPAddress::from_string(c.text, address), c.valid);
        EXPECT_EQ(address.value(), c.valid ? c.value : untouched);
    }
    EXPECT_EQ(vko::IPAddress(0xC0A80114u).to_string(), "192.168.1.20");
}

TEST(LocalIPAddresses, LeaveOutLoopbackAndDeriveBroadcast)
{
    for (const vko::LocalIPAddress &a : vko::local_ip_addresses()) {
        EXPECT_NE(a.address, 0x7F000001u);
        EXPECT_NE(a.address, 0u);
        EXPECT_EQ(a.broadcast, ~a.subnet_mask | a.address);
    }
}

TEST(LocalIPAddresses, OnlyLoopbackGivesAnEmptyList)
{
    VKO_IN_PRIVATE_NETWORK();
    EXPECT_TRUE(vko::local_ip_addresses().empty());
}

} // namespace
