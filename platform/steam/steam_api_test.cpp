#include "platform/steam/steam_api.h"

#include "platform/sockets.h"
#include "platform/steam/steamid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001u;

bool init(uint16_t query_port)
{
    return SteamGameServer_Init(LOOPBACK, 8766, 27015, 0, query_port, 2, "dir", "1.0.0.0");
}

struct Listener {
    std::vector<std::string> seen;
    void connected(SteamServersConnected_t *) { seen.push_back("connected"); }
    void policy(GSPolicyResponse_t *p) { seen.push_back("policy " + std::to_string(int(p->m_bSecure))); }
};

struct ClientListener {
    int calls = 0;
    void connected(SteamServersConnected_t *) { ++calls; }
};

class SteamStandIn : public ::testing::Test {
protected:
    ~SteamStandIn() override { SteamGameServer_Shutdown(); }
};

TEST_F(SteamStandIn, GameServerSideExistsOnlyWhileStarted)
{
    EXPECT_EQ(SteamGameServer(), nullptr);
    EXPECT_EQ(SteamMasterServerUpdater(), nullptr);
    EXPECT_EQ(vko::platform::steam::server_state(), nullptr);
    ASSERT_TRUE(init(0));
    ASSERT_NE(SteamGameServer(), nullptr);
    ASSERT_NE(SteamMasterServerUpdater(), nullptr);
    ASSERT_NE(SteamGameServerNetworking(), nullptr);
    EXPECT_EQ(SteamMasterServerUpdater()->GetNumMasterServers(), 0);
    EXPECT_EQ(SteamGameServer()->GetPublicIP(), LOOPBACK);
    const uint64_t id = SteamGameServer()->GetSteamID();
    EXPECT_TRUE(vko::network::steam::steam_id_is_valid(id));
    EXPECT_EQ(vko::network::steam::steam_id_account_type(id), 3u);
    EXPECT_EQ(vko::network::steam::steam_id_universe(id), 1u);
    EXPECT_FALSE(init(0)) << "a second start while running";
    SteamGameServer_Shutdown();
    EXPECT_EQ(SteamGameServer(), nullptr);
    // The client side never exists on the server, but for the utilities
    // and server browsing.
    EXPECT_EQ(SteamUser(), nullptr);
    EXPECT_EQ(SteamFriends(), nullptr);
    EXPECT_EQ(SteamUserStats(), nullptr);
    EXPECT_EQ(SteamMatchmaking(), nullptr);
    EXPECT_NE(SteamMatchmakingServers(), nullptr);
    EXPECT_EQ(SteamClient(), nullptr);
    EXPECT_NE(SteamUtils(), nullptr);
    EXPECT_EQ(SteamApps(), nullptr);
    EXPECT_FALSE(SteamAPI_IsSteamRunning());
}

TEST_F(SteamStandIn, InitFailsOnAPortInUse)
{
    const int holder = vko::platform::socket_create(false);
    ASSERT_TRUE(vko::platform::socket_bind(holder, LOOPBACK, 0));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(vko::platform::socket_local_address(holder, address, port));
    EXPECT_FALSE(init(port));
    EXPECT_EQ(SteamGameServer(), nullptr);
    vko::platform::socket_close(holder);
    EXPECT_TRUE(init(port));
    EXPECT_EQ(vko::platform::steam::server_state()->query_port, port);
}

// Log-on answers at the next pump, connected then policy (never secure), and
// only to listeners flagged for the game server.
TEST_F(SteamStandIn, LogOnEventsReachGameServerListenersAtTheNextPump)
{
    Listener listener;
    ClientListener client;
    CCallback<Listener, SteamServersConnected_t, true> connected(&listener, &Listener::connected);
    CCallback<Listener, GSPolicyResponse_t, true> policy(&listener, &Listener::policy);
    CCallback<ClientListener, SteamServersConnected_t, false> client_connected(&client, &ClientListener::connected);
    ASSERT_TRUE(init(0));
    SteamGameServer()->LogOn();
    EXPECT_TRUE(listener.seen.empty());
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(listener.seen, (std::vector<std::string>{"connected", "policy 0"}));
    EXPECT_EQ(client.calls, 0);
    {
        CCallback<Listener, SteamServersConnected_t, true> gone(&listener, &Listener::connected);
    }
    SteamGameServer()->LogOn();
    connected.Unregister();
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(listener.seen, (std::vector<std::string>{"connected", "policy 0", "policy 0"}));
}

