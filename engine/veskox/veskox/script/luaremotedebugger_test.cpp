/*
 * These tests check the remote debugger's front from both sides: directly through its methods, and
 * over its three sockets as a debugging client would. In the socket tests the script runs on the
 * test's own thread, while the client's part runs in a std::async task. That task has to be
 * started before attach(), because attach() holds the script's thread until the client has sent
 * "resume" or gone away. From then on the two threads are kept in step by the lines they exchange:
 * a stop is told on Event, and the script stays stopped while the client asks and changes on
 * Request. The test then waits for the task before it checks the script's results and the log.
 */
#include "veskox/script/luaremotedebugger.h"

#include "veskox/script/protectedcall.h"
#include "veskox/threads/threadmanager.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/error.h"

#include "tests/support/errortext.h"
#include "tests/support/lineclient.h"
#include "tests/support/privatenetwork.h"
#include "tests/support/scripttesting.h"
#include "tests/support/tempdir.h"

#include "lauxlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko::LuaInterpreter;
using vko::LuaRemoteDebugger;
using vko::testing::connect_when_listening;
using vko::testing::LineClient;
using vko::testing::listeners_on;
using vko::testing::ScriptTestEnvironment;

// The ports the debugger ships with. Inside a network namespace of its own
// a test sees only its own listeners there (the fixture's console server
// listens on a port of its own).
const std::vector<int> DEBUGGER_PORTS{20251, 20252, 20253};

using Breakpoints = std::vector<std::pair<std::string, int32_t>>;

// Turns the list into pairs, since Breakpoint declares no comparison and a vector of pairs can be
// compared with EXPECT_EQ. The order of the front's list is kept, so the tests check that as well.
Breakpoints listed(const LuaRemoteDebugger &front)
{
    Breakpoints list;
    for (const LuaRemoteDebugger::Breakpoint &b : front.breakpoints())
        list.emplace_back(b.file, b.line);
    return list;
}

