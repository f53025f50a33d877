// Console tools through the executable: the tool that ships
// (scripts/console), and hostile conditions: tools of other local accounts,
// clients that look busy to keep their slots, loops that connect and reset.
// Each server takes any free port and says which.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/consolerefusals.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko_e2e::count_of;
using vko_e2e::Launch;
using vko_e2e::RunningServer;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

using Clock = std::chrono::steady_clock;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }


// A boot program that runs until it is stopped and says "tick" about four
// times a second.
const char *const TICKING = "local frames = 0\n"
                            "function update()\n"
                            "  frames = frames + 1\n"
                            "  Application:sleep(25)\n"
                            "  if frames % 10 == 0 then print('tick ' .. frames) end\n"
                            "end\n"
                            "function render() end\n";

// A boot program capped at 30 frames per second that counts its frames on
// the real clock and says "frames N in T" after each second.
const char *const COUNTING = "local start, frames = nil, 0\n"
                             "function init() Application:cap_framerate(30) end\n"
                             "function update()\n"
                             "  local now = TimerManager:now()\n"
                             "  start = start or now\n"
                             "  if now - start >= 1 then\n"
                             "    print(string.format('frames %d in %.4f', frames, now - start))\n"
                             "    start, frames = now, 0\n"
                             "  end\n"
                             "  frames = frames + 1\n"
                             "end\n"
                             "function render() end\n";

