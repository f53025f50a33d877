// The scripts' HTTP client against a server of the test's own on loopback:
// how each request ends, the time-out on the client's clock, and the script
// methods over the same client.

#include "network/http.h"

#include "tests/support/errortext.h"
#include "tests/support/httpserver.h"
#include "tests/support/scripttesting.h"
#include "veskox/script/scripthost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using vko::testing::LoopbackHttpServer;
using Manner = LoopbackHttpServer::Manner;

// Updates until the condition holds, at most ten seconds of real time: the
// server thread needs its turns.
bool update_until(vko::Http &http, const std::function<bool()> &condition)
{
    // The sleep is skipped once the condition holds, so a quick answer costs no extra millisecond.
    for (int i = 0; i < 10000 && !condition(); ++i) {
        http.update();
        if (!condition())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked once more, so that running out of rounds returns false and the calling test can report
    // it.
    return condition();
}

// It has no Content-Length, so the body ends only where the server closes the connection.
const std::string PAGE = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello";

class HttpClient : public vko::testing::ScriptTest {
protected:
    // Starts a GET and answers how it ended once it has.
    std::optional<vko::Http::Outcome> get(const vko::http::Target &target, const vko::http::Fields &headers = {})
    {
        std::optional<vko::Http::Outcome> outcome;
        http.get(target, headers, [&](const vko::Http::Outcome &o) { outcome = o; });
        // Even a connect that completes or fails at once must not run the callback before get()
        // has returned.
        EXPECT_TRUE(outcome == std::nullopt) << "told inside the call";
        update_until(http, [&] { return outcome.has_value(); });
        EXPECT_EQ(http.pending(), 0u);
        return outcome;
    }

    // GoogleTest builds a new fixture for each test, so a clock, look-up or time-out set in one
    // does not reach the next.
    vko::Http http;
};

// Covers both ways a body can end, by the close and by its length. The held connections matter: if
// the client waited for a close there, the request would not end within the ten seconds of
// update_until().
TEST_F(HttpClient, EachRequestEndsWithItsAnswerOrItsError)
{
    // Rows with an error expect status 0 and an empty body, so a failed request hands out no part
    // of an answer. In the first row over the cap the body alone is MAX_ANSWER bytes and the head
    // takes it past the limit; in the second the announced length is enough, before any body
    // arrives.
    struct Case {
        const char *what;
        std::string answer;
        Manner manner;
        std::string error;
        int status;
        std::string body;
    } cases[] = {
        {"a page to the close", PAGE, Manner::ANSWER_AND_CLOSE, "", 200, "hello"},
        {"a page to its length, the connection held", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         Manner::ANSWER_AND_HOLD, "", 200, "hello"},
        {"a missing page", "HTTP/1.0 404 Not Found\r\n\r\nno such page", Manner::ANSWER_AND_CLOSE, "", 404,
         "no such page"},
        {"a malformed answer", "SSH-2.0-OpenSSH\r\n\r\n", Manner::ANSWER_AND_CLOSE, "malformed answer", 0, ""},
        {"a close without an answer", "", Manner::ANSWER_AND_CLOSE, "malformed answer", 0, ""},
        {"an answer over the cap", "HTTP/1.0 200 OK\r\n\r\n" + std::string(vko::http::MAX_ANSWER, 'x'),
         Manner::ANSWER_AND_CLOSE, "answer too large", 0, ""},
        {"a length over the cap",
         "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(vko::http::MAX_ANSWER + 1) + "\r\n\r\n",
         Manner::ANSWER_AND_HOLD, "answer too large", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so the count of requests below belongs to this case alone.
        LoopbackHttpServer server(c.answer, c.manner);
        ASSERT_NE(server.port(), 0);
        const auto outcome = get({"127.0.0.1", server.port(), "/page?key=1"}, {{"Accept", "text/plain"}});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->error, c.error);
        EXPECT_EQ(outcome->answer.status, c.status);
        EXPECT_EQ(outcome->answer.body, c.body);
        ASSERT_EQ(server.requests().size(), 1u);
        // The whole text is compared, so an added, missing or reordered header fails here too. The
        // query is sent in full, although the log label leaves it out.
        EXPECT_EQ(server.requests()[0], "GET /page?key=1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                            "\r\nAccept: text/plain\r\n\r\n");
    }
}

TEST_F(HttpClient, RequestsThatReachNoServerEndWithTheirError)
{
    // The inner block destroys the server before the cases run, which leaves a port number that
    // was just in use and has no listener now.
    uint16_t closed_port = 0;
    {
        LoopbackHttpServer server("");   // its port, free again once it is gone
        closed_port = server.port();
    }
    struct Case {
        const char *what;
        std::string host;
        uint16_t port;
        std::string error;
    } cases[] = {
        {"nobody listening", "127.0.0.1", closed_port, "connection refused"},
        {"localhost, nobody listening", "localhost", closed_port, "connection refused"},
    };
    // The numeric address connects inside get(), while localhost first goes through the real
    // look-up; both have to end with the same text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = get({c.host, c.port, "/"});
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->error, c.error);
    }
}