// The length is tested first: with a text shorter than the ending, the unsigned subtraction would
// wrap round to a huge position and compare() would throw.
bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Compares whole lines, level prefix such as "INF|" included. For the beginning of a line or for
// how often it occurs, the tests use count_lines_starting instead.
bool logged(const std::string &line)
{
    const std::vector<std::string> lines = ScriptTestEnvironment::lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives each test a thread manager, a main-thread interpreter and a settings file of its own.
// Members are built in the order they are declared and destroyed in reverse, so the interpreter
// comes after the thread manager and goes before it.
class LuaRemoteDebuggerTest : public vko::testing::ScriptTest {
protected:
    LuaRemoteDebuggerTest() : interpreter(vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        // With no settings given the file holds just the "[all]" heading, so a front made now
        // starts disabled. Tests that want it enabled call configure() again or use enable().
        configure("");
    }
    ~LuaRemoteDebuggerTest() override
    {
        // The configuration and the source-name switch are process-wide and would leak into the
        // next test. The switch matters because an "identify" request turns it off.
        vko::ConfigFile::destroy();
        vko::set_source_names_only(true);
    }

    // Rewrites the settings file and loads it again. Call it before making a front, which looks at
    // "remote_debugger_enabled" in its constructor.
    void configure(const std::string &settings)
    {
        _settings.write("veskox.cfg", "[all]\n" + settings);
        vko::ConfigFile::load(_settings / "veskox.cfg", {});
    }

    lua_State *state() { return interpreter.state(); }

    // The debugger's watcher thread is made by the thread manager.
    vko::ThreadManager threads{"Main"};
    LuaInterpreter interpreter;
    vko::testing::TempDir _settings;
};

// The word "true" is what enables the debugger; "yes" leaves it off just as "false" or a missing
// key does. Each case makes a new front after configure(), since the setting is read at
// construction.
TEST_F(LuaRemoteDebuggerTest, TheSettingEnablesItForTheMainThread)
{
    const struct {
        const char *settings;
        bool enabled;
    } cases[] = {
        {"", false},
        {"remote_debugger_enabled = false\n", false},
        {"remote_debugger_enabled = yes\n", false},
        {"remote_debugger_enabled = true\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        configure(c.settings);
        LuaRemoteDebugger front;
        EXPECT_EQ(front.enabled(), c.enabled);
        EXPECT_EQ(front.debugger_thread_index(), c.enabled ? vko::MAIN_THREAD : LuaRemoteDebugger::NO_DEBUGGER_THREAD);
    }

    // The command line's way in.
    LuaRemoteDebugger front;
    // The settings still hold the last case, "true", so this front starts out enabled for the main
    // thread. The call therefore also shows that enable() replaces an index that was already set.
    front.enable(vko::LOADING_THREAD);
    EXPECT_TRUE(front.enabled());
    EXPECT_EQ(front.debugger_thread_index(), vko::LOADING_THREAD);
}

// Follows one disabled front through attach and detach on three kinds of thread: main, loading and
// one without a role. The final part enables it for a thread other than the one that attaches.
TEST_F(LuaRemoteDebuggerTest, DisabledItKeepsTheStatesOfTheThreadsAndNothingListens)
{
    VKO_IN_PRIVATE_NETWORK();   // no other process listens there
    LuaRemoteDebugger front;
    ASSERT_FALSE(front.enabled());
    EXPECT_EQ(front.profiler(), nullptr);

    // The front finds the slot through the registry index of the calling thread, which is the main
    // one here. The state itself says nothing about where it is stored.
    front.attach(state());
    EXPECT_EQ(front.main_state(), state());
    EXPECT_EQ(front.attached_state(vko::MAIN_THREAD), state());
    ASSERT_NE(front.profiler(), nullptr);
    EXPECT_EQ(front.profiler()->state(), state());
    EXPECT_FALSE(front.profiler()->recording());

    // The loading thread's state goes into its own slot; a thread with no
    // role has none, and attaching there changes nothing.
    lua_State *loading_state = lua_newthread(state());
    // A role belongs to a thread, so a real thread has to register itself before it attaches.
    // Joining at once means the checks below read the front when no other thread is using it.
    std::thread([&] {
        vko::ThreadRegistry::register_thread(vko::LOADING_THREAD);
        front.attach(loading_state);
        vko::ThreadRegistry::unregister_thread(vko::LOADING_THREAD);
    }).join();
    std::thread([&] { front.attach(loading_state); }).join();
    EXPECT_EQ(front.attached_state(vko::LOADING_THREAD), loading_state);
    EXPECT_EQ(front.main_state(), state());
    EXPECT_EQ(front.connection(), nullptr);
    EXPECT_TRUE(listeners_on(DEBUGGER_PORTS).empty()) << ::testing::PrintToString(listeners_on({}));

    // detach() takes no state: it empties the slot of the thread that calls it. The thread must
    // thus take the loading role again, and the main slot stays filled.
    std::thread([&] {
        vko::ThreadRegistry::register_thread(vko::LOADING_THREAD);
        front.detach();
        vko::ThreadRegistry::unregister_thread(vko::LOADING_THREAD);
    }).join();
    EXPECT_EQ(front.attached_state(vko::LOADING_THREAD), nullptr);
    EXPECT_EQ(front.attached_state(vko::MAIN_THREAD), state());
    front.detach();
    EXPECT_EQ(front.attached_state(vko::MAIN_THREAD), nullptr);
    // These are the two indices just outside the slots, which run from 0 to 3. They are answered
    // with null like an empty slot.
    for (int index : {-1, LuaRemoteDebugger::STATE_SLOTS})
        EXPECT_EQ(front.attached_state(index), nullptr);

    // Enabled for another thread, attaching on the main thread makes the
    // profiler anew and opens nothing either.
    front.profiler()->set_above(5.0f);   // marks the first one
    front.enable(vko::LOADING_THREAD);
    front.attach(state());
    ASSERT_NE(front.profiler(), nullptr);
    // The mark of 5.0 is gone, so this is a new profiler. Comparing pointers would prove less,
    // because the new object may be given the old one's address.
    EXPECT_EQ(front.profiler()->above(), 0.0f);
    EXPECT_EQ(front.connection(), nullptr);
    EXPECT_TRUE(listeners_on(DEBUGGER_PORTS).empty());

    // The null state is refused even though the front is now enabled for another thread. Only the
    // start and the end of the message are compared; what lies between them, such as a position in
    // the source, may change freely.
    const std::string null_state = vko::testing::message_of<vko::ErrorWithCStack>([&] { front.attach(nullptr); });
    EXPECT_EQ(null_state.rfind("script/luaremotedebugger:", 0), 0u) << null_state;
    EXPECT_TRUE(ends_with(null_state, " L_ No state passed.")) << null_state;
}

// The cases form one sequence on one front: "after" is the list left by all requests up to that
// row, so rows cannot be moved or dropped alone. A malformed "set" or "clear" still counts as
// handled and costs a warning, while a line with another first word, or with a leading blank, is
// returned as not handled.
TEST_F(LuaRemoteDebuggerTest, BreakpointRequests)
{
    const struct {
        const char *request;
        bool handled;
        Breakpoints after;
        const char *warning;
    } cases[] = {
        {"set L12 @a.lua", true, {{"a.lua", 12}}, nullptr},
        // The same place twice is listed once.
        {"set L12 @a.lua", true, {{"a.lua", 12}}, nullptr},
        // The number after the first 'L', blanks skipped, up to the first
        // other character; the file is all after the first '@', as sent.
        {"set L  7x @data/lib/b c.lua", true, {{"a.lua", 12}, {"data/lib/b c.lua", 7}}, nullptr},
        {"setL3@a.lua@", true, {{"a.lua", 12}, {"data/lib/b c.lua", 7}, {"a.lua@", 3}}, nullptr},
        {"set L99999999999 @big.lua", true,
         {{"a.lua", 12}, {"data/lib/b c.lua", 7}, {"a.lua@", 3}, {"big.lua", 2147483647}}, nullptr},
        {"clear L12 @a.lua", true, {{"data/lib/b c.lua", 7}, {"a.lua@", 3}, {"big.lua", 2147483647}}, nullptr},
        // Clearing what is not listed, or a file named otherwise, does nothing.
        {"clear L12 @a.lua", true, {{"data/lib/b c.lua", 7}, {"a.lua@", 3}, {"big.lua", 2147483647}}, nullptr},
        {"clear L7 @data/lib/B c.lua", true, {{"data/lib/b c.lua", 7}, {"a.lua@", 3}, {"big.lua", 2147483647}},
         nullptr},
        {"clear L3 @a.lua@", true, {{"data/lib/b c.lua", 7}, {"big.lua", 2147483647}}, nullptr},
        {"set 12 @a.lua", true, {{"data/lib/b c.lua", 7}, {"big.lua", 2147483647}},
         "WRN|[RemoteDebugger] Malformed set request"},
        {"clear L12 a.lua", true, {{"data/lib/b c.lua", 7}, {"big.lua", 2147483647}},
         "WRN|[RemoteDebugger] Malformed clear request"},
        {"stack", false, {{"data/lib/b c.lua", 7}, {"big.lua", 2147483647}}, nullptr},
        {" set L1 @a.lua", false, {{"data/lib/b c.lua", 7}, {"big.lua", 2147483647}}, nullptr},
        {"", false, {{"data/lib/b c.lua", 7}, {"big.lua", 2147483647}}, nullptr},
    };
    LuaRemoteDebugger front;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // The log grows over the whole loop, so the count before the request is kept and only the
        // difference is checked: one more for a malformed line, none otherwise.
        const size_t warnings = ScriptTestEnvironment::count_lines_starting("WRN|");
        EXPECT_EQ(front.handle_breakpoint_request(c.request), c.handled);
        EXPECT_EQ(listed(front), c.after);
        EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("WRN|"), warnings + (c.warning ? 1 : 0));
        if (c.warning) {
            EXPECT_EQ(ScriptTestEnvironment::lines().back(), c.warning);
        }
    }
    EXPECT_TRUE(logged("INF|[RemoteDebugger] Adding line breakpoint: data/lib/b c.lua [7]"));
    EXPECT_TRUE(logged("INF|[RemoteDebugger] Removing line breakpoint: a.lua [12]"));
    // "set L12 @a.lua" was sent twice and "clear L12 @a.lua" twice, yet each is logged once. A
    // request that changes nothing leaves no line in the log.
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|[RemoteDebugger] Adding line breakpoint: a.lua [12]"),
              1u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|[RemoteDebugger] Removing line breakpoint: a.lua [12]"),
              1u);
}

