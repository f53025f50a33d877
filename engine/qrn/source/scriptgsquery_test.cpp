/*
 * Checks ScriptGSQuery from Lua: one ping to one address, answered through a callback with a
 * success flag and the server's id. The fixture's note function turns each callback into text such
 * as "true <id>" or "false 0", and answers() joins those texts with ';', so a missing or repeated
 * call shows up. The second test covers arguments that new() refuses.
 */
#include "qrn/scriptgsquery.h"

#include "qrn/steam.h"

#include "platform/steam/steamid.h"

#include "tests/support/loopbackgameserver.h"
#include "tests/support/scripttesting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::testing::pump_later;
using vko::testing::pump_until;

class ScriptGSQueries : public vko::testing::ScriptTest {
protected:
    ScriptGSQueries() : interpreter(vko::MAIN_THREAD, true, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR)
    {
        qrn::publish_script_globals(interpreter);
        run("answers = {} function note(ok, id) answers[#answers + 1] = tostring(ok) .. ' ' .. id end");
    }

    std::string run(const std::string &code) { return vko::testing::run(interpreter, code.c_str()); }
    std::string error(const std::string &code) { return vko::testing::error_of(interpreter.state(), code); }
    // Empty when no callback has run; two calls would show as two texts with ';' between them.
    std::string answers() { return run("return table.concat(answers, ';')"); }

    vko::testing::PlatformSettings settings;
    vko::testing::LoopbackGameServer server;
    vko::LuaInterpreter interpreter;
};

TEST_F(ScriptGSQueries, APingCallsBackWithTheServersId)
{
    ASSERT_TRUE(server.started);
    vko::testing::ClosedPort closed;
    const std::string id = vko::network::steam::steam_id_to_string(server.id);
    const std::string here = "'127.0.0.1:" + std::to_string(server.port) + "'";
    const std::string nobody = "'127.0.0.1:" + std::to_string(closed.port) + "'";
    // The colon form passes the class table as first argument, which new() skips. The cancelled
    // and failing cases expect no text, so they never wait for one, whatever wait_for_answer says.
    struct Case {
        const char *what;
        std::string code;
        bool wait_for_answer;
        std::string answers;
    } cases[] = {
        {"answered", "q = ScriptGSQuery.new(" + here + ", note)", true, "true " + id},
        {"called on the class", "q = ScriptGSQuery:new(" + here + ", note)", true, "true " + id},
        {"a closed port after the timeout", "q = ScriptGSQuery.new(" + nobody + ", note)", false, "false 0"},
        {"cancelled before the answer", "q = ScriptGSQuery.new(" + here + ", note) q:cancel()", true, ""},
        {"released in its callback", "q = ScriptGSQuery.new(" + here + ", function(...) note(...) q = nil "
                                     "collectgarbage() collectgarbage() end)", true, "true " + id},
        {"a failing callback", "q = ScriptGSQuery.new(" + here + ", function() error('boom') end)", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run("answers = {}");
        run(c.code);
        // The server's answer arrives, called for or not.
        vko::testing::pump_briefly();
        if (c.wait_for_answer && !c.answers.empty())
            pump_until([&] { return !answers().empty(); });
        // Runs for every case: it lets the closed port reach its timeout and report "false 0", and
        // gives the others time to show an unwanted second call.
        pump_later(vko::platform::steam::QUERY_TIMEOUT_NS);
        EXPECT_EQ(answers(), c.answers);
        // Drops the query before the next case, so a late callback cannot write into the next
        // answers table.
        run("q = nil collectgarbage() collectgarbage()");
    }
    // Only the callback that raises 'boom' may log this, and its error must not reach the test.
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting("ERR|[ScriptGSQuery] ping : callback failed"), 1u);
}

TEST_F(ScriptGSQueries, NewRefusesWhatIsNoAddressOrFunction)
{
    // There are two kinds of refusal. A wrong argument type gives nil, and the number 5 counts as
    // one although Lua could convert it to text. A string that is no numeric address with a port
    // raises an error; 65536 is one above the largest port.
    struct Case {
        const char *code;
        const char *error;   // null: answers nil
    } cases[] = {
        {"ScriptGSQuery.new(5, note)", nullptr},
        {"ScriptGSQuery.new('127.0.0.1:1', 5)", nullptr},
        {"ScriptGSQuery.new()", nullptr},
        {"ScriptGSQuery.new('1.2.3.4', note)", "invalid address or port (1.2.3.4)"},
        {"ScriptGSQuery.new('host.invalid:27016', note)", "invalid address or port (host.invalid:27016)"},
        {"ScriptGSQuery.new('1.2.3.4:65536', note)", "invalid address or port (1.2.3.4:65536)"},
        {"ScriptGSQuery.new('1.2.3.4:-1', note)", "invalid address or port (1.2.3.4:-1)"},
        {"ScriptGSQuery.new('1.2.3.4:5:6', note)", "invalid address or port (1.2.3.4:5:6)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        if (c.error == nullptr) {
            EXPECT_EQ(run(std::string("return ") + c.code), "nil");
            continue;
        }
        // A script error, which a protected call catches.
        EXPECT_NE(error(c.code).find(c.error), std::string::npos) << error(c.code);
    }
    // A query is created even though nothing may listen on port 1, because new() does not wait for
    // an answer.
    EXPECT_EQ(run("return tostring(ScriptGSQuery.new('127.0.0.1:1', note))"), "[GSQuery]");
    EXPECT_EQ(run("return ScriptGSQuery.new('127.0.0.1:1', note):tostring()"), "[GSQuery]");
}

} // namespace
