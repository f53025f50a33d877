#include "veskox/console/consoleserver.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/debugchannel.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/process.h"
#include "veskox/threads/threadmanager.h"

#include "platform/system.h"
#include "tests/support/consolerefusals.h"
#include "tests/support/peerlookups.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> observed;
// The accept thread logs too, while a test reads.
std::mutex observed_lock;

void observe(const std::string &channel, const std::string &line)
{
    std::lock_guard<std::mutex> lock(observed_lock);
    observed.push_back(channel + "|" + line);
}

std::vector<std::string> observed_now()
{
    std::lock_guard<std::mutex> lock(observed_lock);
    return observed;
}

TEST(ConsoleServer, LinesGoToEveryStreamOfTheirChannel)
{
    observed.clear();
    EXPECT_EQ(vko::ConsoleServer::instance(), nullptr);
    {
        vko::ConsoleServer server(0.0f, false);
        EXPECT_EQ(vko::ConsoleServer::instance(), &server);

        auto *first = new std::ostringstream;
        auto *second = new std::ostringstream;
        auto *warnings = new std::ostringstream;
        server.add_channel_stream("INF", std::unique_ptr<std::ostream>(first));
        server.add_channel_stream("INF", std::unique_ptr<std::ostream>(second));
        server.add_channel_stream("WRN", std::unique_ptr<std::ostream>(warnings));
        server.set_line_observer(&observe);

        server.dispatch_line("INF", "hello\n");
        server.dispatch_line("INF", "");  // an empty piece adds nothing to a stream
        server.dispatch_line("INF", "piece without end");
        server.dispatch_line("ERR", "nobody listens\n");
        // The rest of an over-long line continues it: one prefix per line.
        server.dispatch_line("INF", ", continued");
        server.dispatch_line("INF", " and ended\n");
        server.dispatch_line("INF", "next\n");

        EXPECT_EQ(first->str(), "INF\thello\nINF\tpiece without end, continued and ended\nINF\tnext\n");
        EXPECT_EQ(second->str(), first->str());
        EXPECT_EQ(warnings->str(), "");
        EXPECT_EQ(observed, (std::vector<std::string>{"INF|hello\n", "INF|", "INF|piece without end",
                                                      "ERR|nobody listens\n", "INF|, continued",
                                                      "INF| and ended\n", "INF|next\n"}));
    }
    EXPECT_EQ(vko::ConsoleServer::instance(), nullptr);
}

// Output whose reader left: the writes fail, and only the lines written
// meanwhile are lost.
class ClosableBuf : public std::stringbuf {
public:
    bool closed = false;

protected:
    std::streamsize xsputn(const char *s, std::streamsize n) override { return closed ? 0 : std::stringbuf::xsputn(s, n); }
    int_type overflow(int_type c) override { return closed ? traits_type::eof() : std::stringbuf::overflow(c); }
};

TEST(ConsoleServer, AStreamWhoseWriteFailedLosesThatLineOnly)
{
    vko::ConsoleServer server(0.0f, false);
    ClosableBuf buffer;
    server.add_channel_stream("INF", std::make_unique<std::ostream>(&buffer));
    server.dispatch_line("INF", "before\n");
    buffer.closed = true;
    server.dispatch_line("INF", "lost\n");
    buffer.closed = false;
    server.dispatch_line("INF", "after\n");
    EXPECT_EQ(buffer.str(), "INF\tbefore\nINF\tafter\n");
}

// ---------------------------------------------------------------------------
// A console tool on loopback, written against the protocol, not the server.

std::string u32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

std::string chunk(uint32_t type, const std::string &payload)
{
    return u32(type) + u32(uint32_t(payload.size())) + payload;
}

std::string command_chunk(const std::string &line) { return chunk(1, u32(uint32_t(line.size())) + line); }

uint32_t read_u32(const std::string &s, size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

class Client {
public:
    explicit Client(uint16_t port, bool blocking_connect = true, int receive_buffer = 0)
    {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0)
            throw std::runtime_error("socket");
        if (receive_buffer > 0)
            setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(port);
        if (!blocking_connect)
            fcntl(_fd, F_SETFL, O_NONBLOCK);
        _connected = connect(_fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0 || errno == EINPROGRESS;
    }
    ~Client()
    {
        if (_fd >= 0)
            close(_fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return _connected; }
    int fd() const { return _fd; }

    void send_bytes(const std::string &bytes)
    {
        ASSERT_EQ(::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    // Takes what has arrived; false once the server has closed the connection.
    bool receive_available()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                _received.append(buffer, size_t(n));
                continue;
            }
            if (n == 0)
                return false;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }

    // Complete line chunks received so far, as "tag|line".
    std::vector<std::string> lines()
    {
        receive_available();
        std::vector<std::string> out;
        size_t at = 0;
        while (_received.size() - at >= 8) {
            const uint32_t length = read_u32(_received, at + 4);
            if (_received.size() - at - 8 < length)
                break;
            const std::string payload = _received.substr(at + 8, length);
            EXPECT_EQ(read_u32(_received, at), 0u);
            const uint32_t tag_length = read_u32(payload, 0);
            const std::string tag = payload.substr(4, tag_length);
            const uint32_t line_length = read_u32(payload, 4 + tag_length);
            EXPECT_EQ(length, 8 + tag_length + line_length);
            out.push_back(tag + "|" + payload.substr(8 + tag_length, line_length));
            at += 8 + length;
        }
        return out;
    }

    const std::string &received() { receive_available(); return _received; }

    // Ends the connection with a reset instead of an orderly close.
    void reset()
    {
        linger l{1, 0};
        setsockopt(_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(_fd);
        _fd = -1;
    }

private:
    int _fd = -1;
    bool _connected = false;
    std::string _received;
};

// A port nobody uses at this moment, for servers that must be reached while
// their constructor still runs.
uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
    socklen_t length = sizeof(in);
    getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length);
    close(fd);
    return ntohs(in.sin_port);
}

// Runs updates until the condition holds; fails the test after five seconds.
template <class F> bool pump_until(vko::ConsoleServer &server, F condition)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        server.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Servers of these tests take a free port, so that tests run side by side.
class ConsoleServerTest : public ::testing::Test {
protected:
    void configure(const std::string &extra = "", uint16_t port = 0)
    {
        settings.write("veskox.cfg", "[all]\nconsole_server_port = " + std::to_string(port) + "\n" + extra);
        vko::ConfigFile::load(settings / "veskox.cfg", {});
    }
    void SetUp() override { configure(); }
    void TearDown() override { vko::ConfigFile::destroy(); }

    uint16_t port_of(vko::ConsoleServer &server)
    {
        vko::SocketAddress address;
        EXPECT_TRUE(server.listen_address(address));
        return uint16_t(address.port());
    }

    std::unique_ptr<Client> attach(vko::ConsoleServer &server)
    {
        const size_t before = server.client_count();
        auto client = std::make_unique<Client>(port_of(server));
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(pump_until(server, [&] { return server.client_count() > before; }));
        return client;
    }

    std::vector<std::unique_ptr<Client>> attach(vko::ConsoleServer &server, int count)
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < count; ++i)
            clients.push_back(attach(server));
        return clients;
    }

    vko::testing::TempDir settings;
};