TEST_F(LuaRemoteDebuggerTest, AClientCannotMakeTheListGrowWithoutBound)
{
    LuaRemoteDebugger front;
    // Sends 4106 different lines, 0 to 4105. The first 4096 fill the list, and the last ten are
    // refused with one warning each.
    for (size_t i = 0; i < LuaRemoteDebugger::MAX_BREAKPOINTS + 10; ++i)
        front.handle_breakpoint_request("set L" + std::to_string(i) + " @a.lua");
    EXPECT_EQ(front.breakpoints().size(), LuaRemoteDebugger::MAX_BREAKPOINTS);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("WRN|[RemoteDebugger] Too many breakpoints, not adding: a.lua"),
              10u);
    // Room made is room to take.
    front.handle_breakpoint_request("clear L0 @a.lua");
    // Clearing L0 left 4095 entries, so this one is accepted as number 4096. New entries go to the
    // end, which is why back() finds it.
    front.handle_breakpoint_request("set L5000 @b.lua");
    EXPECT_EQ(front.breakpoints().back().file, "b.lua");
}

using Answers = std::vector<std::optional<std::string>>;

// The client side of the opening exchange, on the ports the debugger ships with.
struct OpeningClient {
    // The three channels by port: requests and their answers on 20251, events on 20252, and on
    // 20253 the line that stops a running script.
    std::unique_ptr<LineClient> request, event, suspend;

    // Connects in the order Request, Event, Suspend. The greeting on Request is read straight
    // away, while "started" is awaited only once the third channel is up. Both lines must be
    // consumed here, or later reads would take them for answers.
    void connect()
    {
        request = connect_when_listening(20251);
        EXPECT_EQ(request->read_line(), "1.5");
        event = connect_when_listening(20252);
        suspend = connect_when_listening(20253);
        EXPECT_EQ(event->read_line(), "started");
    }
    // The answers to one request: "ok" and what follows it.
    std::vector<std::optional<std::string>> ask(const std::string &line, size_t answers = 1)
    {
        // The caller has to know how many lines the answer has. One left unread would be taken for
        // the answer to the next request. A line that does not come is stored as an empty
        // optional, so the comparison in the test fails instead of blocking.
        EXPECT_TRUE(request->send_line(line));
        std::vector<std::optional<std::string>> got;
        for (size_t i = 0; i < answers; ++i)
            got.push_back(request->read_line());
        return got;
    }
    // "resume": the script runs on.
    void resume()
    {
        EXPECT_EQ(ask("resume"), (Answers{"ok"}));
        // The "ok" comes on Request and the notice on Event. Reading both leaves the two channels
        // empty for the next stop.
        EXPECT_EQ(event->read_line(), "resumed client");
    }
};

