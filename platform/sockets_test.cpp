/*
 * Tests how the account behind a local TCP peer is found, first on made-up data and then on real
 * connections. Table texts and netlink answers are built by hand and given to find_socket_owner
 * and read_socket_lookup, which shows their rules without asking the kernel. Later tests connect
 * over loopback within one process, and run the whole look-up in forked children that have lost
 * one, both or neither of its sources. One more test follows a non-blocking connect to its end
 * through the wait and result calls.
 */
#include "platform/sockets.h"

#include "tests/support/peerlookups.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vko::platform::PeerOwner;
using vko::platform::SocketLookup;

// find_socket_owner drops the first line unread, so a table must begin with this one or its first
// socket would be lost.
const std::string HEADING = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                            "timeout inode\n";

// A line of /proc/net/tcp or tcp6 with the ends, uid and inode given.
std::string table_line(const std::string &local, const std::string &remote, unsigned uid, unsigned long inode)
{
    // The parser reads ten fields, up to the inode; the rest of the line only fills it out and is
    // not looked at.
    return "   0: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
           "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// The tool at 127.0.0.1:40000 connected to the server at 127.0.0.1:20249;
// the kernel prints each address word as it holds it, in network order.
constexpr uint32_t LOOPBACK = 0x7F000001u;
const std::string TOOL = "0100007F:9C40";
const std::string SERVER = "0100007F:4F19";
// The third word, 0x0000FFFF in network order, prints as FFFF0000, which marks a mapped IPv4
// address; the fourth is the IPv4 address as above.
const std::string TOOL6 = "0000000000000000FFFF00000100007F:9C40";
const std::string SERVER6 = "0000000000000000FFFF00000100007F:4F19";

// The server's own line comes first in the first table with uid 0, so a search that mixed up the
// two ends would answer 0 and not 1000. Among the garbled lines the first stops after the state,
// the second has a port of three digits, and the third has the word uid where a number belongs;
// each must be skipped.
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
        // The uid means something just for FOUND; the 0 in the other rows is a filler that is not
        // compared. 4242 is in no row, so a uid that was not written shows.
        if (c.expected == PeerOwner::FOUND) {
            EXPECT_EQ(uid, c.uid);
        }
    }
}

// An answer of the socket diagnostics as the kernel writes it: a message
// about one socket, or an error.
std::string diagnostic_answer(uint32_t sequence, uint8_t family, const uint32_t (&src)[4], uint16_t sport,
                              const uint32_t (&dst)[4], uint16_t dport, uint32_t uid, uint32_t inode)
{
    // The header is 16 bytes long and the message needs only 4-byte alignment, so the message
    // starts right at NLMSG_HDRLEN, where the reader looks for it.
    struct {
        nlmsghdr header;
        inet_diag_msg message;
    } answer{};
    answer.header.nlmsg_len = sizeof(answer);
    answer.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    answer.header.nlmsg_seq = sequence;
    answer.message.idiag_family = family;
    answer.message.idiag_state = 1;
    std::memcpy(answer.message.id.idiag_src, src, sizeof(src));
    std::memcpy(answer.message.id.idiag_dst, dst, sizeof(dst));
    answer.message.id.idiag_sport = htons(sport);
    answer.message.id.idiag_dport = htons(dport);
    answer.message.idiag_uid = uid;
    answer.message.idiag_inode = inode;
    return std::string(reinterpret_cast<const char *>(&answer), sizeof(answer));
}

std::string diagnostic_error(uint32_t sequence, int error)
{
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } answer{};
    answer.header.nlmsg_len = sizeof(answer);
    answer.header.nlmsg_type = NLMSG_ERROR;
    answer.header.nlmsg_seq = sequence;
    answer.error.error = error;
    return std::string(reinterpret_cast<const char *>(&answer), sizeof(answer));
}

