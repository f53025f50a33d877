#include "platform/steam/fake/fakeplatform.h"

#include "platform/steam/steam_lobbies.h"
#include "platform/steam/steamid.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vko::platform::steam;

const uint64_t ME = 76561197960265729ull;
const uint64_t ANN = 76561197960265730ull;
const uint64_t BOB = 76561197960265731ull;
const uint64_t LOBBY = 109212290963734529ull;

std::string write_world(vko::testing::TempDir &dir, const std::string &text)
{
    dir.write("world.xml", text);
    return dir / "world.xml";
}

FakeWorld world_of(const std::string &text)
{
    vko::testing::TempDir dir;
    return load_fake_world(write_world(dir, text));
}

const char *const FULL_WORLD = R"(<world app_id="480" overlay_enabled="false" current_players="12">
  <user id="76561197960265729" name="me" logged_on="false" language="german" languages="english,german" low_violence="true"/>
  <friend id="76561197960265730" name="ann" state="3" game_app="480" lobby="109212290963734529"/>
  <friend id="76561197960265731" name="bob" game_id="-9223372036854775801"/>
  <lobby id="109212290963734529" owner="76561197960265730" type="friend" member_limit="4">
    <member id="76561197960265730" name="ann"><data key="team" value="red"/></member>
    <data key="mode" value="ctf"/>
    <server ip="10.0.0.1" port="27015" id="90071992547409921"/>
  </lobby>
  <stat name="kills" value="3"/>
  <stat name="kills" value="-4" user="76561197960265730"/>
  <achievement name="win" achieved="true"/>
  <achievement name="WIN_10" progress="3" max_progress="10" user="76561197960265730"><data key="name" value="Ten"/></achievement>
  <leaderboard name="best"><entry user="76561197960265729" name="me" score="10"/></leaderboard>
  <call name="RequestCurrentStats" result="2" io_failure="true"/>
  <call name="FindLeaderboard" refused="true"/>
  <warning text="low disk"/>
  <event pump="5" callback="331" active="1"/>
  <event pump="2" callback="332" server="10.0.0.2:27015" password="pw"/>
  <event pump="3" callback="333" lobby="109212290963734529"/>
  <event pump="4" callback="505" lobby="109212290963734529" success="0"/>
</world>)";

TEST(FakeWorld, ReadsEveryRecord)
{
    const FakeWorld w = world_of(FULL_WORLD);
    EXPECT_EQ(w.app_id, 480u);
    EXPECT_FALSE(w.overlay_enabled);
    EXPECT_EQ(w.user.id, ME);
    EXPECT_EQ(w.user.name, "me");
    EXPECT_FALSE(w.user.logged_on);
    EXPECT_EQ(w.user.language, "german");
    EXPECT_EQ(w.user.languages, "english,german");
    EXPECT_TRUE(w.user.low_violence);
    ASSERT_EQ(w.friends.size(), 2u);
    EXPECT_EQ(w.friends[0].id, ANN);
    EXPECT_EQ(w.friends[0].state, 3);
    EXPECT_TRUE(w.friends[0].playing);
    EXPECT_EQ(w.friends[0].game_id, 480u);
    EXPECT_EQ(w.friends[0].lobby, LOBBY);
    EXPECT_EQ(w.friends[1].game_id, 9223372036854775815ull);
    EXPECT_EQ(w.friends[1].state, 0) << "offline when not given";
    ASSERT_EQ(w.lobbies.size(), 1u);
    const FakeLobby &l = w.lobbies[0];
    EXPECT_EQ(l.owner, ANN);
    EXPECT_EQ(l.type, "friend");
    EXPECT_EQ(l.member_limit, 4);
    ASSERT_EQ(l.members.size(), 1u);
    EXPECT_EQ(l.members[0].data, (TextMap{{"team", "red"}}));
    EXPECT_EQ(l.data, (TextMap{{"mode", "ctf"}}));
    EXPECT_TRUE(l.has_server);
    EXPECT_EQ(l.server_ip, 0x0A000001u);
    EXPECT_EQ(l.server_port, 27015);
    EXPECT_EQ(l.server_id, 90071992547409921ull);
    EXPECT_EQ(w.current_players, 12);
    ASSERT_EQ(w.stats.size(), 2u);
    EXPECT_EQ(w.stats[0].value, "3");
    EXPECT_EQ(w.stats[0].user, 0u) << "the local user's";
    EXPECT_EQ(w.stats[1].value, "-4");
    EXPECT_EQ(w.stats[1].user, 76561197960265730ull);
    ASSERT_EQ(w.achievements.size(), 2u);
    EXPECT_TRUE(w.achievements[0].achieved);
    EXPECT_EQ(w.achievements[0].max_progress, 0u);
    EXPECT_EQ(w.achievements[1].progress, 3u);
    EXPECT_EQ(w.achievements[1].max_progress, 10u);
    EXPECT_EQ(w.achievements[1].attributes.at("name"), "Ten");
    ASSERT_EQ(w.leaderboards.size(), 1u);
    EXPECT_EQ(w.leaderboards[0].entries[0].score, 10);
    EXPECT_EQ(w.leaderboards[0].entries[0].name, "me");
    EXPECT_EQ(w.calls.at("RequestCurrentStats").result, 2);
    EXPECT_TRUE(w.calls.at("RequestCurrentStats").io_failure);
    EXPECT_FALSE(w.calls.at("RequestCurrentStats").refused);
    EXPECT_TRUE(w.calls.at("FindLeaderboard").refused);
    EXPECT_EQ(w.warnings, std::vector<std::string>{"low disk"});
    ASSERT_EQ(w.events.size(), 4u);
    EXPECT_EQ(w.events[0].pump, 5);
    EXPECT_EQ(w.events[0].data, std::vector<uint8_t>{1});
    const auto *change = reinterpret_cast<const GameServerChangeRequested_t *>(w.events[1].data.data());
    EXPECT_STREQ(change->m_rgchServer, "10.0.0.2:27015");
    EXPECT_STREQ(change->m_rgchPassword, "pw");
    const auto *join = reinterpret_cast<const GameLobbyJoinRequested_t *>(w.events[2].data.data());
    EXPECT_EQ(join->m_steamIDLobby, LOBBY);
    EXPECT_EQ(join->m_steamIDFriend, 0u);
    const auto *update = reinterpret_cast<const LobbyDataUpdate_t *>(w.events[3].data.data());
    EXPECT_EQ(update->m_ulSteamIDMember, LOBBY) << "the lobby itself when no member is named";
    EXPECT_EQ(update->m_bSuccess, 0);
}

