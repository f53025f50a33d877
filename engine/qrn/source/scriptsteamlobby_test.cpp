/*
 * Runs the lobby view's script methods against a fake platform whose users and lobbies are
 * described in markup text. Scripts get their views from Steam:lobby, and pump() delivers the
 * events that are waiting. The tests cover the plain getters, the way a key read goes from pending
 * to an answer, updates of other lobbies, a view without a platform, and the refusal of
 * set_key_value. The fake pointer is null until a test assigns the result of use_world, so
 * requests() must not be called before that.
 */
#include "qrn/scriptsteamlobby.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::testing::FakeSteamScript;
using vko::testing::lobby_id;
using vko::testing::user_id;

// Our lobby (1) with a game server, ann's (2) without one.
std::string lobbies()
{
    // The local user is a member of lobby 1, so its data can be read at once. Lobby 2 has ann
    // alone, so its data must first be requested.
    return "<user id='" + user_id(1) + "' name='me'/>"
           "<lobby id='" + lobby_id(1) + "' owner='" + user_id(1) + "' member_limit='4'>"
           "<member id='" + user_id(1) + "' name='me'/><member id='" + user_id(2) + "' name='ann'/>"
           "<data key='mode' value='ctf'/><server ip='10.0.0.1' port='27015'/></lobby>"
           "<lobby id='" + lobby_id(2) + "' owner='" + user_id(2) + "' member_limit='8'>"
           "<member id='" + user_id(2) + "' name='ann'/><data key='map' value='dock'/></lobby>";
}

class LobbyView : public FakeSteamScript {
protected:
    // A running total for the current world. Tests take it before and after a call and compare the
    // difference.
    size_t requests() { return fake->record().lobby_data_requests.size(); }

    vko::platform::steam::FakePlatform *fake = nullptr;
};

TEST_F(LobbyView, AnswersFromThePlatform)
{
    fake = &use_world("", lobbies());
    run("mine = Steam:lobby('" + lobby_id(1) + "') anns = Steam:lobby('" + lobby_id(2) + "')");
    // The call is a Lua expression and the result its text. The helper show() gives "T", "F" or
    // "nil", which makes booleans and nil comparable as text.
    struct Case {
        const char *call;
        std::string result;
    } cases[] = {
        {"mine:id()", lobby_id(1)},
        {"show(mine:owned())", "T"},
        {"show(anns:owned())", "F"},
        {"anns:owners_id()", user_id(2)},
        {"anns:owners_name()", "ann"},
        {"mine:member_limit()", "4"},
        {"mine:num_members()", "2"},
        {"anns:num_members()", "1"},
        {"mine:tostring()", "Lobby( owned (1), owner ( me )"},
        {"tostring(anns)", "Lobby( owned (0), owner ( ann )"},
        {"select('#', anns:server_details())", "0"},
        {"show(select(2, anns:server_details()))", "nil"},
        {"(function() local found, address = mine:server_details() return tostring(found) .. ' ' .. address end)()",
         "true 10.0.0.1:27015"},
        {"show(Steam:lobby('abc'))", "nil"},
        {"show(Steam:lobby(5))", "nil"},
        {"Steam:lobby('12'):id()", "12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run(std::string("return ") + c.call), c.result);
    }
}

// Unfetched data is pending and asked for at every read, until the update
// of this lobby arrives; then a missing key is missing for good.
TEST_F(LobbyView, KeyValueWaitsForTheLobbysData)
{
    fake = &use_world("", lobbies());
    run("anns = Steam:lobby('" + lobby_id(2) + "') other = Steam:lobby('" + lobby_id(1) + "')");
    // The steps share their two views, so their order matters. The two reads of anns before the
    // pump make one request each; the pump after the fifth step brings the data, and from then on
    // 'map' is found and 'nothing' is missing.
    struct Step {
        const char *call;
        const char *result;
        size_t new_requests;
        bool pump_after;
    } steps[] = {
        {"anns:key_value(5)", "", 0, false},
        {"anns:key_value()", "", 0, false},
        {"anns:key_value('map')", "value_pending", 1, false},
        {"anns:key_value('nothing')", "value_pending", 1, false},
        {"other:key_value('mode')", "ctf", 0, true},   // we are a member: known at once
        {"anns:key_value('map')", "dock", 0, false},
        {"anns:key_value('nothing')", "value_missing", 0, false},
        {"anns:key_value(5)", "", 0, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.call);
        const size_t before = requests();
        EXPECT_EQ(run(std::string("return ") + s.call), s.result);
        EXPECT_EQ(requests(), before + s.new_requests);
        // Pumping comes after the checks, so an arriving update can change the next step's answer
        // but not this one's.
        if (s.pump_after)
            pump();
    }
}

// An update of another lobby is no answer.
TEST_F(LobbyView, OnlyThisLobbysUpdateCounts)
{
    fake = &use_world("", lobbies());
    // Lobby 3 is not part of the world, so 'map' can never be found and the answer shows the
    // arrival flag alone.
    run("v = Steam:lobby('" + lobby_id(3) + "')");
    EXPECT_EQ(run("return v:key_value('map')"), "value_pending");
    // An update of lobby 2 about itself, posted by hand. The view of lobby 3 must ignore it and
    // stay pending.
    const LobbyDataUpdate_t other{std::stoull(lobby_id(2)), std::stoull(lobby_id(2)), 1};
    vko::platform::steam::post_client_event(other.k_iCallback, &other, sizeof other);
    pump();
    EXPECT_EQ(run("return v:key_value('map')"), "value_pending");
    // The right lobby, with a user as the member instead of the lobby itself. The view compares
    // the lobby's id and does not look at the member.
    const LobbyDataUpdate_t mine{std::stoull(lobby_id(3)), std::stoull(user_id(2)), 1};
    vko::platform::steam::post_client_event(mine.k_iCallback, &mine, sizeof mine);
    pump();
    EXPECT_EQ(run("return v:key_value('map')"), "value_missing") << "any member's update counts";
}

TEST_F(LobbyView, WithoutThePlatformTheViewIsNeutral)
{
    // No world is set up here, so the platform interfaces are null, yet a view can still be made
    // from an id.
    run("v = Steam:lobby('" + lobby_id(1) + "')");
    // A key of the wrong type gives "" even here, because the type is tested before the platform.
    // A proper key is "value_missing" and not pending, since no answer could come.
    struct Case {
        const char *call;
        const char *result;
    } cases[] = {
        {"show(v:owned())", "F"},
        {"v:owners_id()", "0"},
        {"v:owners_name()", ""},
        {"v:member_limit()", "0"},
        {"v:num_members()", "0"},
        {"v:key_value('mode')", "value_missing"},
        {"v:key_value(5)", ""},
        {"select('#', v:server_details())", "0"},
        {"v:tostring()", "Lobby( owned (0), owner (  )"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run(std::string("return ") + c.call), c.result);
    }
}

// Refused whatever it is given, as a script error the script can catch.
TEST_F(LobbyView, SetKeyValueRaisesItsCheck)
{
    run("v = Steam:lobby('" + lobby_id(1) + "')");
    // Called with and without arguments, to show that the refusal does not depend on them.
    for (const char *call : {"v:set_key_value('a', 'b')", "v:set_key_value()"}) {
        SCOPED_TRACE(call);
        const std::string error = vko::testing::error_of(interpreter.state(), call);
        // Searches for the check's text instead of comparing the whole message, so other text
        // around it does not matter.
        EXPECT_NE(error.find("source/qrn_steam_lobby:92 false USED ?"), std::string::npos) << error;
    }
}

} // namespace