// The bytes the console tools expect for an INF line "hello"; before the
// thread manager exists (start-up) the tag carries the mark "^".
std::string hello_chunk(bool marked)
{
    const std::string tag = marked ? "^INF" : "INF";
    return u32(0) + u32(uint32_t(8 + tag.size() + 6)) + u32(uint32_t(tag.size())) + tag + u32(6) + "hello\n";
}

TEST(ConsoleChunk, HelloIsTheExampleOf25Bytes)
{
    const unsigned char example[] = {0, 0, 0, 0, 0, 0, 0, 0x11, 0, 0, 0, 3, 'I', 'N', 'F',
                                     0, 0, 0, 6, 'h', 'e', 'l', 'l', 'o', '\n'};
    const std::string bytes(reinterpret_cast<const char *>(example), sizeof(example));
    EXPECT_EQ(hello_chunk(false), bytes);
    std::string built;
    vko::append_console_line_chunk(built, "INF", "hello\n");
    EXPECT_EQ(built, bytes);
}

TEST_F(ConsoleServerTest, ClientReceivesTheExactBytesOfALogLine)
{
    configure("workmanager_disabled = true\n");
    for (bool with_thread_manager : {false, true}) {
        SCOPED_TRACE(with_thread_manager ? "running" : "start-up");
        vko::ConsoleServer server;
        std::unique_ptr<vko::ThreadManager> threads;
        if (with_thread_manager)
            threads = std::make_unique<vko::ThreadManager>("Main");
        auto client = attach(server);
        vko::INF << "hello" << std::endl;
        const std::string bytes = hello_chunk(!with_thread_manager);
        ASSERT_TRUE(pump_until(server, [&] { return client->received().size() >= bytes.size(); }));
        EXPECT_EQ(client->received(), bytes);
    }
}

// The port the tools know. Another server on this machine may hold it, so the
// test runs again in a network namespace of its own, where nobody else is.
TEST_F(ConsoleServerTest, DefaultPortIs20249)
{
    VKO_IN_PRIVATE_NETWORK();
    settings.write("veskox.cfg", "[all]\nworkmanager_disabled = true\n");
    vko::ConfigFile::load(settings / "veskox.cfg", {});
    vko::ConsoleServer server;
    vko::ThreadManager threads("Main");
    vko::SocketAddress address;
    ASSERT_TRUE(server.listen_address(address));
    EXPECT_EQ(address.to_string(), "127.0.0.1:20249");
    Client client(20249);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(pump_until(server, [&] { return server.client_count() == 1; }));
    vko::INF << "hello" << std::endl;
    ASSERT_TRUE(pump_until(server, [&] { return client.received().size() >= 25; }));
    EXPECT_EQ(client.received(), hello_chunk(false));
}

// Between updates connections are taken by a thread of the thread manager,
// also for a server made before the manager (as at start-up), once told.
bool counted_without_update(vko::ConsoleServer &server, size_t count)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.client_count() < count) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(ConsoleServerTest, TheAcceptThreadIsAThreadOfTheManager)
{
    configure("workmanager_disabled = true\n");
    for (bool manager_first : {true, false}) {
        SCOPED_TRACE(manager_first ? "manager first" : "server first");
        std::unique_ptr<vko::ThreadManager> threads;
        if (manager_first)
            threads = std::make_unique<vko::ThreadManager>("Main");
        vko::ConsoleServer server;
        if (!manager_first) {
            Client early(port_of(server));
            ASSERT_TRUE(early.connected());
            // No manager yet: only an update takes the connection.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(server.client_count(), 0u);
            threads = std::make_unique<vko::ThreadManager>("Main");
            server.start_accepting();
            ASSERT_TRUE(counted_without_update(server, 1));
        }
        Client client(port_of(server));
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(counted_without_update(server, manager_first ? 1 : 2));
    }
}

// Once the thread manager exists, only what queued commands write is marked.
TEST_F(ConsoleServerTest, MarkingRule)
{
    configure("workmanager_disabled = true\n");
    vko::ConsoleServer server;
    vko::ThreadManager threads("Main");
    auto client = attach(server);
    client->send_bytes(command_chunk("frobnicate now"));
    ASSERT_TRUE(pump_until(server, [&] { return client->lines().size() == 2; }));
    server.execute_command("frobnicate directly");   // no echo outside the queue
    vko::WRN << "plain" << std::endl;
    ASSERT_TRUE(pump_until(server, [&] { return client->lines().size() == 4; }));
    EXPECT_EQ(client->lines(), (std::vector<std::string>{"^ECH|> frobnicate now\n",
                                                         "^INF|No command named frobnicate registered\n",
                                                         "INF|No command named frobnicate registered\n",
                                                         "WRN|plain\n"}));
}

TEST_F(ConsoleServerTest, ToggleHoldsOutputAndASecondToggleDeliversIt)
{
    vko::ConsoleServer server;
    auto client = attach(server);
    const std::string held = "^INF|[ConsoleServer] Console output held until the next toggle_console_output\n";
    client->send_bytes(command_chunk("toggle_console_output"));
    ASSERT_TRUE(pump_until(server, [&] { return client->lines().size() == 2; }));
    EXPECT_EQ(client->lines(), (std::vector<std::string>{"^ECH|> toggle_console_output\n", held}));

    vko::INF << "held one" << std::endl;
    vko::WRN << "held two" << std::endl;
    server.update();
    EXPECT_GT(server.buffered_bytes(), 0u);   // kept by the server, not sent
    EXPECT_EQ(client->lines().size(), 2u);

    client->send_bytes(command_chunk("toggle_console_output"));
    ASSERT_TRUE(pump_until(server, [&] { return client->lines().size() == 6; }));
    EXPECT_EQ(client->lines(),
              (std::vector<std::string>{"^ECH|> toggle_console_output\n", held, "^INF|held one\n", "^WRN|held two\n",
                                        "^ECH|> toggle_console_output\n",
                                        "^INF|[ConsoleServer] Console output resumed: the lines held come first\n"}));
    EXPECT_EQ(server.buffered_bytes(), 0u);
}

