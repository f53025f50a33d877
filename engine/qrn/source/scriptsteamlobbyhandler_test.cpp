/*
 * Drives the script-facing Steam lobby handler through Lua calls against a fake Steam platform and
 * checks what comes back. Each test builds a world from text, creates a handler as the Lua global
 * h, runs script snippets on it and compares their text results, the platform calls recorded by
 * the fake and the logged lines. Platform events are scheduled in the world text by pump number
 * and delivered when a test calls pump(); Lua recorder functions turn the callbacks into strings.
 * The world must exist before a handler is made or the fake's record is read.
 */
#include "qrn/scriptsteamlobbyhandler.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vko::testing::FakeSteamScript;
using vko::testing::lobby_id;
using vko::testing::user_id;

// Ids are kept as text because they are spliced into the world description, into quoted Lua
// arguments and into expected results; handler() converts a lobby id back to a number.
const std::string ME = user_id(1);
const std::string ANN = user_id(2);
const std::string SEVEN = user_id(7);
const std::string CY = user_id(9);
const std::string MINE = lobby_id(1);
const std::string ANNS = lobby_id(2);
const std::string SERVER = "90071992547409921";   // a game server (type 3)

// My lobby (1) and ann's (2), in which seven and I are members too; ann's
// names a game server.
std::string lobbies(const std::string &events = "")
{
    // The differences between the two lobbies carry the tests: the local user owns only the first,
    // only the second has lobby_type data and a server, and the member without a name in the first
    // is expected to be absent from lobby_members(). Extra events are appended after the lobbies.
    return "<user id='" + ME + "' name='me'/>"
           "<lobby id='" + MINE + "' owner='" + ME + "' member_limit='4'>"
           "<member id='" + ME + "' name='me'/><member id='" + ANN + "' name='ann'><data key='team' value='red'/>"
           "</member><member id='" + CY + "'/>"
           "<data key='mode' value='ctf'/><data key='map' value='dock'/></lobby>"
           "<lobby id='" + ANNS + "' owner='" + ANN + "' member_limit='8'>"
           "<member id='" + ANN + "' name='ann'/><member id='" + ME + "' name='me'/>"
           "<member id='" + SEVEN + "' name='seven'/>"
           "<data key='lobby_type' value='friend'/><server ip='10.0.0.1' port='27015' id='" + SERVER + "'/></lobby>" +
           events;
}