// A look-up the test answers when it likes, as a slow resolver would.
class HeldLookup : public vko::platform::HostLookup {
public:
    State state() const override { return answer; }
    uint32_t address() const override { return 0x7F000001u; }
    std::string error() const override { return "Name or service not known"; }
    // Public, so a test can change the answer while the client is holding the look-up.
    State answer = State::PENDING;
};

// A name is looked up off the frame: updates go on while the resolver takes
// its time, and the request goes on with what it answers.
TEST_F(HttpClient, HostNamesAreLookedUpWithoutHoldingTheFrame)
{
    using State = vko::platform::HostLookup::State;
    struct Case {
        const char *what;
        State answer;
        std::string error;
        std::string body;
    } cases[] = {
        {"found", State::FOUND, "", "hello"},
        {"not found", State::NOT_FOUND, "unresolved host", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server(PAGE);
        // The test and the client share this object, so setting its answer below is what the
        // client sees at its next update.
        auto lookup = std::make_shared<HeldLookup>();
        std::string looked_up;
        http.set_lookup([&](const std::string &host) {
            looked_up = host;
            return lookup;
        });
        std::optional<vko::Http::Outcome> outcome;
        http.get({"backend.example", server.port(), "/"}, {}, [&](const vko::Http::Outcome &o) { outcome = o; });
        // The look-up starts inside get(), before the first update, and is given the bare host
        // without the port.
        EXPECT_EQ(looked_up, "backend.example");
        // Ten updates with the answer still pending must neither end the request nor wait for the
        // resolver.
        for (int i = 0; i < 10; ++i)
            http.update();
        EXPECT_FALSE(outcome.has_value());
        EXPECT_EQ(http.pending(), 1u);
        // From here the request either connects to the address or ends as unresolved.
        lookup->answer = c.answer;
        ASSERT_TRUE(update_until(http, [&] { return outcome.has_value(); }));
        EXPECT_EQ(outcome->error, c.error);
        EXPECT_EQ(outcome->answer.body, c.body);
        if (c.answer == State::FOUND) {
            ASSERT_EQ(server.requests().size(), 1u);
            // The Host header carries the name from the target, not the address it was resolved
            // to.
            EXPECT_NE(server.requests()[0].find("Host: backend.example:"), std::string::npos);
        }
    }
}

// The time-out counts the look-up: a resolver that never answers ends the
// request as a server that never answers does.
TEST_F(HttpClient, ALookUpThatOutlivesTheTimeoutEndsWithTimeout)
{
    // The clock reads this variable by reference, so time stands still until the test moves it.
    int64_t now = 0;
    http.set_clock([&] { return now; });
    http.set_timeout(5.0f);
    http.set_lookup([](const std::string &) { return std::make_shared<HeldLookup>(); });
    std::optional<vko::Http::Outcome> outcome;
    http.get({"backend.example", 80, "/"}, {}, [&](const vko::Http::Outcome &o) { outcome = o; });
    // One nanosecond short: 4999999999 is still less than 5000000000, so the request goes on.
    now = 5'000'000'000 - 1;
    http.update();
    EXPECT_FALSE(outcome.has_value());
    // Now the elapsed time equals the limit, and the request ends because it is no longer less
    // than it.
    now += 1;
    http.update();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, "timeout");
}

// The time-out runs on the client's clock: a server that reads the request
// and never answers keeps it waiting until the time-out has passed, not a
// moment longer.
TEST_F(HttpClient, ARequestThatOutlivesTheTimeoutEndsWithTimeout)
{
    // Starting above zero shows that the time since get() counts and not the clock's own value:
    // the check at 34999999999 ns would already be past 30 seconds if the start were not
    // subtracted.
    int64_t now = 5'000'000'000;
    http.set_clock([&] { return now; });
    http.set_timeout(30.0f);
    LoopbackHttpServer server("", Manner::NEVER_ANSWER);
    std::optional<vko::Http::Outcome> outcome;
    http.get({"127.0.0.1", server.port(), "/slow"}, {}, [&](const vko::Http::Outcome &o) { outcome = o; });
    // The clock does not move during this wait, so however long the server thread takes, no
    // time-out can come of it. Afterwards the request has been sent in full and is waiting for its
    // answer.
    ASSERT_TRUE(update_until(http, [&] { return server.requests().size() == 1; }));
    now += 30'000'000'000 - 1;
    http.update();
    EXPECT_FALSE(outcome.has_value());
    now += 1;
    http.update();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->error, "timeout");
    // A request that timed out must also leave the list, or it would go on taking up one of the
    // places.
    EXPECT_EQ(http.pending(), 0u);
}