TEST_F(ConsoleServerTest, CommandStreamsAreReadAsTheProtocolSays)
{
    struct Case {
        const char *name;
        std::vector<std::string> sends;   // each one write of the client
        std::vector<std::string> expected;
    } cases[] = {
        {"unknown command",
         {command_chunk("frobnicate now")},
         {"^ECH|> frobnicate now\n", "^INF|No command named frobnicate registered\n"}},
        {"help only echoes", {command_chunk("help me")}, {"^ECH|> help me\n"}},
        {"empty command is ignored, ignored chunk changes nothing",
         {command_chunk("") + chunk(2, "") + command_chunk("help")},
         {"^ECH|> help\n"}},
        {"unknown chunk type is skipped and the stream stays in step",
         {chunk(7, "abc") + command_chunk("help")},
         {"^INF|[ConsoleServer] Received unknown chunk type\n", "^ECH|> help\n"}},
        {"several chunks in one write",
         {command_chunk("help a") + command_chunk("help b")},
         {"^ECH|> help a\n", "^ECH|> help b\n"}},
        {"a chunk split over writes",
         {command_chunk("help split").substr(0, 3), command_chunk("help split").substr(3, 7),
          command_chunk("help split").substr(10)},
         {"^ECH|> help split\n"}},
    };
    vko::ConsoleServer server;
    // Kept open: a closed client stays until a send to it fails, which may
    // fall inside the next attach and hide the new client from its count.
    std::vector<std::unique_ptr<Client>> clients;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto &client = clients.emplace_back(attach(server));
        for (const std::string &bytes : c.sends) {
            client->send_bytes(bytes);
            server.update();
        }
        ASSERT_TRUE(pump_until(server, [&] { return client->lines().size() >= c.expected.size(); }));
        EXPECT_EQ(client->lines(), c.expected);
    }
}

// A tool that sends its command and then shuts down its writing side still
// reads the echo and the output; the server lets it go when a send fails.
TEST_F(ConsoleServerTest, AClientThatShutsDownItsWritingSideStillGetsTheOutput)
{
    vko::ConsoleServer server;
    auto client = attach(server);
    client->send_bytes(command_chunk("frobnicate now"));
    ASSERT_EQ(shutdown(client->fd(), SHUT_WR), 0);
    ASSERT_TRUE(pump_until(server, [&] { return client->lines().size() >= 2; }));
    EXPECT_EQ(client->lines(), (std::vector<std::string>{"^ECH|> frobnicate now\n",
                                                         "^INF|No command named frobnicate registered\n"}));
    vko::INF << "later" << std::endl;
    ASSERT_TRUE(pump_until(server, [&] { return client->lines().size() == 3; }));
    EXPECT_EQ(server.client_count(), 1u);

    client.reset();
    ASSERT_TRUE(pump_until(server, [&] {
        vko::INF << "anyone there?" << std::endl;
        return server.client_count() == 0;
    }));
}

// Lines from several threads while the main thread serves a client: every
// chunk arrives whole, none is lost, each writer's lines in its order.
TEST_F(ConsoleServerTest, LinesFromManyThreadsArriveWhole)
{
    vko::ConsoleServer server;
    auto client = attach(server);
    constexpr int THREADS = 4;
    constexpr int LINES = 500;
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t, &finished] {
            // One write per line: the channel keeps a write whole, not a
            // sequence of insertions.
            for (int i = 0; i < LINES; ++i) {
                const std::string line = "writer " + std::to_string(t) + " line " + std::to_string(i) + "\n";
                vko::WRN.write(line.data(), std::streamsize(line.size()));
            }
            ++finished;
        });
    }
    client->send_bytes(command_chunk("help"));
    while (finished < THREADS) {
        server.update();
        client->receive_available();
    }
    for (std::thread &w : writers)
        w.join();
    ASSERT_TRUE(pump_until(server, [&] { return client->lines().size() == THREADS * LINES + 1; }));

    std::vector<int> next(THREADS, 0);
    for (const std::string &line : client->lines()) {
        if (line == "^ECH|> help\n")
            continue;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "^WRN|writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < THREADS);
        EXPECT_EQ(i, next[t]++);
    }
}

// Commands of a server that tests can make fail.
class CommandServer : public vko::ConsoleServer {
public:
    void record(const std::string &name, const std::string &arguments)
    {
        calls.push_back(name + "(" + arguments + ")");
    }
    void fail(const std::string &, const std::string &) { throw std::runtime_error("command failed"); }
    std::vector<std::string> calls;
};
const auto RECORD = static_cast<vko::ConsoleServer::Command>(&CommandServer::record);
const auto FAIL = static_cast<vko::ConsoleServer::Command>(&CommandServer::fail);

