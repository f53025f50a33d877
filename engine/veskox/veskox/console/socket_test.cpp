/*
 * Runs sockets against each other over loopback, with both ends of a connection in one thread.
 * That works because a connect to a listening socket completes in the system's backlog, before
 * accept is called. Most tests start from the listener helper and the port it reports. Where
 * readiness matters, select with a five-second limit goes before the read, so a lost event does
 * not block the test for good.
 */
#include "veskox/console/socket.h"

#include "veskox/utility/error.h"

#include "tests/support/errortext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const vko::IPAddress LOOPBACK(0x7F000001u);

// A listener on a free loopback port.
vko::Socket listener(vko::SocketAddress &bound)
{
    vko::Socket s(vko::Socket::STREAM);
    EXPECT_TRUE(s.set_reuse_address());
    // Port 0 lets the system pick a free port. The number exists only after bind, so local_address
    // has to come later.
    EXPECT_TRUE(s.bind(vko::SocketAddress(LOOPBACK, 0)));
    EXPECT_TRUE(s.listen(10));
    EXPECT_TRUE(s.local_address(bound));
    return s;
}

TEST(SocketLibrary, CountsUses)
{
    // Counts are compared with the value at entry, since other code in the process may hold uses.
    // Destroying a SocketLibrary gives nothing back, so each of the two needs its own
    // release_library call.
    const int before = vko::SocketLibrary::use_count();
    vko::SocketLibrary first;
    vko::SocketLibrary second;
    vko::Socket::release_library();
    EXPECT_EQ(vko::SocketLibrary::use_count(), before + 1);
    vko::Socket::release_library();
    EXPECT_EQ(vko::SocketLibrary::use_count(), before);
}

TEST(Socket, UnknownTypeIsRefused)
{
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([] { vko::Socket s(2); }), "Unsupported socket type 2");
}

TEST(Socket, CopiesShareTheHandleUntilTheLastCloses)
{
    vko::SocketAddress bound;
    vko::Socket server = listener(bound);
    vko::Socket copy = server;
    server.close();
    EXPECT_FALSE(server.valid());
    ASSERT_TRUE(copy.valid());

    // The copy still listens: a client gets through.
    vko::Socket client(vko::Socket::STREAM);
    ASSERT_TRUE(client.connect(bound));
    vko::SocketAddress peer;
    vko::Socket accepted = copy.accept(peer);
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(peer.address(), LOOPBACK);

    copy.close();
    // The accepted socket has a handle of its own, so it does not keep the listener open.
    vko::Socket late(vko::Socket::STREAM);
    EXPECT_FALSE(late.connect(bound));   // nobody listens any more
}

TEST(Socket, SendReceiveAcceptAndWouldBlock)
{
    vko::SocketAddress bound;
    vko::Socket server = listener(bound);
    ASSERT_TRUE(server.set_blocking(false));
    vko::SocketAddress peer;
    EXPECT_FALSE(server.accept(peer).valid());
    // would_block reads the thread's last error, so it has to follow the failing call directly.
    EXPECT_TRUE(vko::Socket::would_block());

    vko::Socket client(vko::Socket::STREAM);
    ASSERT_TRUE(client.connect(bound));
    std::vector<vko::Socket *> readable{&server};
    ASSERT_TRUE(vko::Socket::select(&readable, nullptr, nullptr, true, 5, 0));
    ASSERT_EQ(readable.size(), 1u);
    vko::Socket accepted = server.accept(peer);
    ASSERT_TRUE(accepted.valid());
    vko::SocketAddress client_address;
    ASSERT_TRUE(client.local_address(client_address));
    EXPECT_EQ(peer, client_address);

    ASSERT_TRUE(accepted.set_blocking(false));
    char buffer[16];
    EXPECT_EQ(accepted.receive(buffer, sizeof(buffer)), -1);
    EXPECT_TRUE(vko::Socket::would_block());

    EXPECT_EQ(client.send("abc", 3), 3);
    std::vector<vko::Socket *> wait{&accepted};
    ASSERT_TRUE(vko::Socket::select(&wait, nullptr, nullptr, true, 5, 0));
    EXPECT_EQ(accepted.receive(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    client.close();
    wait = {&accepted};
    // A closed peer counts as readable, and the read then gives 0 rather than -1.
    ASSERT_TRUE(vko::Socket::select(&wait, nullptr, nullptr, true, 5, 0));
    EXPECT_EQ(accepted.receive(buffer, sizeof(buffer)), 0);
    // Sending to a peer that went away fails without a signal.
    long sent = 0;
    // The first send may still succeed, because the system learns of the closed peer only from its
    // reply. At most 100 * 16 = 1600 bytes go out, too few to fill a usual send buffer.
    for (int i = 0; i < 100 && sent >= 0; ++i)
        sent = accepted.send(buffer, sizeof(buffer));
    EXPECT_EQ(sent, -1);
    EXPECT_FALSE(vko::Socket::would_block());
}

TEST(Socket, SelectKeepsOnlyReadySocketsAndLimitsLists)
{
    vko::SocketAddress bound;
    vko::Socket quiet = listener(bound);
    // This overwrites bound, so the client below reaches busy and never quiet.
    vko::Socket busy = listener(bound);
    vko::Socket client(vko::Socket::STREAM);
    ASSERT_TRUE(client.connect(bound));
    std::vector<vko::Socket *> read{&quiet, &busy};
    std::vector<vko::Socket *> write{&client};
    ASSERT_TRUE(vko::Socket::select(&read, &write, nullptr, true, 5, 0));
    EXPECT_EQ(read, std::vector<vko::Socket *>{&busy});
    EXPECT_EQ(write, std::vector<vko::Socket *>{&client});

    // The limit counts entries, so one socket repeated 65 times is enough to pass 64.
    std::vector<vko::Socket *> too_many(65, &quiet);
    EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>(
                  [&] { vko::Socket::select(&too_many, nullptr, nullptr, true, 0, 0); }),
              "Cannot run select on 65 sockets.");
}

TEST(Socket, SocketsWithoutHandleFailQuietly)
{
    vko::Socket none;
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.bind(vko::SocketAddress(LOOPBACK, 0)));
    EXPECT_FALSE(none.listen(1));
    EXPECT_EQ(none.send("x", 1), -1);
    char c;
    EXPECT_EQ(none.receive(&c, 1), -1);
    vko::SocketAddress peer;
    EXPECT_FALSE(none.accept(peer).valid());
    vko::Socket s(vko::Socket::DATAGRAM);
    // 70000 does not fit 16 bits; cut down it would be port 4464.
    EXPECT_FALSE(s.bind(vko::SocketAddress(LOOPBACK, 70000)));
}

} // namespace
