/*
 * Checks the text forms of IP and socket addresses in both directions. Tables pair each text with
 * its expected value or with a refusal; accepted texts must print back unchanged, and refused ones
 * must raise an error that quotes the whole input. The last test looks at the addresses of the
 * machine it runs on.
 */
#include "veskox/utility/socketaddress.h"

#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(IPAddress, TextForms)
{
    struct Case {
        const char *text;
        bool valid;
        uint32_t value;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001u},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"10.0.0.256", false, 0},   // above 255
        {"1.2.3", false, 0},        // three pieces
        {"1.2.3.4.", false, 0},     // five pieces
        {"1.2..4", false, 0},       // an empty piece is not a number
        {"1.2.3.4x", false, 0},     // trailing junk
        {" 1.2.3.4", false, 0},
        {"1.2.3.+4", false, 0},
        {"1.2.3.-4", false, 0},
        {"1.2.3.0004", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.valid) {
            vko::IPAddress a = vko::IPAddress::from_string(c.text);
            EXPECT_EQ(a.value(), c.value);
            EXPECT_EQ(a.to_string(), c.text);
        } else {
            try {
                vko::IPAddress::from_string(c.text);
                // Reached when parsing returns without an error; the macro records the failure and
                // does not throw, so the handler below stays out of it.
                ADD_FAILURE() << "accepted";
            } catch (const vko::ErrorWithCStack &e) {
                EXPECT_EQ(std::string(e.what()), std::string("invalid ip address (") + c.text + ")");
            }
        }
    }
}

TEST(SocketAddress, TextForms)
{
    struct Case {
        const char *text;
        bool valid;
        int32_t port;
    } cases[] = {
        {"127.0.0.1:20249", true, 20249},
        {"1.2.3.4:0", true, 0},
        {"1.2.3.4:65535", true, 65535},
        {"1.2.3.4:65536", false, 0},   // above the port range
        {"1.2.3.4:", false, 0},
        {"1.2.3.4:-1", false, 0},
        {"1.2.3.4:80x", false, 0},
        {"1.2.3.4", false, 0},
        {"1.2.3.4:1:2", false, 0},
        {"1.2.3:80", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.valid) {
            vko::SocketAddress a = vko::SocketAddress::from_string(c.text);
            EXPECT_EQ(a.port(), c.port);
            EXPECT_EQ(a.to_string(), c.text);
        } else {
            try {
                vko::SocketAddress::from_string(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const vko::ErrorWithCStack &e) {
                // The message is the same whichever half is wrong: "1.2.3:80" is reported whole as
                // an invalid address or port, not with the text used for a lone IP address.
                EXPECT_EQ(std::string(e.what()), std::string("invalid address or port (") + c.text + ")");
            }
        }
    }
    // The constructor takes the port as given and prints it back; the range 0 to 65535 is enforced
    // when text is parsed.
    EXPECT_EQ(vko::SocketAddress(vko::IPAddress(0x7F000001u), -5).to_string(), "127.0.0.1:-5");
}

TEST(LocalIPAddresses, LeaveOutLoopbackAndDeriveBroadcast)
{
    // A machine with no address besides loopback gives an empty list, and the test then passes
    // without checking anything.
    for (const vko::LocalIPAddress &a : vko::local_ip_addresses()) {
        EXPECT_NE(a.address, 0x7F000001u);
        EXPECT_NE(a.address, 0u);
        // All host bits are set: mask 0xFFFFFF00 with address 0x0A000005 gives 0x0A0000FF.
        EXPECT_EQ(a.broadcast, ~a.subnet_mask | a.address);
    }
}

} // namespace
