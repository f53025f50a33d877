/*
 * Checks the debugger's transport in layers: the line framing as plain functions on strings and
 * buffers, then whole connections on loopback with the test playing the client, and last the
 * endpoint read from the settings. The connection's constructor blocks until a client has
 * connected three times, so tests that play a client run it through start() on another thread and
 * take the connection, or the exception, from a future. Those clients connect to Request, read the
 * version line, then go on to Event and Suspend, the order in which the server accepts. Outcomes
 * are judged at both ends of the sockets and in the captured log.
 */
#include "veskox/script/luaremoteconnection.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/error.h"
#include "veskox/utility/process.h"

#include "tests/support/lineclient.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/scripttesting.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko::LuaRemoteChannel;
using vko::LuaRemoteConnection;
using vko::LuaRemoteEndpoint;
using vko::testing::connect_when_listening;
using vko::testing::LineClient;
using vko::testing::listeners_on;
using vko::testing::ScriptTestEnvironment;
using Framing = LuaRemoteChannel::Framing;

// ---------------------------------------------------------------------------
// The framing on its own.

TEST(LuaRemoteFraming, EncodedLines)
{
    // The literals are split after \x80 where a "b" follows, because a hex escape takes in every
    // hex digit after it: "\x80b" would be read as one oversized escape.
    const struct {
        std::string text, wire;
    } cases[] = {
        {"ok", "ok\r\n"},
        {"", "\r\n"},
        // Line ends inside a text travel as 0x80; carriage returns are dropped.
        {"a\nb", "a\x80" "b\r\n"},
        {"a\r\nb\n", "a\x80" "b\x80\r\n"},
        {"\r\r", "\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LuaRemoteChannel::encode_line(c.text), c.wire);
    }
}

// take_line() changes three things at once: the line it hands out, the bytes left at the front of
// the buffer, and position, which becomes their count. A case therefore names the outcome, the
// line and the rest.
TEST(LuaRemoteFraming, LinesTakenFromTheBuffer)
{
    const int32_t size = LuaRemoteChannel::BUFFER_SIZE;
    const std::string full(size_t(size), 'x');
    // For INCOMPLETE and TOO_LONG the line stays empty and the rest equals the input, since
    // take_line() touches neither without a line end. The search for a line end comes before the
    // check for a full buffer, so 4094 characters plus "\r\n" fill all 4096 bytes and still come
    // out as a line. A CR in the last byte has no successor to compare yet: that is INCOMPLETE
    // with room left, TOO_LONG without.
    const struct {
        const char *name;
        std::string buffered;
        Framing outcome;
        std::string line, rest;
    } cases[] = {
        {"one line", "ok\r\n", Framing::LINE, "ok", ""},
        {"0x80 decoded, the rest kept raw", "a\x80" "b\r\nc\x80", Framing::LINE, "a\nb", "c\x80"},
        {"a lone CR stays in the line", "a\rb\r\n", Framing::LINE, "a\rb", ""},
        {"empty line first", "\r\n\r\n", Framing::LINE, "", "\r\n"},
        {"no line end yet", "abc\r", Framing::INCOMPLETE, "", "abc\r"},
        {"nothing", "", Framing::INCOMPLETE, "", ""},
        {"a full buffer without a line end", full, Framing::TOO_LONG, "", full},
        {"a full buffer ending in CR", full.substr(1) + "\r", Framing::TOO_LONG, "", full.substr(1) + "\r"},
        {"the longest line fills the buffer", full.substr(2) + "\r\n", Framing::LINE, full.substr(2), ""},
        {"a full buffer holding a line", "ok\r\n" + full.substr(4), Framing::LINE, "ok", full.substr(4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[LuaRemoteChannel::BUFFER_SIZE];
        // No terminator is copied and the bytes behind the text stay uninitialised, so take_line()
        // has to keep within the first position bytes.
        std::copy(c.buffered.begin(), c.buffered.end(), buffer);
        int32_t position = int32_t(c.buffered.size());
        std::string line;
        EXPECT_EQ(LuaRemoteChannel::take_line(buffer, position, line), c.outcome);
        EXPECT_EQ(line, c.line);
        // After "a\x80" "b\r\nc\x80", seven bytes, the line took three and its end two, so
        // position is 2 and the remaining 0x80 is still undecoded.
        EXPECT_EQ(std::string(buffer, size_t(position)), c.rest);
    }
}

// ---------------------------------------------------------------------------
// A connection and its clients on loopback.

class LuaRemoteConnectionTest : public ::testing::Test {
protected:
    // Begins each test with a file that sets nothing, so from_settings() gives the defaults until
    // a test calls configure() itself.
    LuaRemoteConnectionTest() { configure(""); }
    // The configuration is reached through static functions and would outlive the fixture, so it
    // is dropped before the next test.
    ~LuaRemoteConnectionTest() override { vko::ConfigFile::destroy(); }

    void configure(const std::string &settings)
    {
        _settings.write("veskox.cfg", "[all]\n" + settings);
        vko::ConfigFile::load(_settings / "veskox.cfg", {});
    }

    // An endpoint on loopback whose three ports are free now.
    static LuaRemoteEndpoint free_endpoint()
    {
        // The address stays at the default, 127.0.0.1. Only the Request port is set, because the
        // other two are derived from it as +1 and +2, which is why three neighbouring ports must
        // be free.
        LuaRemoteEndpoint endpoint;
        endpoint.request_port = vko::testing::free_port_triple();
        return endpoint;
    }

    // The constructor runs on a thread of its own while the test plays the client.
    static std::future<std::unique_ptr<LuaRemoteConnection>> start(const LuaRemoteEndpoint &endpoint)
    {
        // The endpoint is captured by value, as the thread may still use it after start() has
        // returned. An exception from the constructor is kept in the future and thrown again by
        // get().
        return std::async(std::launch::async, [endpoint] { return std::make_unique<LuaRemoteConnection>(endpoint); });
    }

    struct Client {
        std::unique_ptr<LineClient> request, event, suspend;
    };

    // A client connected on all three channels, in their order, past the
    // version line; the connection made for it.
    std::unique_ptr<LuaRemoteConnection> connect(const LuaRemoteEndpoint &endpoint, Client &client)
    {
        auto made = start(endpoint);
        client.request = connect_when_listening(uint16_t(endpoint.request_port));
        // The server sends the version only after it has opened all three listeners and accepted
        // Request, so once this line is read Event and Suspend can be connected.
        EXPECT_EQ(client.request->read_line(), "1.5");
        client.event = connect_when_listening(uint16_t(endpoint.event_port()));
        client.suspend = connect_when_listening(uint16_t(endpoint.suspend_port()));
        EXPECT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return made.get();
    }

    ScriptTestEnvironment _log;
    vko::testing::TempDir _settings;
};

TEST_F(LuaRemoteConnectionTest, ClientConnectsTheThreeChannelsInOrderOnLoopback)
{
    // The shipped port numbers are fixed, so outside a private network this test would collide
    // with any other process that holds them.
    VKO_IN_PRIVATE_NETWORK();   // the ports as they ship, which other tests may hold out here
    const std::vector<int> ports{20251, 20252, 20253};
    EXPECT_TRUE(listeners_on(ports).empty());

    auto made = start(LuaRemoteEndpoint::from_settings());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The constructor opens its listeners on another thread, and the clients below connect
    // directly, so all three ports must be listening first. The deadline turns a server that never
    // listens into a failed comparison instead of an endless loop.
    while (listeners_on(ports).size() < 3 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> listening = listeners_on(ports);
    std::sort(listening.begin(), listening.end());
    EXPECT_EQ(listening, (std::vector<std::string>{"127.0.0.1:20251", "127.0.0.1:20252", "127.0.0.1:20253"}));

    LineClient request(20251);
    ASSERT_TRUE(request.connected());
    EXPECT_EQ(request.read_line(), "1.5");
    LineClient event(20252);
    LineClient suspend(20253);
    ASSERT_TRUE(event.connected() && suspend.connected());
    ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::unique_ptr<LuaRemoteConnection> connection = made.get();
    EXPECT_TRUE(connection->connected());

    // Connected, nobody else gets in: the listeners are gone.
    EXPECT_TRUE(listeners_on(ports).empty());
    // wait_for() and the constructor close a listener as soon as its channel is connected, so a
    // late client is refused by the system and not left hanging in a backlog.
    for (uint16_t port : {20251, 20252, 20253}) {
        LineClient another(port);
        EXPECT_FALSE(another.connected());
        EXPECT_EQ(another.error(), ECONNREFUSED);
    }

    const std::vector<std::string> lines = ScriptTestEnvironment::lines();
    std::vector<std::string> debugger_lines;
    for (const std::string &line : lines) {
        if (line.find("[RemoteDebugger]") != std::string::npos)
            debugger_lines.push_back(line);
    }
    // One line for the start, one for each accepted channel and one for the end make 1 + 3 + 1 =
    // 5. This is an ASSERT because the checks below index up to 4.
    ASSERT_EQ(debugger_lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(debugger_lines[0], "INF|[RemoteDebugger] Connecting to the debugger...");
    // rfind with position 0 matches at the start only. The client's port follows the prefix and
    // differs from run to run, so it is left out.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(debugger_lines[size_t(i)].rfind("INF|[RemoteDebugger] New connection: 127.0.0.1:", 0), 0u);
    EXPECT_EQ(debugger_lines[4], "INF|[RemoteDebugger] Connection ready.");

    // Destroying the connection without calling close() first must still log the closing and end
    // the client's side.
    connection.reset();
    EXPECT_EQ(ScriptTestEnvironment::lines().back(), "INF|[RemoteDebugger] Closing connection");
    EXPECT_TRUE(request.closed_by_server());
}

TEST_F(LuaRemoteConnectionTest, LinesTravelFramedBothWays)
{
    Client client;
    auto connection = connect(free_endpoint(), client);
    LuaRemoteChannel &request = connection->request();
    LuaRemoteChannel &event = connection->event();

    event.send_line("a\nb\r\nc", true);
    // The client sees the raw wire form: both "\n" arrive as 0x80 and the "\r" is gone, so one
    // call stays one line.
    EXPECT_EQ(client.event->read_line(), "a\x80" "b\x80" "c");
    request.send_ok(true);
    EXPECT_EQ(client.request->read_line(), "ok");

    std::string line;
    ASSERT_TRUE(client.request->send_bytes("x\x80y\r\nhel"));
    // Waiting is needed here, as the bytes may not have arrived when read_line() first looks. It
    // takes "x\x80y\r\n" and leaves "hel" at the front of the buffer.
    ASSERT_TRUE(request.read_line(line, true));
    EXPECT_EQ(line, "x\ny");
    // Half a line waits in the buffer for the rest, across reads.
    EXPECT_FALSE(request.read_line(line, false));
    ASSERT_TRUE(client.request->send_bytes("lo\r\nwor"));
    // "hel" from the first send and "lo\r\n" from the second join into one line, and "wor" is left
    // over for the next.
    ASSERT_TRUE(request.read_line(line, true));
    EXPECT_EQ(line, "hello");
    EXPECT_FALSE(request.read_line(line, false));
    ASSERT_TRUE(client.request->send_bytes("ld\r\n"));
    ASSERT_TRUE(request.read_line(line, true));
    EXPECT_EQ(line, "world");

    // The longest line there is room for, then one that is too long: that
    // channel closes, the others stay.
    const std::string longest(LuaRemoteChannel::BUFFER_SIZE - 2, 'x');
    // The buffer is empty at this point, so 4094 characters and the two bytes of the line end fit
    // its 4096 exactly.
    ASSERT_TRUE(client.request->send_line(longest));
    ASSERT_TRUE(request.read_line(line, true));
    EXPECT_EQ(line, longest);
    ASSERT_TRUE(client.request->send_bytes(std::string(LuaRemoteChannel::BUFFER_SIZE + 100, 'y')));
    // Even with wait set this returns: once 4096 bytes without a line end are buffered,
    // take_line() answers TOO_LONG and the channel closes itself.
    EXPECT_FALSE(request.read_line(line, true));
    EXPECT_FALSE(request.connected());
    // connected() needs all three channels, so one closed channel is enough to make it false while
    // the other two still work, as shown below.
    EXPECT_FALSE(connection->connected());
    EXPECT_TRUE(client.request->closed_by_server());
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("ERR|[RemoteDebugger] Line too long on Request from 127.0.0.1:"),
              1u);

    EXPECT_TRUE(event.connected());
    event.send_line("still here", true);
    EXPECT_EQ(client.event->read_line(), "still here");
    ASSERT_TRUE(client.suspend->send_line("suspend"));
    ASSERT_TRUE(connection->suspend().read_line(line, true));
    EXPECT_EQ(line, "suspend");
}

TEST_F(LuaRemoteConnectionTest, LinesSentWhileTheClientDoesNotReadKeepTheirOrder)
{
    Client client;
    auto connection = connect(free_endpoint(), client);
    LuaRemoteChannel &event = connection->event();

    // More than the socket buffers hold: sends without blocking stop part
    // way and keep the rest queued.
    std::vector<std::string> sent;
    // 64 lines of 256 KiB come to 16 MiB. The leading number and the changing letter make the
    // lines distinct, so a lost, doubled or swapped one shows in the comparison.
    for (int i = 0; sent.size() < 64; ++i)
        sent.push_back(std::to_string(i) + ":" + std::string(256 * 1024, char('a' + i % 26)));
    for (const std::string &text : sent)
        event.send_line(text, false);
    // A flush without blocking returns at the first "would block". A line sent in part loses its
    // sent bytes and stays at the front, so nothing overtakes its remainder.
    EXPECT_GT(event.queued_lines(), 0u);

    // The client has to read on another thread: flush(true) returns only when the queue is empty,
    // and the queue cannot drain while nobody reads. The reader uses the client's socket alone, so
    // the channel keeps to one thread.
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::string> received;
        while (received.size() < sent.size()) {
            std::optional<std::string> line = client.event->read_line();
            if (!line)
                break;
            received.push_back(*line);
        }
        return received;
    });
    event.flush(true);
    EXPECT_EQ(event.queued_lines(), 0u);
    // Compared as a bool, because EXPECT_EQ would print both lists, megabytes of text, on a
    // failure.
    EXPECT_TRUE(reader.get() == sent);
}

TEST_F(LuaRemoteConnectionTest, ClosedChannelsTakeNoMoreLines)
{
    Client client;
    auto connection = connect(free_endpoint(), client);
    LuaRemoteChannel &event = connection->event();
    client.event.reset();

    // Sends to a client that went away fail; the channel closes and what is
    // sent to it afterwards goes nowhere instead of piling up.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (event.connected() && std::chrono::steady_clock::now() < give_up) {
        // The first send after the client closed can still succeed, since TCP learns of the loss
        // only from the peer's answer. Hence the loop with pauses rather than a single send.
        event.send_line("anyone?", true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(event.connected());
    for (int i = 0; i < 1000; ++i)
        event.send_line("anyone?", false);
    // close() emptied the queue, and send_line() queues only while connected, so the thousand
    // lines leave nothing behind.
    EXPECT_EQ(event.queued_lines(), 0u);

    // A client closing Request is seen by a read.
    client.request.reset();
    std::string line;
    // The end of the stream makes receive_some() close the channel and answer CLOSED, which ends
    // the wait without a line.
    EXPECT_FALSE(connection->request().read_line(line, true));
    EXPECT_FALSE(connection->request().connected());
}

TEST_F(LuaRemoteConnectionTest, ClientLeavingBeforeAllChannelsConnectInterruptsTheConnection)
{
    // The two cases cover both calls of wait_for(): while waiting for Event it polls Request
    // alone, while waiting for Suspend it polls Event as well.
    for (const bool leave_after_event : {false, true}) {
        SCOPED_TRACE(leave_after_event ? "Event closes before Suspend connects" : "Request closes before Event");
        const LuaRemoteEndpoint endpoint = free_endpoint();
        auto made = start(endpoint);
        auto request = connect_when_listening(uint16_t(endpoint.request_port));
        EXPECT_EQ(request->read_line(), "1.5");
        std::unique_ptr<LineClient> event;
        if (leave_after_event) {
            // Accepted before or after it went, the server finds it closed.
            event = connect_when_listening(uint16_t(endpoint.event_port()));
            event.reset();
        } else {
            request.reset();
        }
        ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        try {
            // get() throws the constructor's exception again on this thread, so reaching the next
            // line means that a connection was made.
            made.get();
            ADD_FAILURE() << "connected";
        } catch (const vko::ErrorWithCStack &e) {
            EXPECT_STREQ(e.what(), "[LuaRemoteConnection] Connection interrupted");
        }
    }
}

TEST_F(LuaRemoteConnectionTest, EventAndSuspendComeFromTheRequestClientOnly)
{
    const LuaRemoteEndpoint endpoint = free_endpoint();
    auto made = start(endpoint);
    auto request = connect_when_listening(uint16_t(endpoint.request_port));
    EXPECT_EQ(request->read_line(), "1.5");
    LineClient stranger(uint16_t(endpoint.event_port()), "127.0.0.2");
    // The system completes the handshake from the listener's backlog before the server looks at
    // the address, so the stranger connects first and is closed afterwards.
    ASSERT_TRUE(stranger.connected());
    EXPECT_TRUE(stranger.closed_by_server());
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting(
                  "WRN|[RemoteDebugger] Refusing connection from 127.0.0.2:"),
              1u);

    // A refused peer leaves the listener open and wait_for() polling, so the right client can
    // still take Event.
    auto event = connect_when_listening(uint16_t(endpoint.event_port()));
    auto suspend = connect_when_listening(uint16_t(endpoint.suspend_port()));
    ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(made.get()->connected());
}

TEST_F(LuaRemoteConnectionTest, ListenersThatCannotBindRaise)
{
    const LuaRemoteEndpoint endpoint = free_endpoint();
    // Event opens first: holding its port stops the connection there.
    vko::Socket holder(vko::Socket::STREAM);
    ASSERT_TRUE(holder.bind(vko::SocketAddress(endpoint.address, endpoint.event_port())));
    ASSERT_TRUE(holder.listen(1));
    try {
        // Runs on the test's own thread, since the bind fails before the constructor starts to
        // wait for a client.
        LuaRemoteConnection connection(endpoint);
        ADD_FAILURE() << "connected";
    } catch (const vko::ErrorWithCStack &e) {
        EXPECT_STREQ(e.what(), "Cannot bind socket");
    }
    // The exception comes from the first open_listener() call, so neither of the other two ports
    // may have been opened.
    EXPECT_TRUE(listeners_on({endpoint.request_port, endpoint.suspend_port()}).empty());
}

TEST_F(LuaRemoteConnectionTest, EndpointSettings)
{
    const struct {
        const char *settings;
        const char *address;
        const char *warning;
    } cases[] = {
        {"", "127.0.0.1", nullptr},
        {"remote_debugger_address = 127.0.0.2\n", "127.0.0.2", nullptr},
        {"remote_debugger_address = 0.0.0.0\n", "0.0.0.0", nullptr},
        // The ports are not settings.
        {"remote_debugger_port = 30000\n", "127.0.0.1", nullptr},
        {"remote_debugger_address = 1.2.3\n", "127.0.0.1",
         "WRN|[RemoteDebugger] Invalid remote_debugger_address \"1.2.3\", using 127.0.0.1"},
        {"remote_debugger_address = localhost\n", "127.0.0.1",
         "WRN|[RemoteDebugger] Invalid remote_debugger_address \"localhost\", using 127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        configure(c.settings);
        // Taken before the call, so that warnings logged by earlier cases do not count towards
        // this one.
        const size_t warnings = ScriptTestEnvironment::count_lines_starting("WRN|");
        const LuaRemoteEndpoint endpoint = LuaRemoteEndpoint::from_settings();
        // from_settings() assigns the address only when parsing succeeds, so for "1.2.3" and
        // "localhost" the default stays in place.
        EXPECT_EQ(endpoint.address.to_string(), c.address);
        EXPECT_EQ(endpoint.request_port, 20251);
        EXPECT_EQ(endpoint.event_port(), 20252);
        EXPECT_EQ(endpoint.suspend_port(), 20253);
        const std::vector<std::string> lines = ScriptTestEnvironment::lines();
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("WRN|"), warnings + (c.warning ? 1 : 0));
        if (c.warning) {
            EXPECT_EQ(lines.back(), c.warning);
        }
    }
}

} // namespace
