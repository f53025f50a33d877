/*
 * Checks the script side of the friends list against a fake Steam world described in XML text, and
 * the game id rules by calling game_id_is_valid directly. The first test keeps the list in the Lua
 * global f, so its cases read the same objects. use_world has to come before the list is asked
 * for, since state and lobby are read while the list is built.
 */
#include "qrn/scriptsteamuser.h"

#include "tests/support/fakesteam.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vko::testing::FakeSteamScript;
using vko::testing::lobby_id;
using vko::testing::user_id;

// ann plays our application (480) in lobby 1, bob another one's (7) in
// lobby 2, cid is busy in nothing, dan has presence 6 and no name.
std::string friends()
{
    return "<user id='" + user_id(1) + "' name='me'/>"
           "<friend id='" + user_id(2) + "' name='ann' state='1' game_app='480' lobby='" + lobby_id(1) + "'/>"
           "<friend id='" + user_id(3) + "' name='bob' state='3' game_app='7' lobby='" + lobby_id(2) + "'/>"
           "<friend id='" + user_id(4) + "' name='cid' state='2'/>"
           "<friend id='" + user_id(5) + "' state='6' game_app='480'/>"
           "<lobby id='" + lobby_id(1) + "' owner='" + user_id(2) + "'><data key='mode' value='ctf'/></lobby>"
           "<lobby id='" + lobby_id(2) + "' owner='" + user_id(3) + "'/>";
}

TEST_F(FakeSteamScript, FriendsAreListedWithStateAndLobby)
{
    vko::platform::steam::FakePlatform &fake = use_world("app_id='480'", friends());
    run("f = Steam:friends()");
    EXPECT_EQ(run("return #f"), "4");
    // Of the four friends only ann has both application 480 and a lobby; bob's application 7
    // differs from ours, so his lobby 2 is not requested.
    EXPECT_EQ(fake.record().lobby_data_requests, std::vector<uint64_t>{std::stoull(lobby_id(1))})
        << "the data of our friends' lobbies is asked for";
    struct Case {
        std::string call;
        std::string result;
    } cases[] = {
        {"f[1]:id()", user_id(2)},
        {"f[1]:name()", "ann"},
        {"f[1]:state()", "online"},
        {"f[1]:lobby():id()", lobby_id(1)},
        {"f[2]:state()", "away"},
        {"show(f[2]:lobby())", "nil"},   // another application's lobby
        {"f[3]:state()", "busy"},
        {"show(f[3]:lobby())", "nil"},
        {"f[4]:state()", "invalid"},
        {"show(f[4]:lobby())", "nil"},   // no lobby id
        {"f[4]:tostring()", "User( name (), id ( " + user_id(5) + " )"},
        {"tostring(f[1])", "User( name (ann), id ( " + user_id(2) + " )"},
        {"show(f[1]:invite('" + lobby_id(1) + "'))", "T"},
        {"show(f[1]:invite('" + lobby_id(3) + "'))", "F"},   // the platform refuses
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(run("return " + c.call), c.result);
    }
    // Taken after the cases above, which already invite, so the comparison below sees only the two
    // calls without a valid id.
    const size_t invites = fake.record().invites.size();
    EXPECT_EQ(run("return show(f[1]:invite('abc'))"), "F");
    EXPECT_EQ(run("return show(f[1]:invite())"), "F");
    EXPECT_EQ(fake.record().invites.size(), invites) << "no id, no platform call";
    run("f = nil collectgarbage()");   // released users are deleted (the leak check sees it)
}

TEST_F(FakeSteamScript, WithoutFriendsTheListIsNil)
{
    EXPECT_EQ(run("return show(Steam:friends())"), "nil");
    // This world lists nobody, so friends() returns an empty vector, which the script function
    // turns into nil instead of an empty table.
    use_world("app_id='480'", "");
    EXPECT_EQ(run("return show(Steam:friends())"), "nil");
}

TEST(SteamGameId, ValidityFollowsTheType)
{
    // Bit 63 of the game id. The type sits in bits 24 to 31, so 2u << 24 is type 2 with
    // application 0.
    const uint64_t MOD_FLAG = 1ull << 63;
    struct Case {
        uint64_t game_id;
        bool valid;
    } cases[] = {
        {480, true},          {0, false},                        // type 0: an application
        {(1u << 24) | 480, false},  {(1u << 24) | 480 | MOD_FLAG, true},   // type 1: a mod of one
        {(2u << 24) | MOD_FLAG, true}, {2u << 24, false},          // type 2
        {(3u << 24) | MOD_FLAG, true}, {(3u << 24) | 5 | MOD_FLAG, false},  // type 3: no application
        {(4u << 24) | MOD_FLAG | 480, false},
    };
    // The last case has an application and the flag, yet type 4 falls to the default branch and is
    // refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.game_id);
        EXPECT_EQ(qrn::game_id_is_valid(c.game_id), c.valid);
    }
}

} // namespace