struct TickingTree : StartupTree {
    explicit TickingTree(const std::string &settings = "", const char *program = TICKING)
        : StartupTree("<context/>", settings)
    {
        add_application_data();
        tree.write(vko_e2e::BOOT_PROGRAM, program + std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
    }

    Launch launch(const std::vector<std::string> &prefix = {}) const
    {
        Launch launch;
        launch.working_directory = tree.path();
        launch.args = {"-d", tree.path(), "-wait", "0"};
        if (!prefix.empty()) {
            launch.binary = prefix.front();
            launch.args.insert(launch.args.begin(), VKO_SERVER_BINARY);
            launch.args.insert(launch.args.begin(), prefix.begin() + 1, prefix.end());
        }
        launch.environment = {"XDG_DATA_HOME=" + user_data.path(), "XDG_CONFIG_HOME=" + user_data.path(),
                              "TMPDIR=" + user_data.path()};
        launch.timeout_seconds = 90;
        return launch;
    }
};

// The port the server says it listens on; 0 when it says nothing.
uint16_t logged_port(RunningServer &server)
{
    const std::string said = "[ConsoleServer] Listening on 127.0.0.1:";
    if (!server.wait_for_output(said, 60))
        return 0;
    const std::string out = server.out();
    return static_cast<uint16_t>(std::atoi(out.c_str() + out.find(said) + said.size()));
}

std::string u32(uint32_t v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

std::string chunk(uint32_t type, const std::string &payload) { return u32(type) + u32(uint32_t(payload.size())) + payload; }

std::string command_chunk(const std::string &line) { return chunk(1, u32(uint32_t(line.size())) + line); }

std::string line_chunk(const std::string &tag, const std::string &text)
{
    return chunk(0, u32(uint32_t(tag.size())) + tag + u32(uint32_t(text.size())) + text);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return in;
}

int connect_to(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum Answer { ANSWERED = 0, CLOSED = 1, NOTHING = 2 };

// Reads until the text arrives, the server closes, or the time is up.
Answer wait_for(int fd, const std::string &text, double seconds)
{
    static thread_local char buffer[64 * 1024];
    size_t held = 0;
    timeval step{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof(step));
    const auto give_up = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < give_up) {
        if (held > sizeof(buffer) / 2) {   // keep the tail, where the text may have begun
            std::memmove(buffer, buffer + held - 1024, 1024);
            held = 1024;
        }
        const ssize_t n = ::recv(fd, buffer + held, sizeof(buffer) - held, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return CLOSED;
        if (n > 0)
            held += static_cast<size_t>(n);
        if (memmem(buffer, held, text.data(), text.size()) != nullptr)
            return ANSWERED;
    }
    return NOTHING;
}

// A tool run by the account: it sends one command and waits for its echo.
Answer tool_of(uid_t uid, uint16_t port, const std::string &line)
{
    const std::string bytes = command_chunk(line);
    const std::string echo = "> " + line + "\n";
    const pid_t child = ::fork();
    if (child == 0) {
        if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(3);
        const int fd = connect_to(port);
        if (fd < 0 || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
            ::_exit(4);
        ::_exit(wait_for(fd, echo, 10));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<Answer>(WEXITSTATUS(status)) : NOTHING;
}

// The account a server of its own runs as, and accounts nobody named.
constexpr uid_t NOBODY = 65534;
constexpr uid_t STRANGER = 65533;

// Another account must reach the tree to run from it.
void give_to(const std::string &path, uid_t uid)
{
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

TEST(ConsoleTools, OnlyTheServersAccountRootAndNamedAccountsGetIn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other accounts";
    struct Tool {
        uid_t uid;
        Answer expected;
    };
    struct Case {
        const char *name;
        std::string settings;
        bool server_as_nobody;
        std::vector<Tool> tools;
    } cases[] = {
        {"a server run by root", "", false, {{0, ANSWERED}, {NOBODY, CLOSED}}},
        {"another account named", "console_server_allowed_uids = 65534\n", false, {{NOBODY, ANSWERED}, {0, ANSWERED}}},
        {"a server run by an account of its own", "", true,
         {{NOBODY, ANSWERED}, {0, ANSWERED}, {STRANGER, CLOSED}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TickingTree tree(c.settings);
        std::vector<std::string> prefix;
        if (c.server_as_nobody) {
            give_to(tree.tree.path(), NOBODY);
            give_to(tree.user_data.path(), NOBODY);
            prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        RunningServer server(tree.launch(prefix));
        const uint16_t port = logged_port(server);
        ASSERT_NE(port, 0) << server.out() << server.err();
        size_t refused = 0;
        for (const Tool &tool : c.tools) {
            SCOPED_TRACE(tool.uid);
            EXPECT_EQ(tool_of(tool.uid, port, "help from " + std::to_string(tool.uid)), tool.expected)
                << server.out() << server.err();
            refused += tool.expected == CLOSED;
        }
        EXPECT_TRUE(server.signal(SIGTERM));
        const ServerRun run = server.finish();
        EXPECT_EQ(run.exit_code, 0) << both(run);
        // One warning for each, naming the account.
        EXPECT_EQ(count_of(run.err, "WRN\t[ConsoleServer] Refused connection from 127.0.0.1:"), refused) << both(run);
        for (const Tool &tool : c.tools) {
            if (tool.expected == CLOSED) {
                EXPECT_EQ(count_of(run.err, " of uid " + std::to_string(tool.uid) + " "), 1u) << both(run);
            }
        }
    }
}

struct FrameCount {
    int frames = 0;
    double seconds = 0;
};

// The counts the program has said so far, in order.
std::vector<FrameCount> frame_counts(const std::string &out)
{
    std::vector<FrameCount> counts;
    for (size_t at = out.find("frames "); at != std::string::npos; at = out.find("frames ", at + 1)) {
        FrameCount count;
        if (std::sscanf(out.c_str() + at, "frames %d in %lf", &count.frames, &count.seconds) == 2)
            counts.push_back(count);
    }
    return counts;
}

// Waits until the program has said that many counts; false after a minute.
bool wait_for_counts(RunningServer &server, size_t wanted)
{
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (frame_counts(server.out()).size() < wanted) {
        if (Clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A process of the account that connects, waits until the server closes the
// connection, and connects again, until it is killed.
pid_t refused_loop(uid_t uid, uint16_t port)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        for (;;) {
            const int fd = connect_to(port);
            char byte;
            while (fd >= 0 && ::recv(fd, &byte, 1, 0) > 0) {
            }
            if (fd >= 0)
                ::close(fd);
        }
    }
    return child;
}

// The connections the refusal lines account for, the counts held back included.
long refusals_in(const std::string &err)
{
    long total = 0;
    const std::string line = "WRN\t[ConsoleServer] Refused ";
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
        const char *text = err.c_str() + at + line.size();
        const char *end = std::strchr(text, '\n');
        total += vko::testing::connections_in_refusal(std::string(text, end ? size_t(end - text) : std::strlen(text)));
    }
    return total;
}

// The frames counted over the next `seconds` counts the program says, the
// one under way when asked left out.
FrameCount count_frames(RunningServer &server, size_t seconds, bool &counted)
{
    const size_t first = frame_counts(server.out()).size() + 1;
    counted = wait_for_counts(server, first + seconds);
    const std::vector<FrameCount> counts = frame_counts(server.out());
    FrameCount sum;
    for (size_t i = first; counted && i < first + seconds; ++i) {
        sum.frames += counts[i].frames;
        sum.seconds += counts[i].seconds;
    }
    return sum;
}

double rate(const FrameCount &count) { return count.seconds > 0 ? count.frames / count.seconds : 0; }

// Four processes of an account nobody named connect again as soon as they
// are refused; the frames keep their cap meanwhile (29 of 30), which a
// look-up of each connection's account that read the kernel's whole socket
// tables on the frame's thread did not allow. Quiet seconds and seconds of
// the loops alternate in one run, and the loops are held to the rate of the
// quiet ones: a machine loaded by others slows both alike.
TEST(ConsoleTools, RefusedLoopsDoNotSlowTheFrames)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    TickingTree tree("", COUNTING);
    RunningServer server(tree.launch());
    const uint16_t port = logged_port(server);
    ASSERT_NE(port, 0) << server.out() << server.err();
    // The first count holds the start-up.
    ASSERT_TRUE(wait_for_counts(server, 2)) << server.out();

    constexpr int ROUNDS = 2;
    constexpr size_t SECONDS = 4;
    FrameCount quiet, storm;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool counted = false;
        const FrameCount alone = count_frames(server, SECONDS, counted);
        ASSERT_TRUE(counted) << server.out();
        std::vector<pid_t> loops;
        for (int i = 0; i < 4; ++i)
            loops.push_back(refused_loop(NOBODY, port));
        const FrameCount refusing = count_frames(server, SECONDS, counted);
        for (const pid_t loop : loops) {
            ::kill(loop, SIGKILL);
            ::waitpid(loop, nullptr, 0);
        }
        ASSERT_TRUE(counted) << server.out();
        quiet.frames += alone.frames;
        quiet.seconds += alone.seconds;
        storm.frames += refusing.frames;
        storm.seconds += refusing.seconds;
    }
    EXPECT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);

    EXPECT_GE(rate(storm), rate(quiet) * 29.0 / 30.0) << "quiet " << rate(quiet) << "\n" << run.out;
    // The loops were refused all along, many times a second.
    EXPECT_GE(refusals_in(run.err), long(10 * ROUNDS * SECONDS)) << run.err.substr(0, 4000);
    EXPECT_EQ(count_of(run.err, " of uid 65534 "), count_of(run.err, "Refused connection from 127.0.0.1:")) << run.err;
}

// Sixteen clients send an empty chunk every 50 ms, and come back when they
// are closed, for 20 seconds; a tool that only listens hears the server
// throughout.
TEST(ConsoleTools, AListeningToolKeepsItsSlotWhileClientsSendEmptyChunks)
{
    TickingTree tree;
    RunningServer server(tree.launch());
    const uint16_t port = logged_port(server);
    ASSERT_NE(port, 0) << server.out() << server.err();
    const int listener = connect_to(port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(wait_for(listener, "tick ", 10), ANSWERED);

    std::atomic<bool> storming{true};
    std::atomic<int> reconnects{0};
    std::vector<std::thread> clients;
    const std::string empty = chunk(2, "");
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            int fd = -1;
            while (storming) {
                if (fd < 0) {
                    fd = connect_to(port);
                    ++reconnects;
                }
                if (fd >= 0 && ::send(fd, empty.data(), empty.size(), MSG_NOSIGNAL) != ssize_t(empty.size())) {
                    ::close(fd);
                    fd = -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    // Every second of the storm brings the listener a tick.
    const auto end = Clock::now() + std::chrono::seconds(20);
    int quiet_seconds = 0;
    while (Clock::now() < end) {
        const Answer heard = wait_for(listener, "tick ", 1.0);
        ASSERT_NE(heard, CLOSED) << server.out();
        quiet_seconds += heard == NOTHING;
    }
    storming = false;
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(quiet_seconds, 0);
    ::close(listener);
    EXPECT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    // The seventeenth comer pushed out one that sent nothing useful.
    EXPECT_NE(run.err.find(" sent nothing useful for "), std::string::npos) << reconnects.load() << both(run);
    EXPECT_EQ(run.err.find(" was silent for "), std::string::npos) << both(run);
}

// Eight loops connect and reset as fast as they can; every tool that gets
// its connection is answered within a second.
TEST(ConsoleTools, ToolsAreAnsweredWhileLoopsConnectAndReset)
{
    TickingTree tree;
    RunningServer server(tree.launch());
    const uint16_t port = logged_port(server);
    ASSERT_NE(port, 0) << server.out() << server.err();

    std::atomic<bool> storming{true};
    std::vector<std::thread> loops;
    for (int i = 0; i < 8; ++i) {
        loops.emplace_back([&] {
            while (storming) {
                const int fd = connect_to(port);
                if (fd < 0)
                    continue;
                linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                ::close(fd);
            }
        });
    }
    std::vector<double> answers;
    const auto end = Clock::now() + std::chrono::seconds(8);
    for (int probe = 0; Clock::now() < end; ++probe) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        const auto asked = Clock::now();
        const std::string line = "help probe " + std::to_string(probe);
        const std::string bytes = command_chunk(line);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        const Answer answer = wait_for(fd, "> " + line + "\n", 5);
        answers.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
        ::close(fd);
        EXPECT_EQ(answer, ANSWERED) << probe;
    }
    storming = false;
    for (std::thread &loop : loops)
        loop.join();
    ASSERT_GE(answers.size(), 5u);
    EXPECT_LT(*std::max_element(answers.begin(), answers.end()), 1.0);
    EXPECT_TRUE(server.signal(SIGTERM));
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
}

// The shipped tool against the server: a command that answers, then quit.
TEST(ConsoleTools, TheShippedToolPrintsTheAnswersAndQuitEndsTheServer)
{
    TickingTree tree;
    RunningServer server(tree.launch());
    const uint16_t port = logged_port(server);
    ASSERT_NE(port, 0) << server.out() << server.err();

    Launch tool;
    tool.binary = VKO_CONSOLE_TOOL;
    tool.args = {"--port", std::to_string(port), "--timeout", "30", "no_such_command", "quit"};
    tool.timeout_seconds = 60;
    const ServerRun answer = vko_e2e::run(tool);
    EXPECT_EQ(answer.exit_code, 0) << both(answer);
    vko_e2e::expect_in_order(answer.out, {"^ECH\t> no_such_command\n",
                                          "^INF\tNo command named no_such_command registered\n", "^ECH\t> quit\n"});

    // No signal: the tool's quit alone ends the run, cleanly.
    const ServerRun run = server.finish();
    EXPECT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("ECH\t> quit\n"), std::string::npos) << both(run);
}

// A stand-in console server on loopback: it takes one connection, sends the
// reply, then closes at once or waits until the tool leaves.
class FakeConsole {
public:
    FakeConsole(const std::string &reply, bool close_at_once)
    {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in = loopback(0);
        socklen_t length = sizeof(in);
        ::bind(_listener, reinterpret_cast<sockaddr *>(&in), sizeof(in));
        ::listen(_listener, 1);
        ::getsockname(_listener, reinterpret_cast<sockaddr *>(&in), &length);
        port = ntohs(in.sin_port);
        _thread = std::thread([this, reply, close_at_once] {
            pollfd waiting{_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 30000) != 1)
                return;
            const int fd = ::accept(_listener, nullptr, nullptr);
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Until the tool closes its end (bounded: the tool has a timeout).
            char buffer[4096];
            pollfd tool{fd, POLLIN, 0};
            while (!close_at_once && ::poll(&tool, 1, 30000) == 1 && ::recv(fd, buffer, sizeof(buffer), 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~FakeConsole()
    {
        _thread.join();
        ::close(_listener);
    }

    uint16_t port = 0;

private:
    int _listener = -1;
    std::thread _thread;
};

// What the tool makes of what a server sends, and how it fails.
TEST(ConsoleTools, TheShippedToolJoinsPiecesAndFailsClearly)
{
    struct Case {
        const char *name;
        std::string reply;
        bool close_at_once;
        std::vector<std::string> args;
        int exit_code;
        std::string out;   // exactly, when not empty
        std::string err;   // a part
    } cases[] = {
        {"pieces of lines are joined per channel",
         line_chunk("^ECH", "> he") + line_chunk("INF", "tick 1\ntick") + line_chunk("^ECH", "lp\n") +
             line_chunk("INF", " 2\n") + line_chunk("^INF", ""),
         false, {"help"}, 0, "INF\ttick 1\n^ECH\t> help\nINF\ttick 2\n", ""},
        {"the echo shows control bytes as the server does", line_chunk("^ECH", "> a\\x09b\n"), false, {"a\tb"}, 0,
         "^ECH\t> a\\x09b\n", ""},
        {"every command is echoed in turn",
         line_chunk("ECH", "> one\n") + line_chunk("^ECH", "> one\n") + line_chunk("^ECH", "> two\n"), false,
         {"one", "two"}, 0, "ECH\t> one\n^ECH\t> one\n^ECH\t> two\n", ""},
        {"closed before the echo", "", true, {"help"}, 1, "", "closed the connection before it echoed"},
        {"no echo within the timeout", line_chunk("INF", "busy\n"), false, {"--timeout", "1", "help"}, 1,
         "INF\tbusy\n", "no echo of every command within 1 seconds"},
        {"a line chunk whose counts do not fit", chunk(0, u32(10) + "ab"), false, {"help"}, 1, "",
         "malformed line chunk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeConsole server(c.reply, c.close_at_once);
        Launch tool;
        tool.binary = VKO_CONSOLE_TOOL;
        tool.args = {"--port", std::to_string(server.port)};
        tool.args.insert(tool.args.end(), c.args.begin(), c.args.end());
        tool.timeout_seconds = 60;
        const ServerRun run = vko_e2e::run(tool);
        EXPECT_EQ(run.exit_code, c.exit_code) << both(run);
        if (!c.out.empty()) {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

// Wrong arguments, and a port where nobody listens.
TEST(ConsoleTools, TheShippedToolRefusesWrongArgumentsAndSaysWhenNobodyListens)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {"nobody listens", {"--port", std::to_string(vko_e2e::free_port()), "quit"}, 1,
         "console: cannot connect to 127.0.0.1:"},
        {"an empty command", {"help", ""}, 2, "a command may not be empty"},
        {"no command", {"--port", "20249"}, 2, "usage:"},
        {"a port out of range", {"--port", "65536", "quit"}, 2, "--port must lie in 1 to 65535"},
        {"a timeout of 0", {"--timeout", "0", "quit"}, 2, "--timeout must be above 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Launch tool;
        tool.binary = VKO_CONSOLE_TOOL;
        tool.args = c.args;
        const ServerRun run = vko_e2e::run(tool);
        EXPECT_EQ(run.exit_code, c.exit_code) << both(run);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

} // namespace