// A text longer than its event field is cut, still zero-terminated.
TEST(FakeWorld, EventTextsStayWithinTheirFields)
{
    const FakeWorld w = world_of("<world><event pump='1' callback='332' server='" + std::string(100, 's') + "'/></world>");
    const auto *change = reinterpret_cast<const GameServerChangeRequested_t *>(w.events[0].data.data());
    EXPECT_EQ(std::string(change->m_rgchServer), std::string(63, 's'));
}

// The lobby events: their fields, and what they change in the world.
TEST(FakeWorld, ReadsLobbyEvents)
{
    const std::string lobby = std::to_string(LOBBY), ann = std::to_string(ANN), me = std::to_string(ME);
    const FakeWorld w = world_of("<world><event pump='1' callback='506' lobby='" + lobby + "' user='" + ann +
                                 "' change='1' name='ann'/><event pump='1' callback='506' lobby='" + lobby +
                                 "' user='" + ann + "' by='" + me + "' change='8'/>"
                                 "<event pump='2' callback='507' lobby='" + lobby + "' user='" + ann +
                                 "' text='hi'/><event pump='3' callback='512' lobby='" + lobby + "' admin='" + ann +
                                 "' disconnect='1'/><event pump='4' callback='505' lobby='" + lobby +
                                 "' key='k' value='v'/></world>");
    ASSERT_EQ(w.events.size(), 5u);
    const auto *entered = reinterpret_cast<const LobbyChatUpdate_t *>(w.events[0].data.data());
    EXPECT_EQ(entered->m_ulSteamIDMakingChange, ANN) << "the user when no one else is named";
    EXPECT_EQ(entered->m_rgfChatMemberStateChange, 1u);
    EXPECT_EQ(w.events[0].name, "ann");
    const auto *kicked = reinterpret_cast<const LobbyChatUpdate_t *>(w.events[1].data.data());
    EXPECT_EQ(kicked->m_ulSteamIDMakingChange, ME);
    EXPECT_EQ(kicked->m_rgfChatMemberStateChange, 8u);
    const auto *message = reinterpret_cast<const LobbyChatMsg_t *>(w.events[2].data.data());
    EXPECT_EQ(message->m_ulSteamIDUser, ANN);
    EXPECT_EQ(w.events[2].text, "hi");
    const auto *lost = reinterpret_cast<const LobbyKicked_t *>(w.events[3].data.data());
    EXPECT_EQ(lost->m_ulSteamIDAdmin, ANN);
    EXPECT_EQ(lost->m_bKickedDueToDisconnect, 1);
    EXPECT_EQ(w.events[4].key + "=" + w.events[4].value, "k=v");
}