// A thread that logs on NUL for as long as it lives, as any engine thread
// may while the server comes and goes. Under the sanitizers a writer that
// reaches a server being built or torn down shows as a race or a use after
// free.
class BusyWriter {
public:
    BusyWriter()
        : _thread([this] {
              const std::string line = "still writing\n";
              while (!_stop.load())
                  vko::NUL.write(line.data(), std::streamsize(line.size())).flush();
          })
    {
    }
    ~BusyWriter()
    {
        _stop = true;
        _thread.join();
    }
    BusyWriter(const BusyWriter &) = delete;
    BusyWriter &operator=(const BusyWriter &) = delete;

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(ConsoleServerTest, WritersOnOtherThreadsSurviveTheServerGoing)
{
    BusyWriter writer;
    for (int i = 0; i < 20; ++i) {
        vko::ConsoleServer server;
        server.add_channel_stream("NUL", std::make_unique<std::ostringstream>());
    }
}

TEST_F(ConsoleServerTest, CommandsAreLookedUpSplitAndReplaced)
{
    CommandServer server;
    server.register_command("rec", "records", &server, RECORD);
    server.execute_command("rec");
    server.execute_command("rec a b  c");
    EXPECT_EQ(server.calls, (std::vector<std::string>{"rec()", "rec(a b  c)"}));

    server.register_command("rec", "replaced", &server, FAIL);
    EXPECT_THROW(server.execute_command("rec"), std::runtime_error);
    server.unregister_command("rec");
    server.unregister_command("never registered");
    server.execute_command("rec");
    EXPECT_EQ(server.calls.size(), 2u);
}

TEST_F(ConsoleServerTest, AFailingQueuedCommandIsNotRunAgain)
{
    CommandServer server;
    server.register_command("rec", "records", &server, RECORD);
    server.register_command("fail", "fails", &server, FAIL);
    auto client = attach(server);
    client->send_bytes(command_chunk("rec 1") + command_chunk("fail") + command_chunk("rec 2"));

    bool failed = false;
    for (int i = 0; i < 5000 && !failed; ++i) {
        try {
            server.update();
        } catch (const std::runtime_error &) {
            failed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(server.calls, std::vector<std::string>{"rec(1)"});
    server.update();   // the failed line is gone; the one behind it runs
    server.update();
    EXPECT_EQ(server.calls, (std::vector<std::string>{"rec(1)", "rec(2)"}));
}

// ---------------------------------------------------------------------------
// Start-up waits, with a clock the tests drive.

// Whole milliseconds, so that sums of sleeps are exact.
long long fake_ms = 0;
std::function<void()> on_sleep;

double fake_seconds() { return fake_ms / 1000.0; }
void fake_sleep(int milliseconds)
{
    fake_ms += milliseconds;
    if (on_sleep)
        on_sleep();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
const vko::ConsoleServer::WaitClock FAKE_CLOCK{&fake_seconds, &fake_sleep};

class ConsoleServerWaitTest : public ConsoleServerTest {
protected:
    void SetUp() override
    {
        port = free_port();
        configure("", port);
        fake_ms = 1000000;
        on_sleep = nullptr;
        observed.clear();
        vko::ConsoleServer::set_wait_clock(&FAKE_CLOCK);
    }
    void TearDown() override
    {
        vko::ConsoleServer::set_wait_clock(nullptr);
        on_sleep = nullptr;
        ConsoleServerTest::TearDown();
    }
    uint16_t port = 0;
};

TEST_F(ConsoleServerWaitTest, ExitDetectHoldsUntilAClientSaysGo)
{
    int sleeps = 0;
    std::unique_ptr<Client> client;
    on_sleep = [&] {
        // The tool turns up a while after start-up, and says go a while later.
        if (++sleeps == 3)
            client = std::make_unique<Client>(port);
        if (sleeps == 6)
            client->send_bytes(command_chunk("go"));
    };
    vko::ConsoleServer server(0.0f, true);
    EXPECT_GE(sleeps, 6);
    EXPECT_EQ(client->lines(), std::vector<std::string>{"^ECH|> go\n"});

    // "go" belongs to the wait only.
    server.set_line_observer(&observe);
    server.execute_command("go");
    EXPECT_EQ(observed, (std::vector<std::string>{"ECH|> go\n", "INF|No command named go registered\n"}));
}

TEST_F(ConsoleServerWaitTest, WaitEndsAfterItsTimeOrWithTheFirstClient)
{
    struct Case {
        const char *name;
        float wait;
        int connect_at_sleep;   // 0: nobody comes
        const char *expected;
    } cases[] = {
        {"nobody comes", 2.0f, 0,
         "INF|Waited 2 of 2 seconds for a console connection. Use -wait WAIT to control wait time.\n"},
        {"a client comes", 2.0f, 3,
         "INF|Waited 0.3 of 2 seconds for a console connection. Use -wait WAIT to control wait time.\n"},
        {"no wait", 0.0f, 0, nullptr},
        {"a negative wait", -1.0f, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        observed.clear();
        int sleeps = 0;
        std::unique_ptr<Client> client;
        on_sleep = [&] {
            if (++sleeps == 1)
                vko::ConsoleServer::instance()->set_line_observer(&observe);
            if (sleeps == c.connect_at_sleep)
                client = std::make_unique<Client>(port);
        };
        fake_ms = 1000000;
        vko::ConsoleServer server(c.wait, false);
        if (c.expected)
            EXPECT_EQ(observed, std::vector<std::string>{c.expected});
        else
            EXPECT_EQ(sleeps, 0);
    }
}

// The real clock is the timer manager's wall clock: the wait lasts at least
// as long as asked.
TEST_F(ConsoleServerWaitTest, RealClockWaitsAtLeastTheTimeAsked)
{
    vko::ConsoleServer::set_wait_clock(nullptr);
    const auto started = std::chrono::steady_clock::now();
    vko::ConsoleServer server(0.25f, false);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.25);
}

// Streams handed to the constructor hear the wait itself: the start-up gives
// the process's own output that way.
TEST_F(ConsoleServerWaitTest, StreamsGivenAtConstructionHearTheWait)
{
    auto *info = new std::ostringstream;
    auto *warnings = new std::ostringstream;
    vko::ConsoleServer::ChannelStreams streams;
    streams.emplace_back("INF", std::unique_ptr<std::ostream>(info));
    streams.emplace_back("WRN", std::unique_ptr<std::ostream>(warnings));
    fake_ms = 1000000;
    vko::ConsoleServer server(1.0f, false, std::move(streams));
    EXPECT_EQ(info->str(),
              "INF\tWaited 1 of 1 seconds for a console connection. Use -wait WAIT to control wait time.\n");
    vko::WRN << "later" << std::endl;
    EXPECT_EQ(warnings->str(), "WRN\tlater\n");
}

// A start-up wait that fails takes the server down while other threads log:
// none of them may reach its members once they are going.
TEST_F(ConsoleServerWaitTest, AFailedWaitLeavesNoServerForWritersOnOtherThreads)
{
    BusyWriter writer;
    on_sleep = [] { throw std::runtime_error("wait failed"); };
    for (int i = 0; i < 20; ++i) {
        EXPECT_THROW(std::make_unique<vko::ConsoleServer>(2.0f, false), std::runtime_error);
        EXPECT_EQ(vko::ConsoleServer::instance(), nullptr);
    }
}

TEST_F(ConsoleServerWaitTest, FlushAndWaitGivesToolsTwoSecondsWhenTheDebugChannelExists)
{
    const long long started = fake_ms;
    vko::flush_log_channels_and_wait();
    EXPECT_EQ(fake_ms, started);

    vko::DebugChannel channel("ZOVA");
    vko::flush_log_channels_and_wait();
    EXPECT_EQ(fake_ms - started, 2000);
}

// ---------------------------------------------------------------------------
// Hostile clients.

// The frame's budget for the console update while 15 clients flood it. The
// sanitizer builds are several times slower than a release build, whose
// figures BM_FloodedUpdate of bench/consoleserver_bench gives.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double FLOODED_UPDATE_MEDIAN_MS = 20.0;
#else
constexpr double FLOODED_UPDATE_MEDIAN_MS = 5.0;
#endif

size_t open_descriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_F(ConsoleServerTest, ClientsThatBreakTheStreamAreDropped)
{
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"a length of 2^31", u32(1) + u32(0x80000000u) + std::string(4096, 'x')},
        {"a length above the cap", u32(7) + u32(64 * 1024 + 1)},
        {"an inner count larger than the chunk", chunk(1, u32(100) + "help")},
        {"an inner count smaller than the chunk", chunk(1, u32(2) + "help")},
        {"a command chunk too short for its count", chunk(1, "ab")},
    };
    vko::ConsoleServer server;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto client = attach(server);
        client->send_bytes(c.bytes);
        ASSERT_TRUE(pump_until(server, [&] { return server.client_count() == 0; }));
        EXPECT_EQ(server.buffered_bytes(), 0u);
        // The server closed its side.
        ASSERT_TRUE(pump_until(server, [&] { return !client->receive_available(); }));
    }
}

TEST_F(ConsoleServerTest, IdleConnectionsBeyondTheCapAreClosed)
{
    configure("console_server_max_clients = 8\n");
    vko::ConsoleServer server;
    const size_t descriptors = open_descriptors();
    std::vector<std::unique_ptr<Client>> clients;
    for (int batch = 0; batch < 50; ++batch) {
        // Ten at a time: the listener's backlog holds ten.
        for (int i = 0; i < 10; ++i)
            clients.push_back(std::make_unique<Client>(port_of(server), false));
        for (int i = 0; i < 12; ++i)
            server.update();
        ASSERT_LE(server.client_count(), 8u);
    }
    EXPECT_EQ(server.client_count(), 8u);
    // Our side holds 500; the server holds its 8 and nothing more.
    EXPECT_LE(open_descriptors(), descriptors + 500 + 8 + 10);
    clients.clear();
    // Closed clients are kept until a send to them fails.
    ASSERT_TRUE(pump_until(server, [&] {
        vko::INF << "anyone there?" << std::endl;
        return server.client_count() == 0;
    }));
    EXPECT_LE(open_descriptors(), descriptors);
}

// "127.0.0.1:port" of the client's own end, as the server names its peer.
std::string local_address(const Client &client)
{
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    getsockname(client.fd(), reinterpret_cast<sockaddr *>(&in), &length);
    return "127.0.0.1:" + std::to_string(ntohs(in.sin_port));
}

// Connections that hold a slot without ever completing a chunk cannot lock
// the tools out: the one quiet longest gives way, with one warning.
TEST_F(ConsoleServerTest, WhenEverySlotIsTakenTheQuietestClientGivesWayToANewTool)
{
    enum class Occupant { SILENT, SLOWLORIS, HALF_CLOSED };
    struct Case {
        const char *name;
        Occupant kind;
        const char *reason;
    } cases[] = {
        {"16 silent clients", Occupant::SILENT, " was silent for "},
        {"16 clients sending a chunk a byte at a time", Occupant::SLOWLORIS, " held an incomplete chunk for "},
        {"16 half-closed clients", Occupant::HALF_CLOSED, " was silent for "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::ConsoleServer server;
        std::vector<std::unique_ptr<Client>> occupants = attach(server, 16);
        const std::string trickle = command_chunk("help");
        for (size_t i = 1; i < occupants.size(); ++i) {
            if (c.kind == Occupant::SLOWLORIS) {
                occupants[i]->send_bytes(trickle.substr(0, 1));
            } else if (c.kind == Occupant::HALF_CLOSED) {
                ASSERT_EQ(shutdown(occupants[i]->fd(), SHUT_WR), 0);
            }
        }
        // The first comer is the last to have said something.
        occupants[0]->send_bytes(command_chunk("help"));
        ASSERT_TRUE(pump_until(server, [&] { return occupants[0]->received().find("> help\n") != std::string::npos; }));
        for (size_t byte = 1; c.kind == Occupant::SLOWLORIS && byte < 4; ++byte) {
            for (size_t i = 1; i < occupants.size(); ++i)
                occupants[i]->send_bytes(trickle.substr(byte, 1));
            server.update();
        }

        observed.clear();
        server.set_line_observer(&observe);
        Client tool(port_of(server));
        tool.send_bytes(command_chunk("help tool"));
        ASSERT_TRUE(pump_until(server, [&] { return tool.received().find("> help tool\n") != std::string::npos; }));
        server.set_line_observer(nullptr);

        EXPECT_EQ(server.client_count(), 16u);
        std::vector<std::string> warnings;
        for (const std::string &line : observed)
            if (line.find("gives way") != std::string::npos)
                warnings.push_back(line);
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(observed);
        const std::string &warning = warnings[0];
        EXPECT_EQ(warning.rfind("WRN|[ConsoleServer] Client limit reached, " + local_address(*occupants[1]) + c.reason, 0),
                  0u)
            << warning;
        EXPECT_NE(warning.find(" s and gives way to " + local_address(tool) + "\n"), std::string::npos) << warning;
        // Closed at once; everybody else stays.
        ASSERT_TRUE(pump_until(server, [&] { return !occupants[1]->receive_available(); }));
        for (size_t i = 0; i < occupants.size(); ++i) {
            if (i != 1) {
                EXPECT_TRUE(occupants[i]->receive_available()) << i;
            }
        }
    }
}

// Clients that send empty or unknown chunks look busy but send nothing of
// use: they give way to newcomers before a tool that only listens.
TEST_F(ConsoleServerTest, AToolThatOnlyListensKeepsItsSlotAgainstClientsThatSendNothingUseful)
{
    configure("console_server_max_clients = 4\n");
    struct Case {
        const char *name;
        std::string unit;
    } cases[] = {
        {"empty chunks", chunk(2, "")},
        {"chunks of an unknown type", chunk(7, "abc")},
        {"empty commands", command_chunk("")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::ConsoleServer server;
        auto listener = attach(server);
        std::vector<std::unique_ptr<Client>> busy = attach(server, 3);
        const auto gave_way = [&] {
            const std::vector<std::string> lines = observed_now();
            return size_t(std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
                return line.find("gives way") != std::string::npos;
            }));
        };
        observed.clear();
        server.set_line_observer(&observe);
        for (int round = 0; round < 6; ++round) {
            for (const auto &client : busy) {
                if (client->receive_available())
                    client->send_bytes(c.unit);
            }
            server.update();
            // A newcomer that looks as busy pushes one of them out, never the listener.
            auto newcomer = std::make_unique<Client>(port_of(server));
            ASSERT_TRUE(pump_until(server, [&] { return gave_way() == size_t(round) + 1; }));
            newcomer->send_bytes(c.unit);
            busy.push_back(std::move(newcomer));
            // Marked "^INF": no thread manager runs here.
            const std::string said = "^INF|round " + std::to_string(round) + "\n";
            vko::INF << "round " << round << std::endl;
            ASSERT_TRUE(pump_until(server, [&] {
                const std::vector<std::string> lines = listener->lines();
                return std::find(lines.begin(), lines.end(), said) != lines.end();
            }));
        }
        server.set_line_observer(nullptr);
        EXPECT_TRUE(listener->receive_available());
        EXPECT_EQ(server.client_count(), 4u);
        for (const std::string &line : observed) {
            if (line.find("gives way") != std::string::npos) {
                EXPECT_NE(line.find(" sent nothing useful for "), std::string::npos) << line;
            }
        }
        EXPECT_EQ(gave_way(), 6u) << ::testing::PrintToString(observed);
    }
}

// Another account's process connects; the server runs as root here.
// Answers what the connection brought: 0 an answer, 1 closed unanswered.
int connect_as(uid_t uid, uint16_t port, vko::ConsoleServer &server)
{
    const std::string probe = command_chunk("help from another account");
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(3);
        Client tool(port);
        if (::send(tool.fd(), probe.data(), probe.size(), MSG_NOSIGNAL) != ssize_t(probe.size()))
            _exit(4);
        char buffer[4096];
        size_t held = 0;
        timeval limit{5, 0};
        setsockopt(tool.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        for (;;) {
            const ssize_t n = recv(tool.fd(), buffer + held, sizeof(buffer) - held, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                _exit(1);
            if (n < 0)
                _exit(2);
            held += size_t(n);
            if (memmem(buffer, held, "> help from another account", 27) != nullptr)
                _exit(0);
            if (held == sizeof(buffer))
                _exit(5);
        }
    }
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        server.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConsoleServerTest, ToolsOfOtherAccountsAreRefusedUnlessTheSettingNamesThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another account";
    struct Case {
        const char *name;
        std::string setting;
        int expected;
        const char *warning;
    } cases[] = {
        {"no setting", "", 1, "WRN|[ConsoleServer] Refused connection from 127.0.0.1:"},
        {"named", "console_server_allowed_uids = 65534\n", 0, nullptr},
        {"named in a list", "console_server_allowed_uids = 1000,65534,7\n", 0, nullptr},
        {"another account named", "console_server_allowed_uids = 65533\n", 1,
         "WRN|[ConsoleServer] Refused connection from 127.0.0.1:"},
        {"a list with a typing error", "console_server_allowed_uids = 65534x\n", 1,
         "WRN|[ConsoleServer] Refused connection from 127.0.0.1:"},
        {"blanks around the commas", "console_server_allowed_uids = 1000 ,\t65534 , 7\n", 0, nullptr},
        // Refused whole, though the account is named.
        {"a list with one bad entry", "console_server_allowed_uids = 65534,abc\n", 1,
         "WRN|[ConsoleServer] Refused connection from 127.0.0.1:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.setting);
        vko::ConsoleServer server;
        observed.clear();
        server.set_line_observer(&observe);
        EXPECT_EQ(connect_as(65534, port_of(server), server), c.expected) << ::testing::PrintToString(observed_now());
        // Root, the server's own account here, still gets in.
        auto root = attach(server);
        root->send_bytes(command_chunk("help root"));
        EXPECT_TRUE(pump_until(server, [&] { return root->received().find("> help root\n") != std::string::npos; }));
        server.set_line_observer(nullptr);
        std::vector<std::string> refusals;
        for (const std::string &line : observed) {
            if (line.find("Refused") != std::string::npos)
                refusals.push_back(line);
        }
        if (c.warning == nullptr) {
            EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);
            continue;
        }
        ASSERT_EQ(refusals.size(), 1u) << ::testing::PrintToString(observed);
        EXPECT_EQ(refusals[0].rfind(c.warning, 0), 0u) << refusals[0];
        EXPECT_NE(refusals[0].find(" of uid 65534 "), std::string::npos) << refusals[0];
    }
}

// Refusals of one address take at most a line a second; the count of those
// held back comes with the next line, or on its own once the second is over.
TEST_F(ConsoleServerTest, RefusalsOfAnAddressAreSaidOnceASecondWithACount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another account";
    vko::ConsoleServer server;
    observed.clear();
    server.set_line_observer(&observe);
    const auto start = std::chrono::steady_clock::now();
    constexpr int CONNECTIONS = 5;
    for (int i = 0; i < CONNECTIONS; ++i)
        EXPECT_EQ(connect_as(65534, port_of(server), server), 1);
    const auto refusal_lines = [] {
        std::vector<std::string> lines;
        for (const std::string &line : observed_now())
            if (line.find("Refused") != std::string::npos)
                lines.push_back(line);
        return lines;
    };
    const double storm_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Whatever the machine's speed, the counts add up to every connection.
    const auto counted = [&] {
        int total = 0;
        const std::string said = "WRN|[ConsoleServer] Refused ";
        for (const std::string &line : refusal_lines())
            if (line.rfind(said, 0) == 0)
                total += int(vko::testing::connections_in_refusal(line.substr(said.size())));
        return total;
    };
    EXPECT_LE(double(refusal_lines().size()), 1.0 + storm_seconds) << ::testing::PrintToString(refusal_lines());
    EXPECT_TRUE(pump_until(server, [&] { return counted() == CONNECTIONS; }))
        << ::testing::PrintToString(refusal_lines());
    server.set_line_observer(nullptr);
    for (const std::string &line : refusal_lines())
        EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
}

// Runs the current test again where this process cannot read its socket
// tables: an empty folder over its /proc/<pid>/net, in a mount namespace of
// its own. The test itself also refuses itself the socket diagnostics.
bool inside_no_socket_tables() { return std::getenv("VKO_NO_SOCKET_TABLES") != nullptr; }

const char *const HIDE_SOCKET_TABLES = "mount --make-rprivate / && mount -t tmpfs none /proc/$$/net";

bool socket_tables_can_be_hidden()
{
    return vko::run_process_capture(std::vector<std::string>{"unshare", "-m", "sh", "-c", HIDE_SOCKET_TABLES},
                                    nullptr, nullptr) == 0;
}

void rerun_without_socket_tables()
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::ostringstream out;
    const int code = vko::run_process_capture(
        std::vector<std::string>{"unshare", "-m", "sh", "-c",
                                 std::string(HIDE_SOCKET_TABLES) + " && VKO_NO_SOCKET_TABLES=1 exec \"$0\" \"$1\"",
                                 vko::platform::executable_path(), filter},
        &out, &out);
    EXPECT_EQ(code, 0) << out.str();
    EXPECT_NE(out.str().find("[  PASSED  ] 1 test"), std::string::npos) << out.str();
}

TEST_F(ConsoleServerTest, AConnectionWhoseOwnerCannotBeReadIsRefused)
{
    if (!inside_no_socket_tables()) {
        if (!socket_tables_can_be_hidden())
            GTEST_SKIP() << "no mount namespace here";
        rerun_without_socket_tables();
        return;
    }
    ASSERT_FALSE(std::filesystem::exists("/proc/net/tcp"));
    ASSERT_TRUE(vko::testing::refuse_socket_diagnostics());
    vko::ConsoleServer server;
    observed.clear();
    server.set_line_observer(&observe);
    Client tool(port_of(server));
    ASSERT_TRUE(tool.connected());
    const std::string refused = "WRN|[ConsoleServer] Refused connection from 127.0.0.1:";
    EXPECT_TRUE(pump_until(server, [&] {
        const std::vector<std::string> lines = observed_now();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(refused, 0) == 0; });
    })) << ::testing::PrintToString(observed_now());
    server.set_line_observer(nullptr);
    EXPECT_EQ(server.client_count(), 0u);
    for (const std::string &line : observed_now()) {
        if (line.rfind(refused, 0) == 0) {
            EXPECT_NE(line.find(": the account behind it cannot be told\n"), std::string::npos) << line;
        }
    }
}

