/*
 * Checks the script calls that create and join Steam lobbies against a fake platform. A test loads
 * a world, runs a script call, compares the recorded platform call, then pumps so that the answer
 * reaches the script function, which notes a result name and a lobby type. Requests outlive the
 * script line that starts them, so tests drop old lobby handles and pump before they go on, or one
 * case would spill into the next. The last two tests need no world and check the name tables and
 * the lobby id test directly.
 */
#include "qrn/steamlobbycreation.h"

#include "platform/steam/steamid.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vko::platform::steam::created_lobby_id;
using vko::testing::FakeSteamScript;
using vko::testing::lobby_id;
using vko::testing::user_id;

// Ann's friends-only lobby (2) with room, and a full one (3).
std::string lobbies()
{
    // Ann is the only member of both lobbies: lobby 2 holds 1 of 4, so a join succeeds, while
    // lobby 3 holds 1 of 1, so a join answers isfull. Lobby 2 also carries the type friend, which
    // the join cases expect back.
    return "<user id='" + user_id(1) + "' name='me'/>"
           "<lobby id='" + lobby_id(2) + "' owner='" + user_id(2) + "' type='friend' member_limit='4'>"
           "<member id='" + user_id(2) + "' name='ann'/><data key='lobby_type' value='friend'/></lobby>"
           "<lobby id='" + lobby_id(3) + "' owner='" + user_id(2) + "' member_limit='1'>"
           "<member id='" + user_id(2) + "' name='ann'/></lobby>";
}

class LobbyCreation : public FakeSteamScript {
protected:
    LobbyCreation()
    {
        // The function f leaves its outcome in the global got as a name and a lobby type, such as
        // 'success public', or 'timeout nil' when it gets no lobby handle. Seeding got with
        // 'nothing' shows when f was not called at all.
        run("got = 'nothing' f = function(name, h) got = name .. ' ' .. (h and h:lobby_type() or 'nil') end");
    }
    // The handlers live on in the wrapper: no request may stay under way.
    ~LobbyCreation() override { pump(); }
    std::vector<std::string> calls() const { return fake->record().lobby_calls; }
    // An empty string stands for no call, so a case that expects no request compares like the
    // others.
    std::string first_call() const { return calls().empty() ? "" : calls().front(); }

    // Refers to the platform of the world loaded last, so it is assigned anew with each use_world;
    // calls() dereferences it and needs that first.
    vko::platform::steam::FakePlatform *fake = nullptr;
};

