/*
 * Drives LobbyBrowser scripts against a fake platform that records the queries and data requests
 * it is sent. One test compares a text form of the sent query with the settings a script made. The
 * others follow lists and updates through the pumps, checking which lobbies are valid, which
 * callbacks ran and what was logged. A list is answered at a pump, so a refresh has no visible
 * result before one. The fixture's destructor pumps once more so that a list still waiting cannot
 * reach the next world.
 */
#include "qrn/scriptsteamlobbybrowser.h"

#include "qrn/scriptsteamid.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::platform::steam::FakeLobbyQuery;
using vko::testing::FakeSteamScript;
using vko::testing::lobby_id;
using vko::testing::user_id;

// Checked at compile time, so changing either id stops the build.
static_assert(qrn::ScriptSteamLobbyBrowser::TYPE_ID == 1006437655u && qrn::ScriptSteamId::TYPE_ID == 1006437656u,
              "the browser answers an id of its own");

// Three public lobbies and a friends-only one (3), which no list shows.
std::string lobbies(const std::string &events = "")
{
    // A lobby here is owned by the user of the same number, who is also its one member. The data
    // and the events at the end are inserted as ready markup.
    auto lobby = [](int n, const char *type, const std::string &data) {
        return "<lobby id='" + lobby_id(n) + "' owner='" + user_id(n) + "' type='" + type +
               "' member_limit='4'><member id='" + user_id(n) + "' name='u'/>" + data + "</lobby>";
    };
    return "<user id='" + user_id(1) + "' name='me'/>" + lobby(1, "public", "<data key='mode' value='ctf'/>") +
           lobby(2, "public", "<data key='mode' value='dm'/>") +
           lobby(3, "friend", "<data key='mode' value='ctf'/><data key='map' value='dock'/>") +
           lobby(4, "public", "<data key='level' value='5'/>") + events;
}

// The query as "text key value comparison; number ...; slots n; ...".
std::string describe(const FakeLobbyQuery &query)
{
    // A value of -1 stands for a setting that was not sent and is left out, so a query without
    // settings gives an empty text. A number filter on level below 3 reads "number level 3 -1; ".
    std::string out;
    for (const auto &f : query.filters)
        out += std::string(f.number ? "number " : "text ") + f.key + " " + f.value + " " + std::to_string(f.comparison) + "; ";
    if (query.slots != -1)
        out += "slots " + std::to_string(query.slots) + "; ";
    if (query.count != -1)
        out += "count " + std::to_string(query.count) + "; ";
    if (query.distance != -1)
        out += "distance " + std::to_string(query.distance) + "; ";
    return out;
}

class LobbyBrowser : public FakeSteamScript {
protected:
    // No list may stay pending into the next world.
    ~LobbyBrowser() override { pump(); }

    // Null until a test assigns the result of use_world.
    vko::platform::steam::FakePlatform *fake = nullptr;
};