TEST_F(HttpClient, RequestsUnderWayAreBounded)
{
    LoopbackHttpServer server("", Manner::NEVER_ANSWER);
    // A null callback is allowed: such a request takes up a place like the others and ends without
    // telling anyone.
    for (size_t i = 0; i < vko::Http::MAX_REQUESTS; ++i)
        http.get({"127.0.0.1", server.port(), "/"}, {}, nullptr);
    const auto one_more = [&] { http.get({"127.0.0.1", server.port(), "/"}, {}, nullptr); };
    // The 65th request is refused by an exception from get() itself, not through a callback.
    EXPECT_EQ(vko::testing::message_of<vko::ArgumentError>(one_more), "Http: 64 requests are under way already");
    // Elapsed time is never less than zero seconds, so a single update ends all 64 of them and
    // frees their places.
    http.set_timeout(0.0f);
    http.update();
    EXPECT_EQ(http.pending(), 0u);
}

// The script methods: build and parse as a pair, get and request with their
// callbacks, and script errors for what cannot be sent.
class HttpScripts : public vko::testing::ScriptTest {
protected:
    void SetUp() override
    {
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        // The fixture's own client becomes the global Http, so the tests can update the same
        // object their scripts call.
        host->start_program([this](vko::LuaInterpreter &main) {
            http.push(main.state());
            main.set_global("Http");
        });
    }
    std::string run(const std::string &code) { return vko::testing::run(host->main(), code.c_str()); }
    // Gives the message of the script error that the code raises.
    std::string error_of(const std::string &code)
    {
        return vko::testing::script_error_message(vko::testing::error_of(host->main().state(), code));
    }