TEST_F(LobbyCreation, RequestsAndTheirResults)
{
    const std::string created = std::to_string(created_lobby_id(1));
    // In CreateLobby the first number is the lobby type, 1 for friend and 2 for public, and the
    // second the member limit, 10 by default. An unknown type name falls back to public, and the
    // text 'x' as limit to 10. With a fourth argument the type name has no effect: 'invisible'
    // maps to 3 in the name test below, yet 2 is requested here. A limit of 1e30 is held at the
    // largest int, and 0/0, which is not a number, becomes 0.
    struct Case {
        const char *records;   // besides the lobbies
        std::string call;
        const char *started;
        std::string request;   // the first lobby call; empty when none
        const char *result;    // what the function got after the pump
    } cases[] = {
        {"", "Steam:create_lobby(f)", "T", "CreateLobby(2, 10)", "success public"},
        {"", "Steam:create_lobby(f, 4, 'FRIEND')", "T", "CreateLobby(1, 4)", "success friend"},
        {"", "Steam:create_lobby(f, 4, 'x')", "T", "CreateLobby(2, 4)", "success public"},
        {"", "Steam:create_lobby(f, 3, 'invisible', 5)", "T", "CreateLobby(2, 3)", "success public"},
        {"", "Steam:create_lobby(f, 'x', 'friend')", "T", "CreateLobby(1, 10)", "success friend"},
        {"", "Steam:create_lobby('f')", "F", "", "nothing"},
        {"", "Steam:create_lobby(f, 1e30)", "T", "CreateLobby(2, 2147483647)", "success public"},   // saturated
        {"", "Steam:create_lobby(f, 0/0)", "T", "CreateLobby(2, 0)", "success public"},
        {"<call name='CreateLobby' result='16'/>", "Steam:create_lobby(f)", "T", "CreateLobby(2, 10)", "timeout nil"},
        {"<call name='CreateLobby' result='2'/>", "Steam:create_lobby(f)", "T", "CreateLobby(2, 10)", "servererror nil"},
        {"<call name='CreateLobby' io_failure='true'/>", "Steam:create_lobby(f)", "T", "CreateLobby(2, 10)",
         "iofailure nil"},
        {"", "Steam:join_lobby('" + user_id(2) + "', f)", "F", "", "nothing"},
        {"", "Steam:join_lobby('abc', f)", "F", "", "nothing"},
        {"", "Steam:join_lobby('" + lobby_id(2) + "')", "F", "", "nothing"},
        {"", "Steam:join_lobby('" + lobby_id(2) + "', f, 1)", "F", "", "nothing"},
        {"", "Steam:join_lobby('" + lobby_id(3) + "', f)", "T", "JoinLobby(" + lobby_id(3) + ")", "isfull nil"},
        {"", "Steam:join_lobby('" + lobby_id(9) + "', f)", "T", "JoinLobby(" + lobby_id(9) + ")", "nonexisting nil"},
        {"", "Steam:join_lobby('" + lobby_id(2) + "', f)", "T", "JoinLobby(" + lobby_id(2) + ")", "success friend"},
        {"<call name='JoinLobby' result='6'/>", "Steam:join_lobby('" + lobby_id(2) + "', f)", "T",
         "JoinLobby(" + lobby_id(2) + ")", "banned nil"},
        {"<call name='JoinLobby' io_failure='true'/>", "Steam:join_lobby('" + lobby_id(2) + "', f)", "T",
         "JoinLobby(" + lobby_id(2) + ")", "iofailure nil"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        run("got = 'nothing' collectgarbage()");   // the last case's handler leaves its lobby now
        // The world is replaced only after the collection above, so the old lobby's leave call is
        // not recorded as the first call of this case.
        fake = &use_world("", lobbies() + c.records);
        EXPECT_EQ(run("return show(" + c.call + ")"), c.started);
        // The request is compared before the pump and the function's outcome after it, since the
        // answer comes only with the pump.
        EXPECT_EQ(first_call(), c.request);
        pump();
        EXPECT_EQ(run("return got"), c.result);
    }
    EXPECT_EQ(created, lobby_id(1001)) << "the fake's first created lobby";
}

// One request at a time: a second one changes nothing of the first, whose
// result goes to its own function with its own type and lobby. Each starts
// from the defaults.
TEST_F(LobbyCreation, ASecondRequestWaitsForTheFirstsResult)
{
    fake = &use_world("", lobbies());
    // r appends the name, type and id of its lobby, so the order of the answers shows in one
    // string; other would leave 'other;' there if a refused request called it.
    run("results = '' "
        "r = function(name, h) results = results .. name .. ' ' .. h:lobby_type() .. ' ' .. h:id() .. ';' end "
        "other = function() results = results .. 'other;' end");
    // Counted first because the log may already hold such lines; the refused second create must
    // add none, so the total grows by one.
    const size_t active = lines("INF|LobbyCreationHandler::activate( ACTIVE )");
    EXPECT_EQ(run("return show(Steam:create_lobby(r, 4, 'friend'))"), "T");
    EXPECT_EQ(run("return show(Steam:create_lobby(other, 3, 'invisible'))"), "F");
    EXPECT_EQ(lines("INF|LobbyCreationHandler::activate( ACTIVE )"), active + 1);
    // Creating and joining are tracked apart: this join is accepted while the create still waits,
    // and only the second join is refused.
    EXPECT_EQ(run("return show(Steam:join_lobby('" + lobby_id(2) + "', r))"), "T");
    EXPECT_EQ(run("return show(Steam:join_lobby('" + lobby_id(3) + "', other))"), "F");
    pump();
    EXPECT_EQ(run("return results"), "success friend " + lobby_id(1001) + ";success friend " + lobby_id(2) + ";");
    // Type 3 is invisible, the type of the refused request. Had it replaced the pending one, it
    // would be set on the lobby that the first request creates.
    for (const std::string &call : calls())
        EXPECT_EQ(call.find("SetLobbyType(" + lobby_id(1001) + ", 3)"), std::string::npos) << call;
    run("results = nil collectgarbage()");
    EXPECT_EQ(run("return show(Steam:create_lobby(f))"), "T");
    // The limit 4 and type friend of the first request are gone and the defaults are back. The
    // last call is compared because the earlier ones are still in the record.
    EXPECT_EQ(calls().back(), "CreateLobby(2, 10)");
    // Still one, as the create just started has not been pumped yet.
    EXPECT_EQ(lines("INF|[STEAM] SteamLobbyCreationHandler::on_lobby_created_cb( success )"), 1u);
    EXPECT_EQ(lines("INF|[STEAM] SteamLobbyCreationHandler::on_lobby_entered_callback( success )"), 1u);
}

// A request the platform refuses (call handle 0) is no request under way:
// false, and the next one starts from the defaults.
TEST_F(LobbyCreation, ARefusedRequestLeavesTheHandlerIdle)
{
    // The create pair differs, so a kept limit of 4 or type 1 would show in the second request,
    // which must read CreateLobby(2, 10).
    struct Case {
        const char *refused;
        std::string call, again, request;
        const char *result;
    } cases[] = {
        {"CreateLobby", "Steam:create_lobby(f, 4, 'friend')", "Steam:create_lobby(f)", "CreateLobby(2, 10)",
         "success public"},
        {"JoinLobby", "Steam:join_lobby('" + lobby_id(2) + "', f)", "Steam:join_lobby('" + lobby_id(2) + "', f)",
         "JoinLobby(" + lobby_id(2) + ")", "success friend"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        fake = &use_world("", lobbies() + "<call name='" + c.refused + "' refused='true'/>");
        EXPECT_EQ(run("return show(" + c.call + ")"), "F");
        pump();
        EXPECT_EQ(run("return got"), "nothing");
        const auto &world = fake->world().lobbies;
        ASSERT_EQ(world.size(), 2u) << "no lobby was created";
        // Ann is the one member of each lobby, so 1 + 1 = 2 means that the user was not added.
        EXPECT_EQ(world[0].members.size() + world[1].members.size(), 2u) << "nobody joined";
        // The same lobbies without the refusal; the handler's own state is what carries over from
        // the failed attempt.
        fake = &use_world("", lobbies());
        EXPECT_EQ(run("return show(" + c.again + ")"), "T");
        EXPECT_EQ(first_call(), c.request);
        pump();
        EXPECT_EQ(run("return got"), c.result);
        run("got = 'nothing' collectgarbage()");
    }
}

TEST_F(LobbyCreation, NoArgumentIsAScriptError)
{
    fake = &use_world("", lobbies());
    const std::string error = vko::testing::error_of(interpreter.state(), "Steam:create_lobby()");
    EXPECT_NE(error.find("num_args != 0"), std::string::npos) << error;
    EXPECT_NE(error.find("create_lobby needs a function"), std::string::npos) << error;
    // The argument check comes before any platform call.
    EXPECT_TRUE(calls().empty());
}

// A lobby whose function went with its interpreter is left at once.
TEST_F(LobbyCreation, ALobbyNoScriptHandlesIsLeft)
{
    fake = &use_world("", lobbies());
    {
        // The inner scope destroys this interpreter while both requests still wait, so their
        // functions are gone when the answers arrive in the pump below.
        vko::LuaInterpreter other(vko::MAIN_THREAD, true, false, false, vko::LuaInterpreter::DEFAULT_HEAP_ALLOCATOR);
        qrn::publish_script_globals(other);
        EXPECT_EQ(vko::testing::run(other, "return Steam:create_lobby(function() end)"), "true");
        EXPECT_EQ(vko::testing::run(other, ("return Steam:join_lobby('" + lobby_id(2) + "', function() end)").c_str()),
                  "true");
    }
    pump();
    // Both requests come first, then both leaves in the order of the requests: the created lobby
    // is 1001, the joined one is 2.
    const std::vector<std::string> expected = {"CreateLobby(2, 10)", "JoinLobby(" + lobby_id(2) + ")",
                                               "LeaveLobby(" + lobby_id(1001) + ")", "LeaveLobby(" + lobby_id(2) + ")"};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(run("return show(Steam:create_lobby(f))"), "T") << "the handler is idle again";
}

TEST(LobbyNames, TypesAndResults)
{
    // The same number means different things in each column: 2 is the type public, a server error
    // for a create and a nonexisting lobby for a join. Numbers without a name give public or
    // error.
    struct Case {
        int number;
        const char *type, *created, *entered;
    } cases[] = {
        {0, "public", "error", "error"},       {1, "friend", "success", "success"},
        {2, "public", "servererror", "nonexisting"}, {3, "invisible", "noconnection", "notallowed"},
        {4, "public", "error", "isfull"},      {5, "public", "error", "servererror"},
        {6, "public", "error", "banned"},      {15, "public", "accessdenied", "error"},
        {16, "public", "timeout", "error"},    {25, "public", "limitexceeded", "error"},
        {-1, "public", "error", "error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_STREQ(qrn::lobby_type_name(c.number), c.type);
        EXPECT_STREQ(qrn::lobby_created_result_name(c.number, false), c.created);
        // The enter result is unsigned, so -1 becomes 4294967295 and must still give error.
        EXPECT_STREQ(qrn::lobby_enter_result_name(uint32_t(c.number), false), c.entered);
        // A failed transfer wins over the code, even over 1, which is success.
        EXPECT_STREQ(qrn::lobby_created_result_name(c.number, true), "iofailure");
        EXPECT_STREQ(qrn::lobby_enter_result_name(uint32_t(c.number), true), "iofailure");
    }
    // Names match without regard to case; unknown and empty ones give 2, public.
    for (const auto &[name, type] : std::vector<std::pair<std::string, int>>{
             {"friend", 1}, {"FRIEND", 1}, {"Invisible", 3}, {"public", 2}, {"private", 2}, {"", 2}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qrn::lobby_type_from_name(name), type);
    }
}

TEST(LobbyNames, LobbyIds)
{
    using namespace vko::network::steam;
    // An id counts as a lobby only with both the chat account type and the lobby flag; the second
    // and third rows have just one of the two.
    struct Case {
        uint64_t id;
        bool lobby;
    } cases[] = {
        {std::stoull(lobby_id(1)), true},
        {make_steam_id(1, 0, ACCOUNT_TYPE_CHAT, 1), false},                      // a chat room, not a lobby
        {make_steam_id(1, INSTANCE_LOBBY_FLAG, ACCOUNT_TYPE_INDIVIDUAL, 1), false},
        {std::stoull(user_id(1)), false},
        {0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(qrn::is_lobby_id(c.id), c.lobby);
    }
}

} // namespace
