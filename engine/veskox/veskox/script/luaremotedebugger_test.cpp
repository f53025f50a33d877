#include "veskox/script/luaremotedebugger.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/error.h"

#include "tests/support/errortext.h"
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

Breakpoints listed(const LuaRemoteDebugger &front)
{
    Breakpoints list;
    for (const LuaRemoteDebugger::Breakpoint &b : front.breakpoints())
        list.emplace_back(b.file, b.line);
    return list;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool logged(const std::string &line)
{
    const std::vector<std::string> lines = ScriptTestEnvironment::lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class LuaRemoteDebuggerTest : public vko::testing::ScriptTest {
protected:
    LuaRemoteDebuggerTest() : interpreter(vko::MAIN_THREAD, true, false, false, LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        configure("");
    }
    ~LuaRemoteDebuggerTest() override
    {
        vko::ConfigFile::destroy();
        vko::set_source_names_only(true);
    }

    void configure(const std::string &settings)
    {
        _settings.write("veskox.cfg", "[all]\n" + settings);
        vko::ConfigFile::load(_settings / "veskox.cfg", {});
    }

    lua_State *state() { return interpreter.state(); }

    LuaInterpreter interpreter;
    vko::testing::TempDir _settings;
};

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
    front.enable(vko::LOADING_THREAD);
    EXPECT_TRUE(front.enabled());
    EXPECT_EQ(front.debugger_thread_index(), vko::LOADING_THREAD);
}

TEST_F(LuaRemoteDebuggerTest, DisabledItKeepsTheStatesOfTheThreadsAndNothingListens)
{
    VKO_IN_PRIVATE_NETWORK();   // no other process listens there
    LuaRemoteDebugger front;
    ASSERT_FALSE(front.enabled());
    EXPECT_EQ(front.profiler(), nullptr);

    front.attach(state());
    EXPECT_EQ(front.main_state(), state());
    EXPECT_EQ(front.attached_state(vko::MAIN_THREAD), state());
    ASSERT_NE(front.profiler(), nullptr);
    EXPECT_EQ(front.profiler()->state(), state());
    EXPECT_FALSE(front.profiler()->recording());

    // The loading thread's state goes into its own slot; a thread with no
    // role has none, and attaching there changes nothing.
    lua_State *loading_state = lua_newthread(state());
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

    std::thread([&] {
        vko::ThreadRegistry::register_thread(vko::LOADING_THREAD);
        front.detach();
        vko::ThreadRegistry::unregister_thread(vko::LOADING_THREAD);
    }).join();
    EXPECT_EQ(front.attached_state(vko::LOADING_THREAD), nullptr);
    EXPECT_EQ(front.attached_state(vko::MAIN_THREAD), state());
    front.detach();
    EXPECT_EQ(front.attached_state(vko::MAIN_THREAD), nullptr);
    for (int index : {-1, LuaRemoteDebugger::STATE_SLOTS})
        EXPECT_EQ(front.attached_state(index), nullptr);

    // Enabled for another thread, attaching on the main thread makes the
    // profiler anew and opens nothing either.
    front.profiler()->set_above(5.0f);   // marks the first one
    front.enable(vko::LOADING_THREAD);
    front.attach(state());
    ASSERT_NE(front.profiler(), nullptr);
    EXPECT_EQ(front.profiler()->above(), 0.0f);
    EXPECT_EQ(front.connection(), nullptr);
    EXPECT_TRUE(listeners_on(DEBUGGER_PORTS).empty());

    const std::string null_state = vko::testing::message_of<vko::ErrorWithCStack>([&] { front.attach(nullptr); });
    EXPECT_EQ(null_state.rfind("script/luaremotedebugger:", 0), 0u) << null_state;
    EXPECT_TRUE(ends_with(null_state, " L_ No state passed.")) << null_state;
}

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
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|[RemoteDebugger] Adding line breakpoint: a.lua [12]"),
              1u);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("INF|[RemoteDebugger] Removing line breakpoint: a.lua [12]"),
              1u);
}

TEST_F(LuaRemoteDebuggerTest, AClientCannotMakeTheListGrowWithoutBound)
{
    LuaRemoteDebugger front;
    for (size_t i = 0; i < LuaRemoteDebugger::MAX_BREAKPOINTS + 10; ++i)
        front.handle_breakpoint_request("set L" + std::to_string(i) + " @a.lua");
    EXPECT_EQ(front.breakpoints().size(), LuaRemoteDebugger::MAX_BREAKPOINTS);
    EXPECT_EQ(ScriptTestEnvironment::count_lines_starting("WRN|[RemoteDebugger] Too many breakpoints, not adding: a.lua"),
              10u);
    // Room made is room to take.
    front.handle_breakpoint_request("clear L0 @a.lua");
    front.handle_breakpoint_request("set L5000 @b.lua");
    EXPECT_EQ(front.breakpoints().back().file, "b.lua");
}

// The client side of the opening exchange, on the ports the debugger ships with.
struct OpeningClient {
    std::unique_ptr<LineClient> request, event, suspend;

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
        EXPECT_TRUE(request->send_line(line));
        std::vector<std::optional<std::string>> got;
        for (size_t i = 0; i < answers; ++i)
            got.push_back(request->read_line());
        return got;
    }
};

using Answers = std::vector<std::optional<std::string>>;

TEST_F(LuaRemoteDebuggerTest, EnabledAttachWaitsForTheClientAndServesTheOpeningExchange)
{
    VKO_IN_PRIVATE_NETWORK();   // the ports as they ship
    configure("remote_debugger_enabled = true\n");
    LuaRemoteDebugger front;
    ASSERT_TRUE(front.enabled());

    OpeningClient client;
    auto played = std::async(std::launch::async, [&] {
        client.connect();
        EXPECT_EQ(client.ask("set L12 @a.lua"), (Answers{"ok"}));
        EXPECT_EQ(client.ask("set L12"), (Answers{"ok"}));   // malformed, still answered
        EXPECT_EQ(client.ask("stack", 2), (Answers{"ok", ""}));
        EXPECT_EQ(client.ask("stepinto"), (Answers{"ok"}));   // nothing is stopped yet
        EXPECT_EQ(client.ask("identify"), (Answers{"ok"}));
        EXPECT_EQ(client.ask("resume now"), (Answers{"ok"}));   // only the exact word resumes
        EXPECT_EQ(client.ask("set L3 @b.lua"), (Answers{"ok"}));
        EXPECT_EQ(client.ask("resume"), (Answers{"ok"}));
        EXPECT_EQ(client.event->read_line(), "resumed client");
    });
    vko::set_source_names_only(true);
    front.attach(state());
    ASSERT_EQ(played.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    played.get();

    ASSERT_NE(front.connection(), nullptr);
    EXPECT_TRUE(front.connection()->connected());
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
    EXPECT_FALSE(client.event->read_line(std::chrono::milliseconds(100)).has_value());
}

TEST_F(LuaRemoteDebuggerTest, AClientLeavingInTheOpeningExchangeEndsTheAttach)
{
    VKO_IN_PRIVATE_NETWORK();
    configure("remote_debugger_enabled = true\n");
    LuaRemoteDebugger front;

    OpeningClient client;
    auto played = std::async(std::launch::async, [&] {
        client.connect();
        EXPECT_EQ(client.ask("set L1 @a.lua"), (Answers{"ok"}));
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

} // namespace
