#pragma once

// The platform's statistics and achievements for scripts. The handler
// ("SteamSAHandler") works on the local user's own: it asks for them once,
// changes them, stores them from the wrapper's update when a script asked,
// and reports the platform's store results and the count of current players
// to script functions; the wrapper owns the one handler. A viewer
// ("SteamUserSAViewer") reads another user's after a refresh and belongs to
// the script.

#include "platform/steam/steam_api.h"
#include "platform/steam/steam_userstats.h"

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <string>

namespace qrn {
class SteamSAHandler;
class SteamUserSAViewer;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::SteamSAHandler, "SteamSAHandler", NoScriptBase);
VKO_SCRIPT_CLASS(qrn::SteamUserSAViewer, "SteamUserSAViewer", NoScriptBase);
}

namespace qrn {

class SteamSAHandler final : public vko::ScriptReferenceBase,
                             public vko::ScriptReference<SteamSAHandler>,
                             public vko::StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 1006437650;
    VKO_SCRIPT_OBJECT(SteamSAHandler, push_cached_handle)

    enum ConcurrentUsersState : int32_t { NEVER_ASKED, ANSWERED, WAITING, FAILED };

    SteamSAHandler();
    // The wrapper owns the handler.
    void on_last_reference() override {}

    // Registers the callbacks once and asks for the current statistics.
    bool init();
    bool initialized() const { return _stats_received; }
    // The store itself happens in the next update.
    void store_data() { _store_requested = true; }
    // Stores when the statistics arrived, something changed and a script
    // asked.
    void update();

    bool set_stat(const std::string &name, int32_t value);
    // The table at index, name -> integer, in name order; false for any
    // other value.
    bool set_stats(lua_State *L, int index);
    int32_t get_stat(const std::string &name);
    bool set_achievement(const std::string &name);
    bool clear_achievement(const std::string &name);
    bool has_achievement(const std::string &name);
    std::string achievement_attribute(const std::string &name, const std::string &key);
    bool clear_all_stats(bool achievements_too);
    // Each keeps the function or coroutine at index; false keeps the old one.
    bool stats_store_callback(lua_State *L, int index);
    bool achievement_store_callback(lua_State *L, int index);
    bool concurrent_users_callback(lua_State *L, int index);
    bool get_concurrent_users();

    bool stats_changed() const { return _stats_changed; }
    bool store_requested() const { return _store_requested; }
    ConcurrentUsersState concurrent_users_state() const { return _concurrent_users_state; }

private:
    void store();
    void on_user_stats_received_callback(UserStatsReceived_t *event);
    void on_user_stats_stored_callback(UserStatsStored_t *event);
    void on_user_achievement_stored_callback(UserAchievementStored_t *event);
    void on_concurrent_users(NumberOfCurrentPlayers_t *result, bool io_failure);
    void notify_concurrent_users(bool success, int32_t players);

    CCallback<SteamSAHandler, UserStatsReceived_t, false> _received;
    CCallback<SteamSAHandler, UserStatsStored_t, false> _stored;
    CCallback<SteamSAHandler, UserAchievementStored_t, false> _achievement_stored;
    CCallResult<SteamSAHandler, NumberOfCurrentPlayers_t> _concurrent_users;
    vko::ScriptRef _stats_store_callback;
    vko::ScriptRef _achievement_store_callback;
    vko::ScriptRef _concurrent_users_callback;
    uint64_t _game_id = 0;
    bool _stats_changed = false;
    bool _callbacks_registered = false;
    bool _stats_received = false;
    bool _store_requested = false;
    bool _store_error_logged = false;   // a missing interface is told once until a store succeeds
    ConcurrentUsersState _concurrent_users_state = NEVER_ASKED;
};

class SteamUserSAViewer final : public vko::ScriptReferenceBase,
                                public vko::ScriptReference<SteamUserSAViewer>,
                                public vko::StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 1006437666;
    VKO_SCRIPT_OBJECT(SteamUserSAViewer, push_new_handle)

    enum State : int32_t { INVALID, UPDATED, REFRESHING, REFRESH_FAILED };

    explicit SteamUserSAViewer(uint64_t user) : _user(user) {}
    // The script owns the viewer; a pending request goes with it.
    void on_last_reference() override;

    const char *state_name() const;
    State state() const { return _state; }
    void refresh();
    int32_t get_stat(const std::string &name);
    bool has_achievement(const std::string &name);

private:
    void on_user_stats_refresh_callback(UserStatsReceived_t *result, bool io_failure);

    CCallResult<SteamUserSAViewer, UserStatsReceived_t> _refresh;
    State _state = INVALID;
    uint64_t _user;
};

} // namespace qrn