// Loops that connect and reset as fast as they can fill the kernel's short
// queue and, taken once a frame, every slot; taken as they come, and closed
// at once when already reset, they never keep a connected tool waiting.
TEST_F(ConsoleServerTest, ConnectAndResetLoopsDoNotKeepToolsWaiting)
{
    // Taken as they come by the accept thread, which runs once a thread
    // manager exists, as in the running server.
    configure("workmanager_disabled = true\n");
    vko::ThreadManager threads("Main");
    vko::ConsoleServer server;
    const uint16_t port = port_of(server);
    std::atomic<bool> storming{true};
    std::atomic<long> resets{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 8; ++i) {
        loops.emplace_back([&] {
            while (storming) {
                Client client(port);
                client.reset();
                ++resets;
            }
        });
    }
    // Updates at the pace of frames.
    std::vector<double> answers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int probe = 0; std::chrono::steady_clock::now() < end; ++probe) {
        // The kernel's queue may be full when the tool knocks: it knocks
        // again by itself. Once connected it is answered.
        Client tool(port);
        const auto asked = std::chrono::steady_clock::now();
        const std::string line = "help probe " + std::to_string(probe);
        tool.send_bytes(command_chunk(line));
        while (tool.received().find("> " + line + "\n") == std::string::npos &&
               std::chrono::steady_clock::now() - asked < std::chrono::seconds(2)) {
            server.update();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        answers.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    }
    storming = false;
    for (std::thread &loop : loops)
        loop.join();
    std::printf("%ld resets; %zu tools, slowest answered in %.3f s\n", resets.load(), answers.size(),
                *std::max_element(answers.begin(), answers.end()));
    EXPECT_GE(answers.size(), 5u);
    EXPECT_LT(*std::max_element(answers.begin(), answers.end()), 1.0);
}

