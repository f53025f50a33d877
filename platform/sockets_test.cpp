#include "platform/sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using vko::platform::PeerOwner;

const std::string HEADING = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                            "timeout inode\n";

// A line of /proc/net/tcp or tcp6 with the ends, uid and inode given.
std::string table_line(const std::string &local, const std::string &remote, unsigned uid, unsigned long inode)
{
    return "   0: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// The tool at 127.0.0.1:40000 connected to the server at 127.0.0.1:20249;
// the kernel prints each address word as it holds it, in network order.
constexpr uint32_t LOOPBACK = 0x7F000001u;
const std::string TOOL = "0100007F:9C40";
const std::string SERVER = "0100007F:4F19";
const std::string TOOL6 = "0000000000000000FFFF00000100007F:9C40";
const std::string SERVER6 = "0000000000000000FFFF00000100007F:4F19";

TEST(SocketOwner, TheToolsEndOfTheConnectionNamesItsAccount)
{
    struct Case {
        const char *name;
        bool six;
        std::string table;
        PeerOwner expected;
        uint32_t uid;
    } cases[] = {
        {"the tool's socket", false, HEADING + table_line(SERVER, TOOL, 0, 11) + table_line(TOOL, SERVER, 1000, 12),
         PeerOwner::FOUND, 1000},
        {"a dual-stack tool, mapped address", true, HEADING + table_line(TOOL6, SERVER6, 65534, 13), PeerOwner::FOUND,
         65534},
        // Closed by its process: a waiting socket shows uid 0 and speaks for nobody.
        {"a socket no process holds", false, HEADING + table_line(TOOL, SERVER, 0, 0), PeerOwner::GONE, 0},
        {"only the server's own end", false, HEADING + table_line(SERVER, TOOL, 0, 11), PeerOwner::GONE, 0},
        {"another port of the tool's address", false, HEADING + table_line("0100007F:9C41", SERVER, 7, 14),
         PeerOwner::GONE, 0},
        {"a real IPv6 address", true,
         HEADING + table_line("00000000000000000000000001000000:9C40", SERVER6, 7, 15), PeerOwner::GONE, 0},
        {"cut and garbled lines", false,
         HEADING + "   0: 0100007F:9C40 0100007F:4F19 01\n" + "   1: 0100007F:9C4 0100007F:4F19" +
             table_line("", "", 5, 5) + "zz: " + TOOL + " " + SERVER + " 01 x x x uid x inode\n",
         PeerOwner::GONE, 0},
        {"nothing but the heading", false, HEADING, PeerOwner::GONE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t uid = 4242;
        EXPECT_EQ(vko::platform::find_socket_owner(c.table, c.six, LOOPBACK, 40000, LOOPBACK, 20249, uid), c.expected);
        if (c.expected == PeerOwner::FOUND) {
            EXPECT_EQ(uid, c.uid);
        }
    }
}

TEST(SocketOwner, ALoopbackConnectionOfThisProcessIsOurs)
{
    const int listener = vko::platform::socket_create(true);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(vko::platform::socket_bind(listener, LOOPBACK, 0));
    ASSERT_TRUE(vko::platform::socket_listen(listener, 1));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(vko::platform::socket_local_address(listener, address, port));
    const int tool = vko::platform::socket_create(true);
    ASSERT_TRUE(vko::platform::socket_connect(tool, LOOPBACK, port));
    const int accepted = vko::platform::socket_accept(listener, address, port);
    ASSERT_GE(accepted, 0);

    uint32_t uid = 4242;
    EXPECT_EQ(vko::platform::socket_peer_owner(accepted, uid), PeerOwner::FOUND);
    EXPECT_EQ(uid, vko::platform::process_user_id());

    // Once the tool has let go of its end, nobody owns the connection.
    ::close(tool);
    EXPECT_EQ(vko::platform::socket_peer_owner(accepted, uid), PeerOwner::GONE);
    ::close(accepted);
    ::close(listener);
}

// A non-blocking connect to a listener ends connected, one to a port
// nobody listens on ends refused: at once, or once the connect's own
// result is asked for.
TEST(SocketConnect, ANonBlockingConnectEndsConnectedOrRefused)
{
    using namespace vko::platform;
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "a listener" : "nobody listening");
        const int listener = socket_create(true);
        ASSERT_TRUE(socket_bind(listener, LOOPBACK, 0));
        uint32_t address = 0;
        uint16_t port = 0;
        ASSERT_TRUE(socket_local_address(listener, address, port));
        if (listening) {
            ASSERT_TRUE(socket_listen(listener, 1));
        } else {
            socket_close(listener);
        }
        const int client = socket_create(true);
        ASSERT_TRUE(socket_set_blocking(client, false));
        int result = socket_connect(client, LOOPBACK, port) ? 1 : -1;
        if (result < 0 && socket_error_in_progress(socket_last_error())) {
            std::vector<SocketReadiness> ready = {{client, false, true, false}};
            ASSERT_TRUE(socket_wait(ready, 10000000));
            result = socket_connect_result(client);
        }
        EXPECT_EQ(result, listening ? 1 : -1);
        EXPECT_EQ(socket_error_refused(socket_last_error()), !listening);
        socket_close(client);
        if (listening)
            socket_close(listener);
    }
}

} // namespace