// Plays a whole opening exchange with good, malformed and unknown requests, then attaches a second
// time over the same connection. The wait must end at "resume" and at nothing before it.
TEST_F(LuaRemoteDebuggerTest, EnabledAttachWaitsForTheClientAndServesTheOpeningExchange)
{
    VKO_IN_PRIVATE_NETWORK();   // the ports as they ship
    configure("remote_debugger_enabled = true\n");
    LuaRemoteDebugger front;
    ASSERT_TRUE(front.enabled());

    // Declared ahead of the future, whose destructor waits for the task, so the client outlives
    // the task that refers to it even when an assertion ends the test early. It also keeps the
    // sockets open for the checks after the attach.
    OpeningClient client;
    auto played = std::async(std::launch::async, [&] {
        client.connect();
        EXPECT_EQ(client.ask("set L12 @a.lua"), (Answers{"ok"}));
        EXPECT_EQ(client.ask("set L12"), (Answers{"ok"}));   // malformed, still answered
        // Before the script has run there are no frames to report: the second line, which carries
        // the frame count at a stop, is empty.
        EXPECT_EQ(client.ask("stack", 2), (Answers{"ok", ""}));
        EXPECT_EQ(client.ask("stepinto"), (Answers{"ok"}));   // nothing is stopped yet
        EXPECT_EQ(client.ask("identify"), (Answers{"ok"}));
        EXPECT_EQ(client.ask("resume now"), (Answers{"ok"}));   // only the exact word resumes
        EXPECT_EQ(client.ask("set L3 @b.lua"), (Answers{"ok"}));
        client.resume();
    });
    // Set before attach() so that the change made by "identify" can be seen below. The client
    // cannot send anything earlier, as nothing listens until then.
    vko::set_source_names_only(true);
    front.attach(state());
    ASSERT_EQ(played.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    played.get();

    ASSERT_NE(front.connection(), nullptr);
    EXPECT_TRUE(front.connection()->connected());
    // The malformed "set L12" was answered "ok" like the others but added nothing, so two of the
    // three "set" requests are listed.
    EXPECT_EQ(listed(front), (Breakpoints{{"a.lua", 12}, {"b.lua", 3}}));
    EXPECT_FALSE(vko::source_names_only());   // "identify" asks for whole paths
    EXPECT_NE(front.profiler(), nullptr);
    for (const char *line : {"INF|[RemoteDebugger] Synchronizing breakpoints", "INF|[RemoteDebugger] Identify!",
                             "WRN|[RemoteDebugger] Malformed set request", "INF|[RemoteDebugger] Resumed",
                             "INF|[RemoteDebugger] Connection ready."})
        EXPECT_TRUE(logged(line)) << line;

    // A connection that is up serves the next attach as it is: no new
    // listeners, no second opening exchange.
    front.detach();
    front.attach(state());
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|[RemoteDebugger] Connecting to the debugger..."), 1u);
    EXPECT_TRUE(listeners_on(DEBUGGER_PORTS).empty());
    // A second opening exchange would send "started" again on Event. Silence for 100 milliseconds
    // is taken as proof that none was begun.
    EXPECT_FALSE(client.event->read_line(std::chrono::milliseconds(100)).has_value());
}

// A client that goes away without "resume" must not leave the main thread waiting forever:
// attach() returns, the breakpoints received so far are kept, and the connection counts as down.
TEST_F(LuaRemoteDebuggerTest, AClientLeavingInTheOpeningExchangeEndsTheAttach)
{
    VKO_IN_PRIVATE_NETWORK();
    configure("remote_debugger_enabled = true\n");
    LuaRemoteDebugger front;

    OpeningClient client;
    auto played = std::async(std::launch::async, [&] {
        client.connect();
        EXPECT_EQ(client.ask("set L1 @a.lua"), (Answers{"ok"}));
        // Closes the Request channel only. Event and Suspend stay open, so the loss of this one
        // socket has to be enough to end the wait.
        client.request.reset();
    });
    front.attach(state());
    ASSERT_EQ(played.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    played.get();

    EXPECT_EQ(listed(front), (Breakpoints{{"a.lua", 1}}));
    ASSERT_NE(front.connection(), nullptr);
    EXPECT_FALSE(front.connection()->connected());
    EXPECT_FALSE(logged("INF|[RemoteDebugger] Resumed"));
    EXPECT_FALSE(client.event->read_line(std::chrono::milliseconds(100)).has_value());
}

TEST(LuaDebugRequestTest, RequestLines)
{
    using R = vko::LuaDebugRequest;
    const struct {
        const char *line;
        R::Kind kind;
        int32_t id;
        const char *value;
    } cases[] = {
        {"stepinto", R::STEP_INTO, 0, ""},
        {"stepover now", R::STEP_OVER, 0, ""},
        {"stepreturn", R::STEP_RETURN, 0, ""},
        {"resume", R::RESUME, 0, ""},
        {"stack", R::STACK, 0, ""},
        {"children@12", R::CHILDREN, 12, ""},
        {"children @ 12x", R::CHILDREN, 12, ""},
        {"refresh@3@4", R::REFRESH, 3, ""},
        {"refresh@99999999999", R::REFRESH, 2147483647, ""},
        {"children", R::MALFORMED, 0, ""},
        // chg@<id><separator>@<value>: the character before the second '@'
        // is no part of the id.
        {"chg@7 @\"hi\"", R::CHANGE, 7, "\"hi\""},
        {"chg@75@1", R::CHANGE, 7, "1"},
        {"chg@7@TRUE", R::CHANGE, 0, "TRUE"},
        {"chg@@x", R::CHANGE, 0, "x"},
        {"chg@7 @a@b", R::CHANGE, 7, "a@b"},
        {"chg@7 @", R::MALFORMED, 0, ""},
        {"chg@7", R::MALFORMED, 0, ""},
        {"chg", R::MALFORMED, 0, ""},
        {"exit", R::EXIT, 0, ""},
        {"exit now", R::OTHER, 0, ""},
        {" stack", R::OTHER, 0, ""},
        {"", R::OTHER, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // In "chg@75@1" the 5 is the separator, which leaves the id 7. In "chg@7@TRUE" the 7
        // itself is the separator, so no digits are left and the id is 0. Numbers too large for 32
        // bits, as in "refresh@99999999999", stop at 2147483647.
        const R request = R::parse(c.line);
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.id, c.id);
        EXPECT_EQ(request.value, c.value);
        // The error text is filled exactly when the line is malformed. A line with an unknown word
        // is OTHER and has no error.
        EXPECT_EQ(request.error.empty(), c.kind != R::MALFORMED);
    }
}

// A change is data, so "os.exit()" gives the number 0. Keywords must match whole: "true " with its
// trailing blank is read as a number and gives 0. Quoted text runs from the first quote to the
// last, so quotes inside it survive. Hexadecimal is not read: "0x10" ends at the x and gives 0.
TEST_F(LuaRemoteDebuggerTest, ChangedValuesAreReadNeverRun)
{
    const struct {
        const char *text;
        const char *pushed;   // type name and value
    } cases[] = {
        {"nil", "nil"},          {"NiL", "nil"},           {"true", "boolean true"},   {"TRUE", "boolean true"},
        {"False", "boolean false"}, {"\"hi\"", "string hi"}, {"\"\"", "string "},    {"\"", "string "},
        {"\"a\"b\"", "string a\"b"}, {"12.5", "number 12.5"}, {" -3", "number -3"},   {"7abc", "number 7"},
        {"abc", "number 0"},     {"", "number 0"},          {"os.exit()", "number 0"},
        {"true ", "number 0"},   {"0x10", "number 0"},      {"-0X1f", "number 0"},  {"1e3", "number 1000"},
    };
    lua_State *L = state();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vko::LuaDebugRequest::push_value(L, c.text);
        std::string pushed = lua_typename(L, lua_type(L, -1));
        if (lua_type(L, -1) == LUA_TBOOLEAN)
            pushed += lua_toboolean(L, -1) ? " true" : " false";
        else if (!lua_isnil(L, -1))
            pushed += std::string(" ") + lua_tostring(L, -1);
        // Each case leaves one value on the stack. It is removed here, so that index -1 is the
        // pushed value in the next case too.
        lua_pop(L, 1);
        EXPECT_EQ(pushed, c.pushed);
    }
}

// One variable as the Request channel carries it.
struct SentVariable {
    std::string name;
    // Starts at -1, which is LUA_TNONE, so a variable that could not be read never looks like one
    // of a real Lua type.
    int lua_type = -1;
    // Ids of a snapshot start at 1, so 0 marks a variable that was not received.
    int32_t id = 0;
    bool query = false;
    int children = 0;
    std::string value;
    std::string type;
};

std::vector<std::string> fields(const std::string &line, size_t count)
{
    // Texts are not escaped: the last field takes what is left.
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < count) {
        const size_t bar = line.find('|', start);
        if (bar == std::string::npos)
            break;
        parts.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    parts.push_back(line.substr(start));
    return parts;
}

// The header has seven fields: the frame's number from 1, file, line, function name, kind of name,
// number of locals and number of upvalues. The last two tell how many variables follow before the
// one for the globals.
struct SentFrame {
    std::string header;
    std::vector<SentVariable> locals, upvalues;
    SentVariable globals;
};

// The client of a stopped script: the three channels, every wait bounded.
// When it goes, its sockets close, and a script stopped for it runs on.
struct DebugClient : OpeningClient {
    // The opening exchange with the breakpoints, ended by "resume".
    void open(const std::vector<std::string> &breakpoints)
    {
        // The attach must be under way or about to start on the script's thread, because connect()
        // waits for the listeners. The breakpoints are set before "resume", so they are in place
        // when the first line of the script runs.
        connect();
        for (const std::string &b : breakpoints)
            EXPECT_EQ(ask(b), (Answers{"ok"}));
        resume();
    }

    // Reads the two lines that make up one variable, for example s|4|12|0 and then 0|"hi"|String:
    // name, Lua type, id and query flag, followed by number of children, value and type name.
    std::optional<SentVariable> read_variable(LineClient &channel)
    {
        // Both lines are read before either is checked, so a bad first line does not leave its
        // second half to be taken for the next variable.
        const std::optional<std::string> first = channel.read_line();
        const std::optional<std::string> second = channel.read_line();
        if (!first || !second)
            return std::nullopt;
        const std::vector<std::string> a = fields(*first, 4);
        const std::vector<std::string> b = fields(*second, 3);
        // Four and three parts mean that the first line has at least three bars and the second at
        // least two. The searches from the end below rely on this to find their bars.
        if (a.size() != 4 || b.size() != 3)
            return std::nullopt;
        // A name may hold '|': the numbers are the last three fields.
        SentVariable v;
        // Finds the bars from the right. In a|b|4|7|0 they stand before 0, before 7 and before 4,
        // which leaves a|b as the name.
        const size_t last = first->rfind('|'), middle = first->rfind('|', last - 1),
                     before = first->rfind('|', middle - 1);
        v.name = first->substr(0, before);
        v.lua_type = std::stoi(first->substr(before + 1, middle - before - 1));
        v.id = std::stoi(first->substr(middle + 1, last - middle - 1));
        v.query = first->substr(last + 1) == "1";
        v.children = std::stoi(b[0]);
        // The value lies between the first bar and the last one. In 0|"a|b"|String the last bar is
        // at position 7, so the value starts at 2 and is 7 - 1 - 1 = 5 characters long, its own
        // bar included.
        const size_t type_bar = second->rfind('|');
        v.value = second->substr(b[0].size() + 1, type_bar - b[0].size() - 1);
        v.type = second->substr(type_bar + 1);
        return v;
    }

    // "stack": the frames, innermost first.
    std::vector<SentFrame> stack()
    {
        EXPECT_TRUE(request->send_line("stack"));
        EXPECT_EQ(request->read_line(), "ok");
        // Holds a number only while a script is stopped. In the opening exchange this line is
        // empty, and std::stoi below would throw; the exception would then surface from the
        // future's get().
        const std::optional<std::string> count = request->read_line();
        if (!count)
            return {};
        std::vector<SentFrame> frames(static_cast<size_t>(std::stoi(*count)));
        for (SentFrame &frame : frames) {
            frame.header = request->read_line().value_or("");
            const std::vector<std::string> f = fields(frame.header, 7);
            // Without the seven fields the number of variable lines is unknown, so what follows
            // cannot be matched to frames. The remaining frames stay empty.
            if (f.size() != 7)
                break;
            // A variable that cannot be read is stored as a default one. The list thereby keeps
            // the announced length and the test fails on the contents.
            for (int i = 0; i < std::stoi(f[5]); ++i)
                frame.locals.push_back(read_variable(*request).value_or(SentVariable{}));
            for (int i = 0; i < std::stoi(f[6]); ++i)
                frame.upvalues.push_back(read_variable(*request).value_or(SentVariable{}));
            frame.globals = read_variable(*request).value_or(SentVariable{});
        }
        return frames;
    }

    // "children@id": "ok" and the children.
    std::vector<SentVariable> children(int32_t id, size_t count)
    {
        // The answer does not say how many children follow. The caller passes the number from the
        // variable's own children field; a smaller one would leave lines behind that spoil the
        // next answer.
        EXPECT_TRUE(request->send_line("children@" + std::to_string(id)));
        EXPECT_EQ(request->read_line(), "ok");
        std::vector<SentVariable> got;
        for (size_t i = 0; i < count; ++i)
            got.push_back(read_variable(*request).value_or(SentVariable{}));
        return got;
    }

    // A change: "ok" on Request, and the stop is told again on Event.
    void change(int32_t id, const std::string &value)
    {
        // The blank before the second '@' is needed. The parser drops the character in that place,
        // so without the blank id 12 would be read as 1.
        EXPECT_TRUE(request->send_line("chg@" + std::to_string(id) + " @" + value));
        EXPECT_EQ(request->read_line(), "ok");
        // After a change the stop is announced anew, as if the script had been resumed and stopped
        // again. The variables are numbered again as well, so ids from before the change must not
        // be used: call stack() first.
        EXPECT_EQ(event->read_line(), "resumed client");
        EXPECT_EQ(event->read_line(), "suspended step");
    }
};

// Returns the first variable of that name, as a pointer into the list, which must therefore
// outlive it. It never returns null: a missing name fails the test but gives an empty variable, so
// callers may use the result at once.
const SentVariable *find_variable(const std::vector<SentVariable> &list, const std::string &name)
{
    for (const SentVariable &v : list) {
        if (v.name == name)
            return &v;
    }
    ADD_FAILURE() << "no variable " << name;
    static const SentVariable none;
    return &none;
}

// Suspension tests: the front enabled for this (the main) thread on the
// shipped ports, in a network of their own; the watcher thread needs the
// thread manager.
class LuaRemoteSuspensionTest : public LuaRemoteDebuggerTest {
protected:
    void SetUp() override
    {
        // Made after the fixture's constructor has loaded the empty settings, so the front starts
        // disabled and is turned on by enable(), the way the command line does it.
        front = std::make_unique<LuaRemoteDebugger>();
        front->enable(vko::MAIN_THREAD);
    }
    // Runs before the base fixture's members are destroyed, so the debugger and its watcher thread
    // go while the interpreter and the thread manager still exist.
    void TearDown() override { front.reset(); }

    // Loads the text as the file chunk "@scripts/<name>" and runs it; its
    // results as texts.
    std::vector<std::string> run_file(const std::string &name, const std::string &code)
    {
        lua_State *L = state();
        // The results of the call lie above this mark. Going back to it at the end clears the
        // stack after a success and after an error alike.
        const int top = lua_gettop(L);
        std::vector<std::string> results;
        try {
            vko::script::load_source(L, code.data(), code.size(), ("@scripts/" + name).c_str());
            vko::script::call(L, 0, LUA_MULTRET);
            for (int i = top + 1; i <= lua_gettop(L); ++i) {
                const int type = lua_type(L, i);
                // Booleans and nil are written out here because lua_tostring converts only strings
                // and numbers, the other kinds of results these scripts return.
                results.push_back(type == LUA_TBOOLEAN ? (lua_toboolean(L, i) ? "true" : "false")
                                  : type == LUA_TNIL   ? "nil"
                                                       : lua_tostring(L, i));
            }
        } catch (const vko::ErrorWithCStack &e) {
            // An error becomes the single result, so the comparison in the test shows its text,
            // and the test still reaches finish() to wait for the client.
            results.push_back(std::string("failed: ") + e.what());
        }
        lua_settop(L, top);
        return results;
    }

    // The client's part is played within its time (or failed).
    static void finish(std::future<void> &played)
    {
        // On a timeout the assertion leaves this function before get(), which would block without
        // limit. Otherwise get() passes on an exception thrown in the client's task.
        ASSERT_EQ(played.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        played.get();
    }

    std::unique_ptr<LuaRemoteDebugger> front;
};

// Lines of a.lua: the breakpoint is on line 6.
const char *const HELPER_SCRIPT = "local up = 7\n"
                                  "local function helper(n)\n"
                                  "  local t = {10, 20, x = 1}\n"
                                  "  local s = 'a'\n"
                                  "  local flag = false\n"
                                  "  local k = n + up\n"
                                  "  return t[2], s, flag, k, up, t.x\n"
                                  "end\n"
                                  "local results = {helper(1)}\n"
                                  "return unpack(results)\n";

TEST_F(LuaRemoteSuspensionTest, ABreakpointStopsTheScriptAndTheClientLooksAndChanges)
{
    VKO_IN_PRIVATE_NETWORK();
    auto played = std::async(std::launch::async, [&] {
        DebugClient client;
        client.open({"set L6 @a.lua"});
        EXPECT_EQ(client.event->read_line(), "suspended breakpoint L6 @a.lua");

        std::vector<SentFrame> frames = client.stack();
        if (frames.size() < 2)
            return ADD_FAILURE() << "frames: " << frames.size();
        // The four locals, then Lua's temporaries of the frame.
        EXPECT_EQ(frames[0].header.rfind("1|a.lua|6|helper|local|", 0), 0u) << frames[0].header;
        // The last field counts the upvalues: helper uses just one, up.
        EXPECT_EQ(frames[0].header.substr(frames[0].header.size() - 2), "|1");
        ASSERT_GE(frames[0].locals.size(), 4u);
        // Four locals are live: k becomes one only after its own statement has run. The literal
        // holds the four names separated by zero bytes, and the offsets 0, 2, 4 and 6 point at
        // their beginnings.
        for (size_t i = 0; i < frames[0].locals.size(); ++i)
            EXPECT_EQ(frames[0].locals[i].name, i < 4 ? std::string("n\0t\0s\0flag" + std::vector<int>{0, 2, 4, 6}[i])
                                                      : std::string("(*temporary)"));
        EXPECT_EQ(frames[1].header.substr(0, 10), "2|a.lua|9|");
        const SentVariable &t = *find_variable(frames[0].locals, "t");
        EXPECT_EQ(t.lua_type, LUA_TTABLE);
        // Two entries from the list part, 10 and 20, and the key x.
        EXPECT_EQ(t.children, 3);
        EXPECT_EQ(t.type, "Table");
        EXPECT_EQ(find_variable(frames[0].locals, "s")->value, "\"a\"");
        EXPECT_EQ(find_variable(frames[0].locals, "n")->value, "1");
        EXPECT_EQ(frames[0].upvalues.at(0).name, "up");
        EXPECT_EQ(frames[0].globals.name, "[GLOBAL]");
        // Ids run from the outermost frame inward: the innermost globals
        // variable has the highest.
        EXPECT_GT(frames[0].globals.id, frames[1].globals.id);
        // Outer variables are numbered first, down to that frame's globals, so even the first
        // local of the inner frame has a higher id than all of them.
        EXPECT_GT(frames[0].locals.at(0).id, frames[1].globals.id);

        const std::vector<SentVariable> entries = client.children(t.id, 3);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].name, "[1]");
        EXPECT_EQ(entries[1].name, "[2]");
        EXPECT_EQ(entries[1].value, "20");
        EXPECT_EQ(entries[2].name, "x");
        // Children have ids of their own and can be changed like any variable. This one writes 5
        // into t[2] of the running function.
        client.change(entries[1].id, "5");

        // After a change the snapshot is new and the ids start again.
        frames = client.stack();
        ASSERT_FALSE(frames.empty());
        // Numbering begins with the first variable of the outermost frame: its first local, or the
        // globals if it has none.
        EXPECT_EQ(frames.back().locals.empty() ? frames.back().globals.id : frames.back().locals[0].id, 1);
        client.change(find_variable(frames[0].locals, "s")->id, "\"hi\"");
        frames = client.stack();
        client.change(find_variable(frames[0].locals, "flag")->id, "TRUE");
        frames = client.stack();
        client.change(find_variable(frames[0].locals, "n")->id, "41");
        frames = client.stack();
        // An upvalue is answered like any change and stays as it was.
        client.change(frames[0].upvalues.at(0).id, "100");
        frames = client.stack();
        EXPECT_EQ(frames[0].upvalues.at(0).value, "7");
        const SentVariable s = *find_variable(frames[0].locals, "s");
        EXPECT_EQ(s.value, "\"hi\"");

        // refresh sends the variable itself.
        EXPECT_TRUE(client.request->send_line("refresh@" + std::to_string(s.id)));
        EXPECT_EQ(client.request->read_line(), "ok");
        // The 4 is LUA_TSTRING, and the 0 after the id says that the variable has no children to
        // ask for.
        EXPECT_EQ(client.request->read_line(), "s|4|" + std::to_string(s.id) + "|0");
        EXPECT_EQ(client.request->read_line(), "0|\"hi\"|String");

        // What names nothing is answered with an error line, and the
        // script stays stopped.
        for (const std::string &bad : {std::string("children@999"), std::string("refresh@-1"),
                                       std::string("chg@999 @1"), "children@" + std::to_string(s.id),
                                       std::string("chg@5 @"), std::string("children")}) {
            // Unknown ids, a string asked for its children, a change without a value and a command
            // without an id all get two lines, "ok" and then the error. Both must be read to keep
            // the channel in step.
            SCOPED_TRACE(bad);
            EXPECT_TRUE(client.request->send_line(bad));
            EXPECT_EQ(client.request->read_line(), "ok");
            const std::optional<std::string> error = client.request->read_line();
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->rfind("error ", 0), 0u) << *error;
        }
        EXPECT_TRUE(client.request->send_line("bogus"));   // unknown words: just "ok"
        EXPECT_EQ(client.request->read_line(), "ok");

        // A step over stops at the next line of the same function.
        EXPECT_EQ(client.ask("stepover"), (Answers{"ok"}));
        EXPECT_EQ(client.event->read_line(), "resumed stepover");
        EXPECT_EQ(client.event->read_line(), "suspended step");
        frames = client.stack();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].header.substr(0, 10), "1|a.lua|7|");
        client.resume();
    });
    // Every stop calls the callback with its argument: the breakpoint and
    // the step.
    static std::vector<int> stops;
    // The list is static because the callback is a plain function pointer and its lambda can
    // capture nothing. Being static, it also outlives the test, so it is emptied before use.
    stops.clear();
    front->set_suspension_callback([](int argument) { stops.push_back(argument); }, 7);
    // The callback is set first because the debugger that attach() creates is handed it in its
    // constructor.
    front->attach(state());
    ASSERT_NE(front->debugger(), nullptr);
    const std::vector<std::string> results = run_file("a.lua", HELPER_SCRIPT);
    finish(played);
    // t[2] raw, s, flag, k = 41 + 7 (the upvalue unchanged), up, t.x.
    EXPECT_EQ(results, (std::vector<std::string>{"5", "hi", "true", "48", "7", "1"}));
    // Two entries, although Event announced a stop after each of the five changes as well: telling
    // the client again about the same stop does not call the callback.
    EXPECT_EQ(stops, (std::vector<int>{7, 7}));
    for (const char *line : {"INF|[RemoteDebugger] **** @scripts/a.lua [6] ****", "INF|Changing: [L] t[2]",
                             "INF|To: 5", "INF|Changing: [L] s", "INF|To: \"hi\"", "INF|Changing: [U] up"})
        EXPECT_TRUE(logged(line)) << line;

    front->detach();
    EXPECT_EQ(front->debugger(), nullptr);
    EXPECT_NE(front->connection(), nullptr);   // kept for the next attach
}