    // Declared before host and so destroyed after it: the scripts' object outlives the program
    // that refers to it.
    vko::Http http;
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(HttpScripts, BuildAndParseRoundTripATable)
{
    // Compares in both directions, because one pass over a would miss a field that only b has.
    run("function same(a, b)\n"
        "  for k, v in pairs(a) do if b[k] ~= v then return false end end\n"
        "  for k, v in pairs(b) do if a[k] ~= v then return false end end\n"
        "  return true\n"
        "end");
    // The expected texts are in name order, whatever order Lua walks the table in. The order is
    // that of the plain names, before encoding: '%' is byte 0x25 and sorts before the 't' of "the
    // key", so %25 comes first.
    struct Case {
        const char *table;
        const char *text;
    } cases[] = {
        {"{}", ""},
        {"{name = 'bob'}", "name=bob"},
        {"{b = '2', a = '1', c = '3'}", "a=1&b=2&c=3"},
        {"{['the key'] = 'a&b=c', ['%'] = '+'}", "%25=%2B&the%20key=a%26b%3Dc"},
        {"{line = 'one\\r\\ntwo', zero = 'a\\0b'}", "line=one%0D%0Atwo&zero=a%00b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(run(std::string("return Http:build(") + c.table + ")"), c.text);
        EXPECT_EQ(run(std::string("return same(Http:parse(Http:build(") + c.table + ")), " + c.table + ")"), "true");
    }
    // Kept out of the table above because parse() gives back the text '5', which Lua does not hold
    // equal to the number 5.
    EXPECT_EQ(run("return Http:build{n = 5}"), "n=5");
    // A plus in the text is read as a blank, and a field without an equals sign has an empty
    // value: "1", a bar, nothing, a bar.
    EXPECT_EQ(run("return Http:parse('a+b=1&c')['a b'] .. '|' .. Http:parse('a+b=1&c').c .. '|'"), "1||");
    EXPECT_EQ(run("return Http:timeout()"), "600");
    // 2.5 is exact as a float, so it comes back to the script without rounding.
    EXPECT_EQ(run("Http:set_timeout(2.5) return Http:timeout()"), "2.5");
}

TEST_F(HttpScripts, WhatCannotBeSentIsAScriptError)
{
    // Byte positions in the messages count from 1: in '/a b' the blank is byte 3. The query 'a b'
    // is joined to the default path first, which makes '/?a b' and puts the blank at byte 4. The
    // doubled backslashes leave the escapes for Lua to read, so the strings hold real control
    // bytes.
    struct Case {
        const char *code;
        const char *error;
    } cases[] = {
        {"Http:get('ftp://127.0.0.1/')", "Http: the address does not start with http://"},
        {"Http:get('http://127.0.0.1/a\\r\\nX: 1')",
         "Http: the path holds a blank or control byte at byte 3; encode it"},
        {"Http:get('http://127.0.0.1/', 5)", "Http: the callback is no function"},
        {"Http:get()", "Http: the address is no string"},
        {"Http:request{host = '127.0.0.1', headers = {['X-Key'] = 'a\\r\\nX-Evil: 1'}}",
         "Http: the value of the header X-Key holds a control byte"},
        {"Http:request{host = '127.0.0.1', headers = {['X\\nY'] = '1'}}", "Http: \"X\nY\" is no header name"},
        {"Http:request{host = '127.0.0.1', path = '/a b'}",
         "Http: the path holds a blank or control byte at byte 3; encode it"},
        {"Http:request{host = '127.0.0.1', query = 'a b'}",
         "Http: the path holds a blank or control byte at byte 4; encode it"},
        {"Http:request{host = '127.0.0.1\\r\\nX: 1'}", "Http: the host is no name or address"},
        {"Http:request{host = '127.0.0.1', port = 0}", "Http:request: the port is no number from 1 to 65535"},
        {"Http:request{host = '127.0.0.1', port = 80.5}", "Http:request: the port is no number from 1 to 65535"},
        {"Http:request{port = 80}", "Http:request: the options name no host"},
        {"Http:request('http://127.0.0.1/')", "Http:request: the options are no table"},
        {"Http:build{a = {}}", "Http: the value of a field is no string"},
        {"Http:build('a=1')", "Http: the fields must be a table"},
        {"Http:parse('a=%zz')", "Http:parse: a broken escape at byte 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(error_of(c.code), c.error);
    }
    // Each of these is raised before the request joins the list, so no half-started one remains.
    EXPECT_EQ(http.pending(), 0u) << "nothing was started";
}

TEST_F(HttpScripts, CallbacksTellTheAnswerOrTheError)
{
    LoopbackHttpServer page(PAGE);
    LoopbackHttpServer silent("", Manner::NEVER_ANSWER);
    // keep(name) makes a callback that stores its arguments as one text. After a failure it is
    // called with nil and the error, so the error lands in status and headers is nil, which is why
    // headers is tested first.
    run("answers = {}\n"
        "function keep(name)\n"
        "  return function(body, status, headers)\n"
        "    answers[name] = tostring(body) .. ' ' .. tostring(status)\n"
        "    if headers then answers[name] = answers[name] .. ' ' .. headers['content-type'] end\n"
        "  end\n"
        "end");
    const std::string port = std::to_string(page.port());
    run("Http:get('http://127.0.0.1:" + port + "/page', keep('get'))");
    // Uses localhost so that a request from a script also takes the way through the look-up, and a
    // table query with a number and a blank in it.
    run("Http:request({host = 'localhost', port = " + port + ", path = '/p', query = {b = '2 3', a = 1}}, "
        "keep('request'))");
    run("Http:get('http://127.0.0.1:" + port + "/without-callback')");
    EXPECT_EQ(run("return next(answers) == nil"), "true") << "nothing told inside the calls";
    // Waiting for pending() to reach 0 is enough: the update that empties the list also runs the
    // callbacks before it returns.
    ASSERT_TRUE(update_until(http, [&] { return http.pending() == 0; }));
    EXPECT_EQ(run("return answers.get"), "hello 200 text/plain");
    EXPECT_EQ(run("return answers.request"), "hello 200 text/plain");
    const std::vector<std::string> requests = page.requests();
    // The request without a callback has to reach the server as well.
    EXPECT_EQ(requests.size(), 3u);
    // Searched for and not taken by position, since the look-up of localhost can let the other
    // requests arrive first.
    EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                           [](const std::string &r) { return r.rfind("GET /p?a=1&b=2%203 HTTP/1.0\r\n", 0) == 0; }),
              requests.end());
    // The same name in two spellings, with another header in between, so joining cannot rely on
    // the two being neighbours or written alike.
    LoopbackHttpServer repeated("HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Type: a\r\nx-a: 2\r\n\r\n");
    run("Http:get('http://127.0.0.1:" + std::to_string(repeated.port()) +
        "/', function(body, status, headers) answers.repeated = headers['x-a'] .. '|' .. headers['content-type'] end)");
    ASSERT_TRUE(update_until(http, [&] { return http.pending() == 0; }));
    EXPECT_EQ(run("return answers.repeated"), "1, 2|a") << "one field per name, repeated ones joined";
    // With a time-out of 0 the first update ends the request, as this server sends nothing that
    // could complete it before.
    run("Http:set_timeout(0) Http:get('http://127.0.0.1:" + std::to_string(silent.port()) + "/', keep('late'))");
    ASSERT_TRUE(update_until(http, [&] { return http.pending() == 0; }));
    // The body is nil and the error text stands where the status would be.
    EXPECT_EQ(run("return answers.late"), "nil timeout");
}

} // namespace
