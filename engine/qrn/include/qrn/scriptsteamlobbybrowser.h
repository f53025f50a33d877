#pragma once

// The lobby browser for scripts (class "LobbyBrowser"): filters and
// interest keys set by the script, a refresh that asks the platform for the
// matching lobbies, and two callbacks, one when the list arrives and one
// when a listed lobby turns valid. The valid lobbies come back as lobby
// views. Scripts own browsers.

#include "qrn_steam_lobbybrowser_impl.h"

#include "veskox/script/scriptclass.h"
#include "veskox/script/scriptref.h"

namespace qrn {
class ScriptSteamLobbyBrowser;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptSteamLobbyBrowser, "LobbyBrowser", NoScriptBase);
}

namespace qrn {

class ScriptSteamLobbyBrowser final : public vko::ScriptReferenceBase,
                                      public vko::ScriptReference<ScriptSteamLobbyBrowser> {
public:
    // Its own id: the one its registration once gave is SteamId's.
    static constexpr uint32_t TYPE_ID = 0x3BFD0517;
    VKO_SCRIPT_OBJECT(ScriptSteamLobbyBrowser, push_new_handle)

    ScriptSteamLobbyBrowser() : _browser(this) {}
    void on_last_reference() override;

    void refresh() { _browser.refresh(); }
    // The valid lobbies as new views from index 1; nil when there are none.
    int lobbies(lua_State *L) const;
    bool setup_callbacks(lua_State *L, int first);
    void cancel_query();
    void set_interest_keys(lua_State *L, int first);
    void clear_interest_keys() { _browser.clear_interest_keys(); }
    void set_lobby_filter(lua_State *L, int first);
    void clear_lobby_filters() { _browser.filters().clear(); }
    void set_lobby_filter_slots(lua_State *L, int first);
    void clear_lobby_filter_slots() { _browser.set_slots(-1); }
    void set_max_lobby_return_count(int32_t count) { _browser.set_result_count(count); }
    void set_distance_filter(int32_t distance) { _browser.set_distance(distance); }
    const std::map<std::string, LobbyFilter> &filters() { return _browser.filters(); }

    // From the browser's platform events.
    void on_match(uint32_t count);
    void on_update(uint64_t lobby);

private:
    void call(vko::ScriptRef &callback, const char *name);

    SteamLobbyBrowser<ScriptSteamLobbyBrowser> _browser;
    vko::ScriptRef _match_callback;
    vko::ScriptRef _update_callback;
};

} // namespace qrn
