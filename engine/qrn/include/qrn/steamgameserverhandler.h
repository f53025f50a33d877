#pragma once

// Announces the dedicated server to the platform service and keeps the
// announcement current: the game-server mode, the server's details and
// rules, and one entry per connected player. Scripts drive it; the wrapper
// owns the one handler and keeps it until the process ends.

#include "platform/steam/steam_api.h"

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qrn {
class SteamGameServerHandler;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::SteamGameServerHandler, "SteamGameServerHandler", NoScriptBase);
}

namespace qrn {

struct GameServerStartParameters {
    uint32_t ip_address = 0;   // host order; 0 is any address
    int32_t port_authentication = 8766;
    int32_t port_server = 27015;
    int32_t port_spectator = 0;
    int32_t port_master_server_update = 27016;
    int32_t server_mode = 2;
    std::string game_dir = "zizovozezeduradevaza";
    std::string server_version = "1.0.0.0";
};

struct GameServerDetails {
    std::string game_name, game_description, map_name;
    std::string password;   // kept, never reported
    std::string server_name;
    int32_t max_num_players = 0;
    int32_t password_protected = 0;
    int32_t current_num_players = 0;   // kept, never reported: the list counts
    int32_t current_num_bots = 0;
};

struct GameServerPlayer {
    uint64_t id = 0;
    std::string name;
    int32_t score = 0;
    int32_t failed_updates = 0;   // logged up to MAX_LOGGED_FAILURES
};

class SteamGameServerHandler final : public vko::ScriptReferenceBase,
                                     public vko::ScriptReference<SteamGameServerHandler>,
                                     public vko::StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD051A;
    static constexpr int32_t MAX_LOGGED_FAILURES = 5;
    VKO_SCRIPT_OBJECT(SteamGameServerHandler, push_cached_handle)

    SteamGameServerHandler();
    // The wrapper owns the handler.
    void on_last_reference() override {}

    // Reads the parameters from the table at index (any other value keeps
    // the defaults) and starts the game-server mode.
    bool start(lua_State *L, int index);
    void stop();
    void update();
    void update_server_details();
    // Only a table changes anything.
    void set_server_details(lua_State *L, int index);
    // The arguments from first to the top.
    void set_game_data(lua_State *L, int first);
    void clear_game_data();
    void add_player(lua_State *L, int first);
    void remove_player(const std::string &id_text);
    void setup_callbacks(lua_State *L, int index);
    std::string id() const;
    std::string ip() const;

    bool started() const { return _started; }
    bool connected() const { return _connected; }
    bool secure() const { return _secure; }
    const GameServerStartParameters &parameters() const { return _parameters; }
    const GameServerDetails &details() const { return _details; }
    const std::vector<GameServerPlayer> &players() const { return _players; }

private:
    void on_steamservers_connected_callback(SteamServersConnected_t *event);
    void on_steamservers_disconnected_callback(SteamServersDisconnected_t *event);
    void on_policy_response_callback(GSPolicyResponse_t *event);
    void notify_status();
    void read_start_parameters(lua_State *L, int index);
    void log_start_parameters() const;

    CCallback<SteamGameServerHandler, SteamServersConnected_t, true> _connected_callback;
    CCallback<SteamGameServerHandler, SteamServersDisconnected_t, true> _disconnected_callback;
    CCallback<SteamGameServerHandler, GSPolicyResponse_t, true> _policy_callback;
    bool _started = false;
    bool _connected = false;
    bool _secure = false;
    GameServerStartParameters _parameters;
    GameServerDetails _details;
    std::vector<GameServerPlayer> _players;
    vko::ScriptRef _status_callback;
};

} // namespace qrn