TEST_F(LobbyBrowser, RefreshSendsTheFilters)
{
    // The settings are Lua statements on the browser b, and sent is what describe makes of the
    // query. '>=' is the fifth comparison name, counted from -2, so it is expected as 2. The
    // expected order for keys 'b' and 'a' shows that filters are sent sorted by key, not in the
    // order they were set.
    struct Case {
        std::string settings;
        std::string sent;
    } cases[] = {
        {"", ""},
        {"b:set_lobby_filter('level', '3', '>=')", "text level 3 2; "},
        {"b:set_lobby_filter('level', '3', 7)", "text level 3 0; "},
        {"b:set_lobby_filter('level', '3', '!=', 1)", "text level 3 0; "},
        {"b:set_lobby_filter('level', '3', 'like')", "text level 3 0; "},
        {"b:set_lobby_filter('level', 3, -2)", "number level 3 -2; "},
        {"b:set_lobby_filter('level', 3, '<')", "number level 3 -1; "},
        {"b:set_lobby_filter('level', -1)", "number level -1 0; "},
        {"b:set_lobby_filter('level', 5) b:set_lobby_filter('level', -1)", ""},
        {"b:set_lobby_filter('level', 5) b:set_lobby_filter('level', 6, '>')", "number level 6 1; "},
        {"b:set_lobby_filter('m', 'ctf') b:set_lobby_filter('m', '')", ""},
        {"b:set_lobby_filter('m', 'ctf') b:set_lobby_filter('m', 4)", "number m 4 0; "},
        {"b:set_lobby_filter('m', 'ctf') b:set_lobby_filter('m')", ""},
        {"b:set_lobby_filter('m', {}) b:set_lobby_filter(5, 'x') b:set_lobby_filter('m', nil)", ""},
        {"b:set_lobby_filter('m', string.rep('x', 70))", "text m " + std::string(63, 'x') + " 0; "},
        {"b:set_lobby_filter('b', '2') b:set_lobby_filter('a', 1)", "number a 1 0; text b 2 0; "},
        {"b:set_lobby_filter('m', 'x') b:clear_lobby_filters()", ""},
        {"b:set_lobby_filter_slots(2)", "slots 2; "},
        {"b:set_lobby_filter_slots('2')", ""},
        {"b:set_lobby_filter_slots(-1e30)", "slots -2147483648; "},   // numbers saturate
        {"b:set_lobby_filter('level', 1e30) b:set_lobby_filter('m', 0/0)",
         "number level 2147483647 0; number m 0 0; "},
        {"b:set_lobby_filter_slots(2) b:clear_lobby_filter_slots()", ""},
        {"b:set_max_lobby_return_count(3)", "count 3; "},
        {"b:set_distance_filter(3)", "distance 3; "},
        {"b:set_distance_filter(5) b:set_lobby_filter('m', 'x')", "text m x 0; "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        // A new world for each row starts with an empty record, which is why exactly one query is
        // expected below.
        fake = &use_world("", lobbies());
        run("b = LobbyBrowser:new() " + c.settings + " b:refresh()");
        // An assertion that ends the test, because the next line reads the first element.
        ASSERT_EQ(fake->record().lobby_queries.size(), 1u);
        EXPECT_EQ(describe(fake->record().lobby_queries[0]), c.sent);
        // Delivers this row's list before the next row replaces the world.
        pump();
    }
    // The log counts cover all rows together. The text filter "level, 3" is sent by the four rows
    // '>=', 7, '!=' with an extra argument, and 'like'; the number filter by the two rows -2 and
    // '<'.
    EXPECT_EQ(lines("ERR|refresh() INVALID distance filter : 5"), 1u);
    EXPECT_EQ(lines("INF|refresh() distance filter : 3"), 1u);
    EXPECT_EQ(lines("INF|refresh() settings STRING filter : level, 3"), 4u);
    EXPECT_EQ(lines("INF|refresh() settings INT filter : level, 3"), 2u);
    EXPECT_EQ(lines("INF|refresh() settings SLOTS filter : 2"), 1u);
    EXPECT_EQ(lines("INF|refresh() max number of lobbies returned : 3"), 1u);
}

// No lobby carries both keys: none is valid until lobby 2's data brings
// its map. Listed lobbies lacking keys have their data asked for.
TEST_F(LobbyBrowser, LobbiesTurnValidWhenTheirDataArrives)
{
    // The event at the third pump gives lobby 2 the map it lacks. Lobby 2 has its mode from the
    // start, so this makes it valid.
    fake = &use_world("", lobbies("<event pump='3' callback='505' lobby='" + lobby_id(2) + "' key='map' value='dock'/>"));
    run("matches, updates = 0, 0 b = LobbyBrowser:new() "
        "b:setup_callbacks(function() matches = matches + 1 end, function() updates = updates + 1 end) "
        "b:set_interest_keys('mode;map') b:refresh() b:refresh()");
    EXPECT_EQ(fake->record().lobby_queries.size(), 1u) << "a refresh while pending changes nothing";
    // The values expected after each of three pumps: the list, the answers to the data requests,
    // and the event that completes lobby 2.
    struct Step {
        std::string matches, updates, lobbies;
    } steps[] = {
        {"1", "0", "nil"},   // the list: 1, 2 and 4
        {"1", "0", "nil"},   // the data asked for: still without both keys
        {"1", "1", "1 " + lobby_id(2)},
    };
    for (const Step &s : steps) {
        pump();
        SCOPED_TRACE(fake->pumps());
        EXPECT_EQ(run("return matches"), s.matches);
        EXPECT_EQ(run("return updates"), s.updates);
        // Gives the number of valid lobbies and the first one's id, or 'nil' when lobbies()
        // returned nil.
        EXPECT_EQ(run("local l = b:lobbies() return l and (#l .. ' ' .. l[1]:id()) or 'nil'"), s.lobbies);
    }
    // One request for each listed lobby, as all three lack a key. Lobby 3 is not listed and so is
    // not asked for.
    EXPECT_EQ(fake->record().lobby_data_requests,
              (std::vector<uint64_t>{std::stoull(lobby_id(1)), std::stoull(lobby_id(2)), std::stoull(lobby_id(4))}));
    // Lobbies 1 and 2 lack the map. Lobby 4 lacks both keys but is logged for mode alone, so the
    // check stops at the first missing key.
    EXPECT_EQ(lines("INF|on_lobby_match_callback( ) missing interest key ( map ) INVALID lobby"), 2u);
    EXPECT_EQ(lines("INF|on_lobby_match_callback( ) missing interest key ( mode ) INVALID lobby"), 1u);
    // The answers of the data requests: no new request from them.
    EXPECT_EQ(lines("INF|on_lobby_updated_callback( ) missing interest key ( map ) INVALID lobby"), 2u);
    EXPECT_EQ(lines("INF|on_lobby_updated_callback( ) missing interest key ( mode ) INVALID lobby"), 1u);
}

// Keys are split at ";,:." and added to those before; each list checks
// them all.
TEST_F(LobbyBrowser, InterestKeysAddUp)
{
    // Lobby 5 carries name, mode, map and x, which are all the keys the first step asks for.
    fake = &use_world("", lobbies("<lobby id='" + lobby_id(5) + "' owner='" + user_id(5) +
                                  "'><data key='name' value='n'/><data key='mode' value='m'/>"
                                  "<data key='map' value='d'/><data key='x' value='1'/></lobby>"));
    // No other lobby has x, so the filter narrows the list to lobby 5 and the count of valid
    // lobbies is 1 or 0.
    run("b = LobbyBrowser:new() b:set_lobby_filter('x', 1)");
    const std::string count = "local l = b:lobbies() return l and #l or 0";
    // The steps build on each other. The empty piece between the two commas asks for nothing, the
    // number 5 changes nothing, and 'y' joins the earlier four keys, so lobby 5 fails until the
    // keys are cleared.
    struct Step {
        const char *change;
        const char *valid;
    } steps[] = {
        {"b:set_interest_keys('name;mode,,map.x')", "1"},
        {"b:set_interest_keys(5)", "1"},
        {"b:set_interest_keys('y')", "0"},
        {"b:clear_interest_keys()", "1"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.change);
        // The refresh is needed because the changed keys are checked against the next list.
        run(std::string(s.change) + " b:refresh()");
        pump();
        EXPECT_EQ(run(count), s.valid);
    }
    EXPECT_EQ(lines("INF|on_lobby_match_callback( ) missing interest key ( y ) INVALID lobby"), 1u);
    // The shorter text matches a line about any key, so a count of 1 shows that 'y' was the only
    // key ever found missing in a list.
    EXPECT_EQ(lines("INF|on_lobby_match_callback( ) missing interest key"), 1u);
}

// cancel_query clears both callbacks; the list under way still arrives, and
// lobby 2 turns valid with it.
TEST_F(LobbyBrowser, CallbacksAndTheirAbsence)
{
    fake = &use_world("", lobbies("<event pump='2' callback='505' lobby='" + lobby_id(2) + "' key='map' value='d'/>"));
    run("matches = 0 b = LobbyBrowser:new() b:setup_callbacks(function() matches = matches + 1 end)");
    EXPECT_EQ(run("return tostring(b) .. b:tostring()"), "[LobbyBrowser][LobbyBrowser]");
    // The second setup replaces the first, so the list below raises matches once and not twice.
    EXPECT_EQ(run("return show(b:setup_callbacks(function() matches = matches + 1 end, 5))"), "T");
    run("b:set_interest_keys('map') b:refresh()");
    pump();
    EXPECT_EQ(run("return matches"), "1");
    EXPECT_EQ(lines("INF|qrn::ScriptSteamLobbyBrowser::on_update : Can not deref/call lua callback. Data lost!"), 0u);
    // The cancel comes after the refresh, so the list is already on its way when the callbacks go.
    // The update function adds 10, which would tell its call apart from one by the match function.
    run("b:setup_callbacks(function() matches = matches + 1 end, function() matches = matches + 10 end) "
        "b:refresh() b:cancel_query()");
    pump();
    // Still 1 from the first list: neither of the new functions ran, although the results below
    // were updated.
    EXPECT_EQ(run("return matches"), "1");
    EXPECT_EQ(run("return #b:lobbies()"), "1");
    EXPECT_EQ(lines("INF|qrn::ScriptSteamLobbyBrowser::on_match : Can not deref/call lua callback. Data lost!"), 1u);
    // Lobby 2's update and the answer to the data asked for at the first list.
    EXPECT_EQ(lines("INF|qrn::ScriptSteamLobbyBrowser::on_update : Can not deref/call lua callback. Data lost!"), 2u);
    // Dropping the one reference and collecting garbage destroys the browser while its list is
    // pending.
    run("b:refresh() b = nil collectgarbage()");
    pump();   // the list finds no browser
    // The count is the same as before the pump, so on_match did not run for the destroyed browser.
    EXPECT_EQ(lines("INF|qrn::ScriptSteamLobbyBrowser::on_match : Can not deref/call lua callback. Data lost!"), 1u);
}

} // namespace