TEST_F(LuaRemoteSuspensionTest, SuspendStopsARunningScriptAtItsNextLine)
{
    VKO_IN_PRIVATE_NETWORK();
    // The loop ends when the client sets stop, or after a while (so that a
    // failure cannot hang the run).
    static std::atomic<bool> looping{false};
    // Called on every turn of the loop. It tells the client through the atomic flag that the loop
    // is running, and its static start time, taken at the first call, ends the loop after 20
    // seconds.
    lua_register(state(), "too_long", [](lua_State *L) -> int {
        static const auto start = std::chrono::steady_clock::now();
        looping = true;
        lua_pushboolean(L, std::chrono::steady_clock::now() - start > std::chrono::seconds(20));
        return 1;
    });
    auto played = std::async(std::launch::async, [&] {
        DebugClient client;
        client.open({});
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // "suspend" must not arrive before the loop runs: the script could then stop earlier,
        // where the local named stop does not exist yet and could not be changed. The wait itself
        // is limited to ten seconds.
        while (!looping && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(client.suspend->send_line("suspend"));
        EXPECT_EQ(client.event->read_line(), "suspended step");
        const std::vector<SentFrame> frames = client.stack();
        ASSERT_FALSE(frames.empty());
        // The line is left open, since the script may be at any line of the loop when the request
        // is noticed.
        EXPECT_EQ(frames[0].header.substr(0, 8), "1|b.lua|");
        client.change(find_variable(frames[0].locals, "stop")->id, "true");
        client.resume();
    });
    front->attach(state());
    const std::vector<std::string> results =
        run_file("b.lua", "local stop = false\n"
                          "local turns = 0\n"
                          "while not stop and not too_long() do\n"
                          "  turns = turns + 1\n"
                          "end\n"
                          "return stop\n");
    finish(played);
    // "true" shows that the client's change ended the loop. Had the time limit ended it, stop
    // would still be false.
    EXPECT_EQ(results, (std::vector<std::string>{"true"}));
    EXPECT_TRUE(logged("INF|[RemoteDebugger] Suspended"));
}

// The client goes away at the first stop without resuming. The result 0 + 1 + 2 = 3 shows that
// both turns of the loop were completed afterwards.
TEST_F(LuaRemoteSuspensionTest, AClientLeavingAStoppedScriptLetsItRunOn)
{
    VKO_IN_PRIVATE_NETWORK();
    auto played = std::async(std::launch::async, [&] {
        DebugClient client;
        client.open({"set L2 @c.lua"});
        EXPECT_EQ(client.event->read_line(), "suspended breakpoint L2 @c.lua");
        // The sockets close as the client goes.
    });
    front->attach(state());
    // The breakpoint is met twice; the second time the connection is down
    // and the script goes on at once.
    const std::vector<std::string> results = run_file("c.lua", "local n = 0\n"
                                                               "for i = 1, 2 do n = n + i end\n"
                                                               "return n\n");
    finish(played);
    EXPECT_EQ(results, (std::vector<std::string>{"3"}));
    EXPECT_GE(ScriptTestEnvironment::count_lines_starting("INF|[RemoteDebugger] **** @scripts/c.lua [2] ****"), 1u);

    // A second state while the debugger exists is refused.
    const std::string twice = vko::testing::message_of<vko::ErrorWithCStack>([&] { front->attach(state()); });
    // There was no detach() since the first attach, so the debugger still exists. Even the same
    // state is refused then; the attach works again after a detach, as the test of the opening
    // exchange shows.
    EXPECT_TRUE(ends_with(twice, " _debugger == 0 Debugging multiple states is not implemented.")) << twice;
}

// Resumes a coroutine through the front and stops inside it, then checks that the debugger is back
// on the main state after the yield.
TEST_F(LuaRemoteSuspensionTest, TheDebuggerFollowsIntoResumedCoroutines)
{
    VKO_IN_PRIVATE_NETWORK();
    auto played = std::async(std::launch::async, [&] {
        DebugClient client;
        client.open({"set L3 @d.lua"});
        EXPECT_EQ(client.event->read_line(), "suspended breakpoint L3 @d.lua");
        const std::vector<SentFrame> frames = client.stack();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].header.substr(0, 10), "1|d.lua|3|");
        client.change(find_variable(frames[0].locals, "x")->id, "9");
        client.resume();
    });
    front->attach(state());
    lua_State *L = state();
    const std::string code = "return function()\n"
                             "  local x = 1\n"
                             "  coroutine.yield(x)\n"
                             "end\n";   // x is there from line 3 on
    vko::script::load_source(L, code.data(), code.size(), "@scripts/d.lua");
    vko::script::call(L, 0, 1);
    // The new thread stays on L's stack, which keeps it from being collected while the test uses
    // it. It lies above the function, hence the index -2 for the copy that is moved over.
    lua_State *coroutine = lua_newthread(L);
    lua_pushvalue(L, -2);
    lua_xmove(L, coroutine, 1);
    // A coroutine made before its hook was set: the front installs it.
    lua_sethook(coroutine, nullptr, 0, 0);
    const int status = front->resume(coroutine, 0);
    finish(played);
    EXPECT_EQ(status, LUA_YIELD);
    EXPECT_EQ(lua_tonumber(coroutine, -1), 9);
    // The debugger followed into the coroutine only for the call and serves the attached state
    // again, although the coroutine has yielded and not finished.
    EXPECT_EQ(front->debugger()->state(), L);
    lua_settop(L, 0);
}

} // namespace