TEST_F(SteamStandIn, ReportedDataFollowsTheUpdates)
{
    ASSERT_TRUE(init(0));
    const uint64_t bob = vko::network::steam::make_steam_id(5, 1, 1, 1);
    SteamMasterServerUpdater()->SetBasicServerData(7, true, "255", "p", 8, false, "d");
    SteamGameServer()->UpdateServerStatus(1, 8, 0, "t", "", "m");
    EXPECT_TRUE(SteamGameServer()->BUpdateUserData(bob, "bob", 3));
    EXPECT_FALSE(SteamGameServer()->BUpdateUserData(0, "nobody", 1));
    SteamMasterServerUpdater()->SetKeyValue("mode", "ctf");
    SteamMasterServerUpdater()->SetKeyValue("gone", "x");
    SteamMasterServerUpdater()->SetKeyValue("gone", "");
    const vko::platform::steam::ServerState &s = *vko::platform::steam::server_state();
    EXPECT_EQ(s.server_name, "t");
    EXPECT_EQ(s.map_name, "m");
    EXPECT_EQ(s.max_players, 8);
    ASSERT_EQ(s.player_data.size(), 1u);
    EXPECT_EQ(s.player_data[0].name, "bob");
    EXPECT_EQ(s.rules, (std::map<std::string, std::string>{{"mode", "ctf"}}));
    // A status update starts the next list of players.
    SteamGameServer()->UpdateServerStatus(0, 8, 0, "t", "", "m");
    EXPECT_TRUE(s.player_data.empty());
}

struct OverlayListener {
    std::vector<int> seen;
    void activated(GameOverlayActivated_t *e) { seen.push_back(e->m_bActive); }
    void server_side(GameOverlayActivated_t *) { seen.push_back(-1); }
};

struct LobbyResult {
    std::vector<std::string> seen;
    void done(LobbyDataUpdate_t *r, bool io_failure)
    {
        seen.push_back(std::to_string(r->m_ulSteamIDLobby) + (io_failure ? " io" : " ok"));
    }
};

class ClientBackendTest : public SteamStandIn {
protected:
    ClientBackendTest()
    {
        backend.pump = [](void *context) { ++*static_cast<int *>(context); };
        backend.context = &pumps;
        vko::platform::steam::set_client_backend(&backend);
    }
    ~ClientBackendTest() override { vko::platform::steam::set_client_backend(nullptr); }

    vko::platform::steam::ClientBackend backend;
    int pumps = 0;
};

// Client events reach only client listeners, at the next pump, also while
// no game server runs; a game-server stop keeps them, the backend's removal
// drops them.
TEST_F(ClientBackendTest, ClientEventsReachClientListenersAtTheNextPump)
{
    OverlayListener listener;
    CCallback<OverlayListener, GameOverlayActivated_t, false> client(&listener, &OverlayListener::activated);
    CCallback<OverlayListener, GameOverlayActivated_t, true> server(&listener, &OverlayListener::server_side);
    const GameOverlayActivated_t on{1};
    vko::platform::steam::post_client_event(on.k_iCallback, &on, sizeof on);
    EXPECT_TRUE(listener.seen.empty());
    SteamGameServer_Shutdown();
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(listener.seen, std::vector<int>{1});
    EXPECT_EQ(pumps, 1);
    vko::platform::steam::post_client_event(on.k_iCallback, &on, sizeof on);
    vko::platform::steam::set_client_backend(nullptr);
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(listener.seen, std::vector<int>{1});
    EXPECT_EQ(pumps, 1) << "no backend, no share of the pump";
}

// A result reaches the holder of its call with its failure flag; a call the
// holder gave up or replaced delivers nothing.
TEST_F(ClientBackendTest, CallResultsReachTheirHolders)
{
    LobbyResult owner;
    CCallResult<LobbyResult, LobbyDataUpdate_t> holder;
    const auto post = [](SteamAPICall_t call, uint64_t lobby, bool io_failure) {
        const LobbyDataUpdate_t r{lobby, lobby, 1};
        vko::platform::steam::post_call_result(call, r.k_iCallback, &r, sizeof r, io_failure);
    };
    const SteamAPICall_t first = vko::platform::steam::new_call_handle();
    const SteamAPICall_t second = vko::platform::steam::new_call_handle();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    holder.Set(first, &owner, &LobbyResult::done);
    post(first, 7, true);
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(owner.seen, std::vector<std::string>{"7 io"});
    EXPECT_FALSE(holder.IsActive());

    holder.Set(first, &owner, &LobbyResult::done);
    holder.Set(second, &owner, &LobbyResult::done);
    post(first, 8, false);
    post(second, 9, false);
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(owner.seen, (std::vector<std::string>{"7 io", "9 ok"}));

    holder.Set(first, &owner, &LobbyResult::done);
    holder.Cancel();
    post(first, 10, false);
    SteamGameServer_RunCallbacks();
    EXPECT_EQ(owner.seen.size(), 2u);
}

} // namespace