// Every callback value lands in seen as "tag value", a table as its sorted
// pairs.
constexpr const char *RECORDER = R"(
seen = {}
function tell(tag)
    return function(v)
        if type(v) == 'table' then
            local t = {}
            for k, x in pairs(v) do t[#t + 1] = k .. '=' .. x end
            table.sort(t)
            v = '{' .. table.concat(t, ',') .. '}'
        end
        seen[#seen + 1] = tag .. ' ' .. v
    end
end
function flush() local s = table.concat(seen, '|') seen = {} return s end
function pairs_of(t) return tell('t')(t) or flush() end
)";

// Fixture shared by the tests below. A test assigns fake from use_world first, then calls
// handler(), since calls_since() dereferences fake.
class LobbyHandler : public FakeSteamScript {
protected:
    // Defines the recorder globals before a test body runs. The closures made by tell() look up
    // seen by name on every call, so flush() can swap in a new table without cutting them off. The
    // recorder concatenates its value, so it copes with strings, numbers and tables of these, but
    // nil or a boolean would raise a Lua error. In pairs_of, tell's function returns nothing,
    // which makes the "or" go on to flush().
    LobbyHandler() { run(RECORDER); }

    // The handler of the lobby as the global h, owned by the script.
    void handler(const std::string &lobby)
    {
        // Ownership moves to the script here, so the handler lives until Lua collects it. That is
        // what lets a test release it by clearing h.
        qrn::ScriptSteamLobbyHandler::push_owned(interpreter.state(),
                                                 std::make_unique<qrn::ScriptSteamLobbyHandler>(std::stoull(lobby)));
        // A second call to handler() rebinds h; the earlier handler then merely becomes garbage
        // and goes whenever Lua collects it.
        interpreter.set_global("h");
    }
    std::vector<std::string> calls_since(size_t n) const
    {
        // The start is clamped to the size, so an n beyond the end gives an empty list instead of
        // an invalid range. The result is a copy and stays valid when later calls are recorded.
        const auto &calls = fake->record().lobby_calls;
        return {calls.begin() + long(std::min(n, calls.size())), calls.end()};
    }

    // Null until the test assigns it from use_world.
    vko::platform::steam::FakePlatform *fake = nullptr;
};

// One handler serves all rows, so their order matters: the full get_lobby_data() read expects b, x
// and y from earlier rows but not a, which was deleted just before it. Rows that return F also
// expect no platform call: three arguments to set_lobby_data are refused before the complete first
// pair is written. Tables are written in key order, so y and x given in that order arrive as x,
// then y. In reads, a table argument supplies its keys and its values are ignored, a missing key
// yields an empty string, and a non-string among several names is skipped.
TEST_F(LobbyHandler, MethodsTakeTheirArgumentShapes)
{
    fake = &use_world("", lobbies());
    handler(MINE);
    struct Case {
        std::string call;
        std::string result;
        std::vector<std::string> calls;
    } cases[] = {
        {"h:id()", MINE, {}},
        {"show(h:owned())", "T", {}},
        {"show(h:setup_callbacks(tell('s'), tell('d')))", "F", {}},
        {"show(h:set_lobby_data('k'))", "T", {"DeleteLobbyData(" + MINE + ", k)"}},
        {"show(h:set_lobby_data('a', 'b', 'c'))", "F", {}},
        {"show(h:set_lobby_data(5))", "F", {}},
        {"show(h:set_lobby_data())", "T", {}},
        {"show(h:set_lobby_data({y = 2, x = 'one'}))", "T",
         {"SetLobbyData(" + MINE + ", x, one)", "SetLobbyData(" + MINE + ", y, 2)"}},
        {"show(h:set_lobby_data('a', 1, 'b', 'two'))", "T",
         {"SetLobbyData(" + MINE + ", a, 1)", "SetLobbyData(" + MINE + ", b, two)"}},
        {"show(h:delete_lobby_data(5))", "F", {}},
        {"show(h:delete_lobby_data('a'))", "T", {"DeleteLobbyData(" + MINE + ", a)"}},
        {"pairs_of(h:get_lobby_data())", "t {b=two,map=dock,mode=ctf,x=one,y=2}", {}},
        {"h:get_lobby_data('mode')", "ctf", {}},
        {"h:get_lobby_data('none')", "", {}},
        {"pairs_of(h:get_lobby_data('mode', 5, 'none'))", "t {mode=ctf,none=}", {}},
        {"pairs_of(h:get_lobby_data({map = true, x = 1}))", "t {map=dock,x=one}", {}},
        {"show(h:get_lobby_data(5))", "nil", {}},
        {"pairs_of(h:get_member_data('" + ANN + "', 'team', 'none'))", "t {none=,team=red}", {}},
        {"pairs_of(h:get_member_data('" + ANN + "', {team = 1}))", "t {team=red}", {}},
        {"pairs_of(h:get_member_data('x', 'team'))", "t {}", {}},
        {"pairs_of(h:get_member_data('" + ANN + "'))", "t {}", {}},
        {"pairs_of(h:get_member_data(5, 'team'))", "t {}", {}},
        {"show(h:set_member_data('team', 'blue'))", "T", {"SetLobbyMemberData(" + MINE + ", team, blue)"}},
        {"show(h:set_member_data({a = 'b'}))", "T", {"SetLobbyMemberData(" + MINE + ", a, b)"}},
        {"show(h:set_member_data('team'))", "F", {}},
        {"pairs_of(h:get_member_data('" + ME + "', 'team'))", "t {team=blue}", {}},
        {"pairs_of(h:lobby_members())", "t {" + ME + "=me," + ANN + "=ann}", {}},
        {"h:member_limit()", "4", {}},
        {"show(h:set_member_limit(6))", "T", {"SetLobbyMemberLimit(" + MINE + ", 6)"}},
        {"show(h:set_joinable(false))", "T", {"SetLobbyJoinable(" + MINE + ", 0)"}},
        {"show(h:send_message('a'))", "F", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // Taken anew for every row, so that a row is compared only with the calls it caused
        // itself.
        const size_t before = fake->record().lobby_calls.size();
        EXPECT_EQ(run("return " + c.call), c.result);
        EXPECT_EQ(calls_since(before), c.calls);
    }
    // The three member errors belong to three different rows: the id 'x', the id given without any
    // key, and the number 5 in place of an id.
    EXPECT_EQ(lines("ERR|[STEAM] Invalid member id provided "), 1u);
    EXPECT_EQ(lines("ERR|[STEAM] Wrong number of arguments provided should be atleast 2"), 1u);
    EXPECT_EQ(lines("ERR|[STEAM] Wrong type of first argument provided, should be string (member id)"), 1u);
    // Two rows pass 5 to get_lobby_data, but only one line is expected in total.
    EXPECT_EQ(lines("INF|[STEAM] SteamLobbyHandler::get_lobby_data( ... ) Invalid input, expected string."), 1u);
    // The lone argument to send_message must be refused without anything reaching the chat.
    EXPECT_EQ(fake->record().chat_sent.size(), 0u);
}

// Pairs in key order, each with its terminating zero.
TEST_F(LobbyHandler, MessagesGoAsKeyColonValue)
{
    fake = &use_world("", lobbies());
    handler(MINE);
    EXPECT_EQ(run("return show(h:send_message{b = 2, a = 1})"), "T");
    EXPECT_EQ(run("return show(h:send_message('c', 'x'))"), "T");
    // The explicit length keeps the zero byte: built from the literal alone, the string would stop
    // at it and hold 3 bytes instead of 4. A table with two pairs goes out as two messages, so two
    // calls give three entries.
    const std::vector<std::string> sent = {std::string("a:1\0", 4), std::string("b:2\0", 4), std::string("c:x\0", 4)};
    EXPECT_EQ(fake->record().chat_sent, sent);
}

// The lobby's events in ann's lobby: chat, members coming and going, the
// owner handing the lobby over, a kick of the local user and member data.
TEST_F(LobbyHandler, EventsReachTheirCallbacks)
{
    // Completes one event element for ann's lobby; the body supplies the callback number and its
    // own attributes.
    auto event = [&](int pump, const std::string &body) {
        return "<event pump='" + std::to_string(pump) + "' lobby='" + ANNS + "' " + body + "/>";
    };
    // Pump numbers run from 1 to 12 and match the order of the expected steps below. Pump 11 holds
    // two events, the second for the other lobby, which this handler must ignore.
    fake = &use_world("", lobbies(event(1, "callback='507' user='" + SEVEN + "' text='score:10'") +
                                  event(2, "callback='507' user='" + SEVEN + "' text='" + std::string(300, 'x') + "'") +
                                  event(3, "callback='506' user='" + CY + "' change='1' name='cy'") +
                                  event(4, "callback='506' user='" + CY + "' change='2'") +
                                  event(5, "callback='506' user='" + ANN + "' change='2'") +
                                  event(6, "callback='506' user='" + CY + "' change='4'") +
                                  event(7, "callback='506' user='" + SEVEN + "' change='8' by='" + ME + "'") +
                                  event(8, "callback='506' user='" + CY + "' change='16'") +
                                  event(9, "callback='506' user='" + CY + "' change='0'") +
                                  event(10, "callback='512' admin='" + ME + "'") +
                                  event(11, "callback='505' member='" + SEVEN + "'") +
                                  "<event pump='11' callback='505' lobby='" + MINE + "'/>" +
                                  event(12, "callback='505' key='mode' value='ctf'")));
    handler(ANNS);
    EXPECT_EQ(run("return show(h:setup_callbacks(tell('s'), tell('d'), tell('m')))"), "T");
    // The data callback fires within setup_callbacks itself, before any pump. This flush also
    // empties the recorder for the first step.
    EXPECT_EQ(run("return flush()"), "d {lobby_type=friend}") << "all data at the start";
    // Entry n is what pump n must deliver. The 300 characters of the second message arrive cut to
    // 255. A data change hands over the whole table, not just the new mode key, while a member
    // data change hands over the member's id.
    const std::string steps[] = {
        "m " + SEVEN + ":score:10",
        "m " + SEVEN + ":" + std::string(255, 'x'),
        "s " + CY + ":entered",
        "s " + CY + ":left",
        "s " + ANN + ":left_become_owner",
        "s " + CY + ":left",   // once the lobby is ours, leaves are plain again
        "s " + SEVEN + ":kicked",
        "s " + CY + ":banned",
        "s " + CY + ":invalid",
        "s " + ME + ":lost_steam_connection",
        "d " + SEVEN,
        "d {lobby_type=friend,mode=ctf}",
    };
    for (const std::string &expected : steps) {
        SCOPED_TRACE(expected);
        // Exactly one pump per step; an extra or missing one would shift every later comparison.
        pump();
        EXPECT_EQ(run("return flush()"), expected);
    }
}

// The steps build on each other: the type is set, its stored data removed, and the next read has
// to notice and repair the mismatch. The server part then goes from none, through a refused id, to
// a published one.
TEST_F(LobbyHandler, TypeAndServerDetails)
{
    fake = &use_world("", lobbies());
    handler(MINE);
    const size_t before = fake->record().lobby_calls.size();
    EXPECT_EQ(run("return h:lobby_type()"), "public") << "no lobby_type data: public, as stored";
    EXPECT_EQ(lines("INF|[ STEAM ] Lobby type out of sync"), 0u);
    // The type name is accepted in upper case and stored in lower case. Since the count starts
    // before the first lobby_type() call, the two expected calls also show that reading a type
    // that is in sync writes nothing.
    run("h:set_lobby_type('FRIEND')");
    EXPECT_EQ(calls_since(before), (std::vector<std::string>{"SetLobbyType(" + MINE + ", 1)",
                                                             "SetLobbyData(" + MINE + ", lobby_type, friend)"}));
    // Only the data is removed, so the friend type set before no longer agrees with the public
    // that missing data stands for.
    run("h:delete_lobby_data('lobby_type')");
    EXPECT_EQ(run("return h:lobby_type()"), "public");
    EXPECT_EQ(lines("INF|[ STEAM ] Lobby type out of sync was : "), 1u);
    EXPECT_EQ(run("return h:get_lobby_data('lobby_type')"), "public") << "and written back";
    run("h:set_lobby_type()");
    // One of the two lines comes from the repair during lobby_type(), the other from this call,
    // where a missing argument means public.
    EXPECT_EQ(lines("INF|[ STEAM ENGINE ] Setting lobby type(will trigger change), new type : public"), 2u);

    // Without a server a single value is returned, so a script must test the first result before
    // using server or owner.
    EXPECT_EQ(run("return select('#', h:get_server_details())"), "1");
    EXPECT_EQ(run("return show(h:get_server_details())"), "F");
    EXPECT_EQ(run("return show(h:publish_server_details('x'))"), "F");
    EXPECT_EQ(lines("ERR|qrn::ScriptSteamLobbyHandler::publish_server_details, Invalid SteamId!"), 1u);
    EXPECT_EQ(run("return show(h:publish_server_details('" + SERVER + "'))"), "T");
    EXPECT_EQ(lines("INF|[publish_server_details] id : " + SERVER + ", is GS( 1 ), is IND( 0 ), is VALID( 1 )"), 1u);
    // The ids come back as objects with their own tostring method; joining them with the flag
    // checks all three results in one string.
    EXPECT_EQ(run("local ok, server, owner = h:get_server_details() "
                  "return tostring(ok) .. ' ' .. server:tostring() .. ' ' .. owner:tostring()"),
              "true " + SERVER + " " + ME);
    EXPECT_EQ(lines("INF|[get_server_details] id : " + SERVER + ", is GS( 1 ), is IND( 0 ), is VALID( 1 )"), 1u);

    // Publishing the same valid id now fails because ann owns this lobby, while reading the server
    // and owner still works for a plain member.
    handler(ANNS);   // not ours
    EXPECT_EQ(run("return h:lobby_type()"), "friend");
    EXPECT_EQ(run("return show(h:publish_server_details('" + SERVER + "'))"), "F");
    EXPECT_EQ(run("local ok, server, owner = h:get_server_details() return owner:tostring()"), ANN);
}

// After leaving, events find no callbacks: said once per kind. Releasing a
// handler still joined leaves the lobby.
TEST_F(LobbyHandler, LeavingAndReleasing)
{
    // Gives one chat message and one member change for the same pump, so two pumps bring two
    // events of either kind.
    auto chat = [&](int pump) {
        return "<event pump='" + std::to_string(pump) + "' callback='507' lobby='" + ANNS + "' user='" + SEVEN +
               "' text='hi'/><event pump='" + std::to_string(pump) + "' callback='506' lobby='" + ANNS + "' user='" +
               CY + "' change='1'/>";
    };
    fake = &use_world("", lobbies(chat(1) + chat(2)));
    handler(ANNS);
    // Flushing here discards the initial data callback, so the empty result expected later speaks
    // only of events after leaving.
    run("h:setup_callbacks(tell('s'), tell('d'), tell('m')) flush()");
    run("h:leave_lobby()");
    EXPECT_EQ(lines("INF|me is leaving LOBBY"), 1u);
    EXPECT_EQ(fake->record().lobby_calls.back(), "LeaveLobby(" + ANNS + ")");
    pump();
    pump();
    EXPECT_EQ(run("return flush()"), "");
    EXPECT_EQ(lines("INF|qrn::ScriptSteamLobbyHandler::on_message : Can not deref/call lua callback. Data( ) lost!"), 1u);
    EXPECT_EQ(
        lines("INF|qrn::ScriptSteamLobbyHandler::on_user_status_change : Can not deref/call lua callback. Data( ) lost!"),
        1u);

    // Counted after the explicit leave, so a second LeaveLobby on release would show up as one
    // call more.
    const size_t leaves = fake->record().lobby_calls.size();
    // Clearing h drops the script's reference, and the full collection makes the release happen
    // inside this call rather than at some later time.
    run("h = nil collectgarbage()");
    EXPECT_EQ(lines("INF|[ScriptLobbyHandler RELEASED]"), 1u);
    EXPECT_EQ(lines("INF|~ScriptLobbyHandler()"), 1u);
    EXPECT_EQ(fake->record().lobby_calls.size(), leaves) << "already left";

    // The contrasting case: this handler never called leave_lobby, so its release has to make the
    // call.
    handler(MINE);
    run("h = nil collectgarbage()");
    EXPECT_EQ(fake->record().lobby_calls.back(), "LeaveLobby(" + MINE + ")");
}

// Texts of the platform reach the log with their control bytes escaped.
TEST_F(LobbyHandler, PlatformTextsAreLoggedEscaped)
{
    fake = &use_world("", lobbies());
    // A raw line break followed by INF would look like a log entry of its own, which is why the
    // name is built this way.
    fake->world().user.name = "me\nINF\tforged";
    handler(MINE);
    // C++ turns the doubled backslash into one, and Lua then reads \1 as the byte with value 1.
    // Overwriting the data after setting the type forces the mismatch whose log line quotes the
    // stored text.
    run("h:set_lobby_type('friend') h:set_lobby_data('lobby_type', 'x\\1y')");
    EXPECT_EQ(run("return h:lobby_type()"), "public");
    EXPECT_EQ(lines("INF|[ STEAM ] Lobby type out of sync was : x\\x01y"), 1u);
    run("h:leave_lobby()");
    EXPECT_EQ(lines("INF|me\\x0AINF\\x09forged is leaving LOBBY"), 1u);
}

// A callback that cannot be called is logged at every event while joined.
TEST_F(LobbyHandler, CallbacksThatAreNoFunctionsAreLogged)
{
    // Two status events on separate pumps, so that logging once can be told from logging every
    // time.
    fake = &use_world("", lobbies("<event pump='1' callback='506' lobby='" + ANNS + "' user='" + CY +
                                  "' change='1'/><event pump='2' callback='506' lobby='" + ANNS + "' user='" + CY +
                                  "' change='2'/>"));
    handler(ANNS);
    // Setup succeeds with values that are not functions; three arguments are enough, and the
    // failure only shows when a callback is due.
    EXPECT_EQ(run("return show(h:setup_callbacks(1, nil, 'x'))"), "T");
    // Already logged before any pump, because setup delivers the initial data to the second
    // argument, here nil.
    EXPECT_EQ(lines("INF|qrn::ScriptSteamLobbyHandler::on_data_update : Can not deref/call lua callback."), 1u);
    pump();
    pump();
    EXPECT_EQ(
        lines("INF|qrn::ScriptSteamLobbyHandler::on_user_status_change : Can not deref/call lua callback. Data( ) lost!"),
        2u);
}

} // namespace