// Sequence 7 is the question in all rows. The shortened answers fail on length: the full message
// says 88 bytes in nlmsg_len, more than the 87 or 16 that are given, and 7 bytes do not even hold
// the header. The real IPv6 row puts the loopback word first, where a mapped address has 0, so it
// must not pass for IPv4.
TEST(SocketOwner, OneDiagnosticsAnswerNamesTheSocketOfExactlyTheseEnds)
{
    const uint32_t v4_loopback[4] = {htonl(LOOPBACK), 0, 0, 0};
    const uint32_t mapped_loopback[4] = {0, 0, htonl(0xFFFFu), htonl(LOOPBACK)};
    const uint32_t v4_other[4] = {htonl(0x7F000002u), 0, 0, 0};
    const uint32_t nowhere[4] = {0, 0, 0, 0};
    const std::string tool = diagnostic_answer(7, AF_INET, v4_loopback, 40000, v4_loopback, 20249, 1000, 12);
    struct Case {
        const char *name;
        std::string answer;
        SocketLookup expected;
        uint32_t uid;
        uint64_t inode;
    } cases[] = {
        {"the tool's socket", tool, SocketLookup::FOUND, 1000, 12},
        {"a dual-stack tool, mapped address",
         diagnostic_answer(7, AF_INET6, mapped_loopback, 40000, mapped_loopback, 20249, 65534, 13), SocketLookup::FOUND,
         65534, 13},
        {"a socket no process holds", diagnostic_answer(7, AF_INET, v4_loopback, 40000, v4_loopback, 20249, 0, 0),
         SocketLookup::FOUND, 0, 0},
        // With no connection of these ends the kernel answers with a listener
        // of the port, whose other end is nobody.
        {"a listener of the tool's port", diagnostic_answer(7, AF_INET, v4_loopback, 40000, nowhere, 0, 7, 14),
         SocketLookup::MISSING, 0, 0},
        {"another address", diagnostic_answer(7, AF_INET, v4_other, 40000, v4_loopback, 20249, 7, 15),
         SocketLookup::MISSING, 0, 0},
        {"another port of ours", diagnostic_answer(7, AF_INET, v4_loopback, 40000, v4_loopback, 20250, 7, 16),
         SocketLookup::MISSING, 0, 0},
        {"a real IPv6 address", diagnostic_answer(7, AF_INET6, v4_loopback, 40000, mapped_loopback, 20249, 7, 17),
         SocketLookup::MISSING, 0, 0},
        {"no such socket", diagnostic_error(7, -ENOENT), SocketLookup::MISSING, 0, 0},
        {"refused", diagnostic_error(7, -EPERM), SocketLookup::UNUSABLE, 0, 0},
        {"an answer to another question", diagnostic_answer(8, AF_INET, v4_loopback, 40000, v4_loopback, 20249, 1, 18),
         SocketLookup::UNUSABLE, 0, 0},
        {"cut short", tool.substr(0, tool.size() - 1), SocketLookup::UNUSABLE, 0, 0},
        {"a header alone", tool.substr(0, sizeof(nlmsghdr)), SocketLookup::UNUSABLE, 0, 0},
        {"half a header", tool.substr(0, 7), SocketLookup::UNUSABLE, 0, 0},
        {"an error cut short", diagnostic_error(7, -ENOENT).substr(0, sizeof(nlmsghdr) + 2), SocketLookup::UNUSABLE,
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t uid = 4242;
        uint64_t inode = 4242;
        // Not aligned, as no answer needs to be.
        const std::string bytes = " " + c.answer;
        EXPECT_EQ(vko::platform::read_socket_lookup(bytes.data() + 1, c.answer.size(), 7, LOOPBACK, 40000, LOOPBACK,
                                                    20249, uid, inode),
                  c.expected);
        // The row with inode 0 is FOUND at this level; socket_peer_owner is what turns it into
        // GONE.
        if (c.expected == SocketLookup::FOUND) {
            EXPECT_EQ(uid, c.uid);
            EXPECT_EQ(inode, c.inode);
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
    // The kernel completes the connection in the listener's queue, so a blocking connect returns
    // before anyone accepts and one thread can play both sides.
    ASSERT_TRUE(vko::platform::socket_connect(tool, LOOPBACK, port));
    const int accepted = vko::platform::socket_accept(listener, address, port);
    ASSERT_GE(accepted, 0);

    uint32_t uid = 4242;
    EXPECT_EQ(vko::platform::socket_peer_owner(accepted, uid), PeerOwner::FOUND);
    EXPECT_EQ(uid, vko::platform::process_user_id());

    // Once the tool has let go of its end, nobody owns the connection.
    ::close(tool);
    // Our own end is still open, so the connection has not vanished; its other end is merely held
    // by no process.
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
            // Closing the bound socket frees a port that the kernel had just found unused, so the
            // connect below meets nobody.
            socket_close(listener);
        }
        const int client = socket_create(true);
        ASSERT_TRUE(socket_set_blocking(client, false));
        // Loopback may settle the connect at once; the wait is entered only for EINPROGRESS, and
        // both ways lead to the same checks.
        int result = socket_connect(client, LOOPBACK, port) ? 1 : -1;
        if (result < 0 && socket_error_in_progress(socket_last_error())) {
            // A connect that ends, well or badly, makes the socket writable, so only write is
            // asked for. The limit is 10 seconds.
            std::vector<SocketReadiness> ready = {{client, false, true, false}};
            ASSERT_TRUE(socket_wait(ready, 10000000));
            result = socket_connect_result(client);
        }
        EXPECT_EQ(result, listening ? 1 : -1);
        // After a success the last error is 0, so the same line also shows that no earlier failure
        // lingers.
        EXPECT_EQ(socket_error_refused(socket_last_error()), !listening);
        socket_close(client);
        if (listening)
            socket_close(listener);
    }
}

// What a child that lost the ways named finds of its own connection, open and
// after it closed its end, as 16 * open + closed: 1 FOUND as itself, 2 GONE,
// 3 UNKNOWN; 200 and more when the set-up failed.
int child_finds(bool without_diagnostics, bool without_tables)
{
    if ((without_diagnostics && !vko::testing::refuse_socket_diagnostics()) ||
        (without_tables && !vko::testing::hide_socket_tables()))
        return 200;
    // 4 is FOUND with a wrong uid and 5 is NOT_LOCAL. Codes stay below 16, so two fit in one exit
    // status: FOUND then GONE is 1 * 16 + 2 = 18, and the highest, 85, is well under the 200 of a
    // failed set-up.
    const auto code = [](PeerOwner owner, uint32_t uid) {
        return owner == PeerOwner::FOUND ? (uid == vko::platform::process_user_id() ? 1 : 4)
               : owner == PeerOwner::GONE ? 2
               : owner == PeerOwner::UNKNOWN ? 3 : 5;
    };
    const int listener = vko::platform::socket_create(true);
    uint32_t address = 0;
    uint16_t port = 0;
    if (!vko::platform::socket_bind(listener, LOOPBACK, 0) || !vko::platform::socket_listen(listener, 1) ||
        !vko::platform::socket_local_address(listener, address, port))
        return 201;
    const int tool = vko::platform::socket_create(true);
    if (!vko::platform::socket_connect(tool, LOOPBACK, port))
        return 202;
    const int accepted = vko::platform::socket_accept(listener, address, port);
    uint32_t uid = 4242;
    const PeerOwner while_open = vko::platform::socket_peer_owner(accepted, uid);
    const int open = code(while_open, uid);
    ::close(tool);
    const PeerOwner once_closed = vko::platform::socket_peer_owner(accepted, uid);
    return open * 16 + code(once_closed, uid);
}

// Either way alone tells the account; without both nobody can.
TEST(SocketOwner, TheDiagnosticsAndTheTablesEachFindThePeer)
{
    // With neither source a closed end is UNKNOWN too, not GONE: an orderly close is no receive
    // error, so the early check in socket_peer_owner lets it through to the look-ups.
    struct Case {
        const char *name;
        bool without_diagnostics, without_tables;
        int open, closed;
    } cases[] = {
        {"both", false, false, 1, 2},
        {"the diagnostics refused", true, false, 1, 2},
        {"the tables hidden", false, true, 1, 2},
        {"neither", true, true, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        if (child == 0)
            ::_exit(child_finds(c.without_diagnostics, c.without_tables));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int answer = WEXITSTATUS(status);
        // 200 is a refused set-up. It is passed over only where hiding the tables was asked for
        // without root; elsewhere the check below fails the test.
        if (answer == 200 && c.without_tables && ::geteuid() != 0)
            continue;   // hiding the tables takes root
        ASSERT_LT(answer, 200) << "set-up failed: " << answer;
        EXPECT_EQ(answer / 16, c.open);
        EXPECT_EQ(answer % 16, c.closed);
    }
}

} // namespace