TEST(FakeWorld, BadWorldsAreRefusedWithTheirPlace)
{
    struct Case {
        const char *world;
        const char *error;
    } cases[] = {
        {"<world><friend name='x'/></world>", "world.xml:1: <friend> needs id"},
        {"<world><friend id='abc'/></world>", "id (abc) is no id"},
        {"<world><pet/></world>", "<pet> is unknown in a world"},
        {"<world><lobby id='1'><chair/></lobby></world>", "<chair> is unknown in a lobby"},
        {"<world><lobby id='1'><member id='2'><x/></member></lobby></world>", "<x> is unknown here"},
        {"<world><lobby id='1'><server ip='10.0.0' port='1'/></lobby></world>", "ip (10.0.0) is no address"},
        {"<world><lobby id='1'><server ip='10.0.0.1' port='70000'/></lobby></world>", "port (70000) is no whole"},
        {"<world><event callback='331'/></world>", "<event> needs pump and callback"},
        {"<world><event pump='0' callback='331'/></world>", "pump (0) is no whole number from 1"},
        {"<world><event pump='1' callback='999'/></world>", "callback 999 is not one the fake delivers"},
        {"<world><event pump='1' callback='506' lobby='1'/></world>", "<event> needs user"},
        {"<world><event pump='1' callback='506' lobby='1' user='2' change='32'/></world>", "change (32) is no whole"},
        {"<world><event pump='1' callback='507' user='2'/></world>", "<event> needs lobby"},
        {"<world><event pump='1' callback='512' lobby='1' disconnect='2'/></world>", "disconnect (2) is no whole"},
        {"<world><user logged_on='yes'/></world>", "logged_on (yes) is neither true nor false"},
        {"<world app_id='x'/>", "app_id (x) is no whole number"},
        {"<world><stat name='kills' value='many'/></world>", "value (many) is no whole number"},
        {"<world><achievement name='w' max_progress='-1'/></world>", "max_progress (-1) is no whole number"},
        {"<world><unclosed></world>", "world.xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.world);
        try {
            world_of(c.world);
            ADD_FAILURE() << "accepted";
        } catch (const FakeWorldError &error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
    }
    std::string error;
    EXPECT_FALSE(use_fake_world("/nonexistent/world.xml", error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    EXPECT_EQ(fake_platform(), nullptr);
}

class FakePlatformTest : public ::testing::Test {
protected:
    FakePlatformTest()
    {
        vko::testing::TempDir dir;
        std::string error;
        EXPECT_TRUE(use_fake_world(write_world(dir, FULL_WORLD), error)) << error;
    }
    ~FakePlatformTest() override { install_fake_platform(nullptr); }
    FakePlatform &fake() { return *fake_platform(); }
};

TEST_F(FakePlatformTest, ServesTheClientInterfaces)
{
    ASSERT_EQ(SteamUser(), static_cast<ISteamUser *>(&fake()));
    ASSERT_NE(SteamFriends(), nullptr);
    ASSERT_NE(SteamUtils(), nullptr);
    ASSERT_NE(SteamApps(), nullptr);
    ASSERT_NE(SteamUserStats(), nullptr);
    ASSERT_NE(SteamMatchmaking(), nullptr);
    EXPECT_EQ(SteamFriends()->GetFriendCount(k_EFriendFlagImmediate), 2);
    EXPECT_EQ(SteamFriends()->GetFriendCount(1), 0) << "only immediate friends are listed";
    EXPECT_EQ(SteamFriends()->GetFriendByIndex(1, k_EFriendFlagImmediate), BOB);
    EXPECT_EQ(SteamFriends()->GetFriendByIndex(2, k_EFriendFlagImmediate), 0u);
    EXPECT_STREQ(SteamFriends()->GetFriendPersonaName(ME), "me");
    EXPECT_STREQ(SteamFriends()->GetFriendPersonaName(ANN), "ann");
    EXPECT_STREQ(SteamFriends()->GetFriendPersonaName(5), "");
    FriendGameInfo_t game{};
    EXPECT_TRUE(SteamFriends()->GetFriendGamePlayed(ANN, &game));
    EXPECT_EQ(game.m_steamIDLobby, LOBBY);
    EXPECT_FALSE(SteamFriends()->GetFriendGamePlayed(ME, &game));
    EXPECT_EQ(SteamMatchmaking()->GetLobbyMemberByIndex(LOBBY, 0), ANN);
    uint32 ip = 0;
    uint16 port = 0;
    EXPECT_TRUE(SteamMatchmaking()->GetLobbyGameServer(LOBBY, &ip, &port, nullptr));
    EXPECT_EQ(port, 27015);
    EXPECT_TRUE(SteamMatchmaking()->InviteUserToLobby(LOBBY, BOB));
    EXPECT_FALSE(SteamMatchmaking()->InviteUserToLobby(LOBBY + 1, BOB));
    EXPECT_EQ(fake().record().invites.size(), 2u);
}

// A lobby's data is known only once the answer to a request for it was
// pumped; the answer comes at the next pump, as a data update.
TEST_F(FakePlatformTest, LobbyDataArrivesAtThePumpAfterTheRequest)
{
    struct Listener {
        std::vector<uint64_t> lobbies;
        void update(LobbyDataUpdate_t *u) { lobbies.push_back(u->m_ulSteamIDLobby); }
    } listener;
    CCallback<Listener, LobbyDataUpdate_t, false> callback(&listener, &Listener::update);
    ISteamMatchmaking &mm = *SteamMatchmaking();
    EXPECT_STREQ(mm.GetLobbyData(LOBBY, "mode"), "");
    EXPECT_STREQ(mm.GetLobbyMemberData(LOBBY, ANN, "team"), "");
    EXPECT_TRUE(mm.RequestLobbyData(LOBBY));
    EXPECT_FALSE(mm.RequestLobbyData(LOBBY + 1)) << "no such lobby";
    EXPECT_STREQ(mm.GetLobbyData(LOBBY, "mode"), "");
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(listener.lobbies, std::vector<uint64_t>{LOBBY});
    EXPECT_STREQ(mm.GetLobbyData(LOBBY, "mode"), "ctf");
    EXPECT_STREQ(mm.GetLobbyData(LOBBY, "map"), "");
    EXPECT_STREQ(mm.GetLobbyMemberData(LOBBY, ANN, "team"), "red");
}

// Each event arrives at its own pump, counted from the fake's installation.
TEST_F(FakePlatformTest, EventsArriveAtTheirPump)
{
    struct Listener {
        std::vector<int> pumps;
        void overlay(GameOverlayActivated_t *) { pumps.push_back(fake_platform()->pumps()); }
        void change(GameServerChangeRequested_t *) { pumps.push_back(-fake_platform()->pumps()); }
    } listener;
    CCallback<Listener, GameOverlayActivated_t, false> overlay(&listener, &Listener::overlay);
    CCallback<Listener, GameServerChangeRequested_t, false> change(&listener, &Listener::change);
    for (int i = 0; i < 6; ++i)
        SteamGameServer_RunCallbacks();
    EXPECT_EQ(listener.pumps, (std::vector<int>{-2, 5}));
}

struct StatsResult {
    enum { k_iCallback = 1101 };
    uint64 m_nGameID;
    int m_eResult;
};

struct StatsOwner {
    std::vector<std::string> seen;
    void done(StatsResult *r, bool io_failure)
    {
        seen.push_back(std::to_string(r->m_eResult) + (io_failure ? " io" : " ok"));
    }
};

// The world decides the result code and failure of a call by its name;
// other calls succeed.
TEST_F(FakePlatformTest, CallResultsTakeTheWorldsOutcome)
{
    StatsOwner owner;
    CCallResult<StatsOwner, StatsResult> first, second;
    first.Set(fake().queue_call_result("RequestCurrentStats", StatsResult{480, 0}), &owner, &StatsOwner::done);
    second.Set(fake().queue_call_result("RequestUserStats", StatsResult{480, 0}), &owner, &StatsOwner::done);
    EXPECT_TRUE(owner.seen.empty());
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(owner.seen, (std::vector<std::string>{"2 io", "1 ok"}));
}

} // namespace

namespace {

// Lists hold the public lobbies that pass every filter, by the lobbies'
// data; the filters serve one request.
TEST(FakeLobbies, ListsAnswerTheFilters)
{
    auto lobby = [](int n, const char *type, int limit, int members, const std::string &data) {
        std::string text = "<lobby id='" + std::to_string(LOBBY + uint64_t(n)) + "' type='" + type +
                           "' member_limit='" + std::to_string(limit) + "'>";
        for (int i = 0; i < members; ++i)
            text += "<member id='" + std::to_string(ANN + uint64_t(10 * n + i)) + "'/>";
        return text + data + "</lobby>";
    };
    auto data = [](const char *key, const char *value) {
        return std::string("<data key='") + key + "' value='" + value + "'/>";
    };
    vko::testing::TempDir dir;
    std::string error;
    ASSERT_TRUE(use_fake_world(write_world(dir, "<world>" + lobby(1, "public", 4, 1, data("level", "5") + data("mode", "ctf")) +
                                                    lobby(2, "public", 2, 2, data("level", "10") + data("mode", "dm")) +
                                                    lobby(3, "public", 8, 1, data("level", "x") + data("mode", "ctf")) +
                                                    lobby(4, "invisible", 8, 0, data("mode", "ctf")) + "</world>"),
                               error))
        << error;
    FakePlatform &fake = *fake_platform();
    struct Case {
        const char *name;
        void (*filters)(FakePlatform &);
        const char *listed;
    } cases[] = {
        {"none", [](FakePlatform &) {}, "1 2 3"},
        {"mode == ctf", [](FakePlatform &f) { f.AddRequestLobbyListStringFilter("mode", "ctf", 0); }, "1 3"},
        {"mode != ctf", [](FakePlatform &f) { f.AddRequestLobbyListStringFilter("mode", "ctf", 3); }, "2"},
        {"level >= 5", [](FakePlatform &f) { f.AddRequestLobbyListNumericalFilter("level", 5, 2); }, "1 2"},
        {"level > 5", [](FakePlatform &f) { f.AddRequestLobbyListNumericalFilter("level", 5, 1); }, "2"},
        {"level < 10", [](FakePlatform &f) { f.AddRequestLobbyListNumericalFilter("level", 10, -1); }, "1"},
        {"level <= 10, mode == dm",
         [](FakePlatform &f) {
             f.AddRequestLobbyListNumericalFilter("level", 10, -2);
             f.AddRequestLobbyListStringFilter("mode", "dm", 0);
         },
         "2"},
        {"no such key", [](FakePlatform &f) { f.AddRequestLobbyListStringFilter("map", "", 3); }, ""},
        {"3 free slots", [](FakePlatform &f) { f.AddRequestLobbyListFilterSlotsAvailable(3); }, "1 3"},
        {"at most 2", [](FakePlatform &f) { f.AddRequestLobbyListResultCountFilter(2); }, "1 2"},
        {"distance is kept, not applied", [](FakePlatform &f) { f.AddRequestLobbyListDistanceFilter(0); }, "1 2 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.filters(fake);
        fake.RequestLobbyList();
        std::string listed;
        for (int i = 0; fake.GetLobbyByIndex(i) != 0; ++i)
            listed += (listed.empty() ? "" : " ") + std::to_string(fake.GetLobbyByIndex(i) - LOBBY);
        EXPECT_EQ(listed, c.listed);
        SteamGameServer_RunCallbacks();
    }
    EXPECT_EQ(fake.record().lobby_queries.size(), std::size(cases));
    EXPECT_EQ(fake.record().lobby_queries.back().distance, 0);
    install_fake_platform(nullptr);
}

// Members come and go with the world's events; the owner's leave hands the
// lobby to the first member left, and our own leave does the same.
TEST(FakeLobbies, MembersComeAndGo)
{
    const std::string lobby = std::to_string(LOBBY), ann = std::to_string(ANN), me = std::to_string(ME),
                      bob = std::to_string(BOB);
    auto change = [&](int pump, const std::string &user, int flags) {
        return "<event pump='" + std::to_string(pump) + "' callback='506' lobby='" + lobby + "' user='" + user +
               "' change='" + std::to_string(flags) + "' name='n" + std::to_string(pump) + "'/>";
    };
    vko::testing::TempDir dir;
    std::string error;
    ASSERT_TRUE(use_fake_world(write_world(dir, "<world><user id='" + me + "'/><lobby id='" + lobby + "' owner='" +
                                                    ann + "'><member id='" + ann + "'/><member id='" + me +
                                                    "'/></lobby>" + change(1, bob, 1) + change(2, ann, 2) +
                                                    "</world>"),
                               error))
        << error;
    FakePlatform &fake = *fake_platform();
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(fake.GetNumLobbyMembers(LOBBY), 3);
    EXPECT_STREQ(fake.GetFriendPersonaName(BOB), "n1");
    EXPECT_EQ(fake.GetLobbyOwner(LOBBY), ANN);
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(fake.GetLobbyOwner(LOBBY), ME);
    fake.LeaveLobby(LOBBY);
    EXPECT_EQ(fake.GetLobbyOwner(LOBBY), BOB);
    EXPECT_EQ(fake.GetNumLobbyMembers(LOBBY), 1);
    install_fake_platform(nullptr);
}

} // namespace