// Connections waiting beyond the slots are not left hanging in the kernel's
// queue: one update takes them all, makes room where clients are quiet and
// closes the rest.
TEST_F(ConsoleServerTest, OneUpdateTakesEveryWaitingConnection)
{
    configure("console_server_max_clients = 2\n");
    vko::ConsoleServer server;
    auto first = attach(server);
    auto second = attach(server);
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < 6; ++i)
        newcomers.push_back(std::make_unique<Client>(port_of(server)));
    server.update();
    EXPECT_EQ(server.client_count(), 2u);

    // Two take the places of the quiet first comers; four are closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(first->receive_available());
    EXPECT_FALSE(second->receive_available());
    size_t open = 0;
    for (const auto &client : newcomers)
        open += client->receive_available();
    EXPECT_EQ(open, 2u);
}

// Clients that send as fast as they can get a bounded share of each update,
// so the frame holds, and a tool beside them still gets its answers.
TEST_F(ConsoleServerTest, FloodingClientsCannotHoldTheFrame)
{
    struct Case {
        const char *name;
        std::string unit;
    } cases[] = {
        {"8-byte chunks of an unknown type", chunk(7, "")},
        {"short commands", command_chunk("x")},
        {"empty chunks", chunk(2, "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::ConsoleServer server;
        std::vector<std::unique_ptr<Client>> flooders = attach(server, 15);
        auto tool = attach(server);
        std::string flood;
        while (flood.size() < 64 * 1024)
            flood += c.unit;
        std::vector<size_t> sent(flooders.size(), 0);

        std::vector<double> update_ms;
        std::vector<double> answer_seconds;
        int probe = 0;
        std::string expected;   // the echo of the probe on its way
        std::chrono::steady_clock::time_point asked;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (update_ms.size() < 200 && std::chrono::steady_clock::now() < give_up) {
            for (size_t i = 0; i < flooders.size(); ++i) {
                // Whole rounds of the pattern, so the stream stays in step.
                const ssize_t n = ::send(flooders[i]->fd(), flood.data() + sent[i], flood.size() - sent[i],
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent[i] = (sent[i] + size_t(n)) % flood.size();
            }
            if (expected.empty()) {
                const std::string line = "help probe " + std::to_string(++probe);
                tool->send_bytes(command_chunk(line));
                expected = "> " + line + "\n";
                asked = std::chrono::steady_clock::now();
            }
            const auto started = std::chrono::steady_clock::now();
            server.update();
            const auto ended = std::chrono::steady_clock::now();
            update_ms.push_back(std::chrono::duration<double, std::milli>(ended - started).count());
            const std::string &received = tool->received();
            if (received.find(expected, received.size() - std::min(received.size(), 64 * 1024 + expected.size())) !=
                std::string::npos) {
                answer_seconds.push_back(std::chrono::duration<double>(ended - asked).count());
                expected.clear();
            }
        }
        std::sort(update_ms.begin(), update_ms.end());
        const double median = update_ms[update_ms.size() / 2];
        const double slowest_answer =
            answer_seconds.empty() ? 1e9 : *std::max_element(answer_seconds.begin(), answer_seconds.end());
        std::printf("%s: %zu updates, median %.2f ms, slowest %.2f ms; %zu answers, slowest %.3f s\n", c.name,
                    update_ms.size(), median, update_ms.back(), answer_seconds.size(), slowest_answer);
        EXPECT_GE(update_ms.size(), 100u);
        EXPECT_LT(median, FLOODED_UPDATE_MEDIAN_MS);
        EXPECT_GE(answer_seconds.size(), 10u);
        EXPECT_LT(slowest_answer, 1.0);
        EXPECT_EQ(server.client_count(), 16u);
    }
}

TEST_F(ConsoleServerTest, OutputForAClientThatDoesNotReadIsCappedAndAResetDropsIt)
{
    configure("console_server_max_output_kb = 64\n");
    vko::ConsoleServer server;
    auto reader = attach(server);
    auto stalled = std::make_unique<Client>(port_of(server), true, 4096);
    ASSERT_TRUE(pump_until(server, [&] { return server.client_count() == 2; }));

    const std::string line(900, 'z');
    size_t most = 0;
    // More than the kernel buffers of both ends hold.
    for (int i = 0; i < 10000; ++i) {
        vko::INF << line << std::endl;
        reader->receive_available();   // this one keeps up
        most = std::max(most, server.buffered_bytes());
    }
    EXPECT_GT(most, 32u * 1024);
    EXPECT_LE(most, 2u * 64 * 1024);

    // Gone in the middle of a send: no signal, and the client is dropped.
    stalled->reset();
    for (int i = 0; i < 100; ++i)
        vko::INF << line << std::endl;
    ASSERT_TRUE(pump_until(server, [&] { return server.client_count() == 1; }));
    ASSERT_TRUE(pump_until(server, [&] { return reader->lines().size() == 10100; }));
}

// ---------------------------------------------------------------------------
// The listener as the system sees it.

std::string listeners()
{
    std::ostringstream out;
    EXPECT_EQ(vko::run_process_capture(std::vector<std::string>{"ss", "-ltnH"}, &out, nullptr), 0);
    return out.str();
}

TEST_F(ConsoleServerTest, ListensOnLoopbackUnlessAnAddressIsConfigured)
{
    struct Case {
        const char *settings;
        std::string address;
    } cases[] = {
        {"", "127.0.0.1"},
        {"console_server_address = 127.0.0.2\n", "127.0.0.2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        configure(c.settings);
        vko::ConsoleServer server;
        vko::SocketAddress address;
        ASSERT_TRUE(server.listen_address(address));
        EXPECT_EQ(address.address().to_string(), c.address);
        EXPECT_NE(listeners().find(" " + address.to_string() + " "), std::string::npos) << listeners();
    }
}

// A listener of somebody else's on a port of loopback.
class PortHolder {
public:
    PortHolder()
    {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr *>(&in), sizeof(in));
        listen(_fd, 1);
        socklen_t length = sizeof(in);
        getsockname(_fd, reinterpret_cast<sockaddr *>(&in), &length);
        port = ntohs(in.sin_port);
    }
    ~PortHolder() { close(_fd); }
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;
    uint16_t port = 0;

private:
    int _fd = -1;
};

// The warnings are written while the server is built, before it takes
// lines: they reach standard error, not a server that nobody can be
// attached to yet. A server that cannot listen says why.
TEST_F(ConsoleServerTest, BadSettings)
{
    PortHolder taken;
    const std::string in_use = std::to_string(taken.port);
    struct Case {
        std::string settings;
        bool listens;
        std::vector<std::string> warnings;
    } cases[] = {
        {"console_server_address = 0.0.0.0x\n", false,
         {"[ConsoleServer] Invalid console_server_address \"0.0.0.0x\", server will be unavailable\n"}},
        {"console_server_address = 1.2.3\n", false,
         {"[ConsoleServer] Invalid console_server_address \"1.2.3\", server will be unavailable\n"}},
        {"console_server_address = 10.255.255.1\n", false,   // not an address of this machine
         {"[ConsoleServer] Failure binding server socket, server will be unavailable "
          "(10.255.255.1:20249: Cannot assign requested address)\n"}},
        {"console_server_port = " + in_use + "\n", false,
         {"[ConsoleServer] Failure binding server socket, server will be unavailable "
          "(127.0.0.1:" + in_use + ": Address already in use)\n"}},
        {"console_server_port = 70000\n", true,              // the default port instead
         {"[ConsoleServer] Invalid console_server_port \"70000\", using 20249\n"}},
        // Limits that make no sense give way to their defaults.
        {"console_server_max_clients = 0\nconsole_server_max_chunk_kb = -1\nconsole_server_max_output_kb = lots\n",
         true,
         {"[ConsoleServer] Invalid console_server_max_clients \"0\", using 16\n",
          "[ConsoleServer] Invalid console_server_max_chunk_kb \"-1\", using 64\n",
          "[ConsoleServer] Invalid console_server_max_output_kb \"lots\", using 1024\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        settings.write("veskox.cfg", "[all]\n" + c.settings);
        vko::ConfigFile::load(settings / "veskox.cfg", {});
        ::testing::internal::CaptureStderr();
        vko::ConsoleServer server;
        const std::string err = ::testing::internal::GetCapturedStderr();
        for (const std::string &warning : c.warnings)
            EXPECT_NE(err.find(warning), std::string::npos) << err;
        vko::SocketAddress address;
        if (!c.listens) {
            EXPECT_FALSE(server.listen_address(address));
            server.update();
            vko::INF << "nobody hears this" << std::endl;
        }
    }
    configure("console_server_max_clients = 0\n");
    vko::ConsoleServer server;
    auto client = attach(server);   // still one client at least
    EXPECT_EQ(server.client_count(), 1u);
}

} // namespace
