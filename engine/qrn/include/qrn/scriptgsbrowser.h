#pragma once

// The game-server browser, script class "GSBrowser": lists this
// application's servers on the local network, or on the internet for one
// game directory, queries each listed server for its item, rules and
// players, and hands scripts snapshots of the servers whose rules arrived.
// Scripts drive it: refresh starts the list, update starts the queries of
// new servers, servers reads the snapshots.
//
// Every entry access holds the browser's lock, re-entrant on its thread:
// the server callback runs under it and may call the browser again. Entries
// and queries that a callback drops are deleted once the platform's dispatch
// that holds them is over.

#include "qrn/gsquery.h"

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <memory>

namespace qrn {
class ScriptGSBrowser;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptGSBrowser, "GSBrowser", NoScriptBase);
}

namespace qrn {

class ScriptGSBrowser final : public GSQuery::Listener,
                              public ISteamMatchmakingServerListResponse,
                              public vko::ScriptReferenceBase,
                              public vko::ScriptReference<ScriptGSBrowser> {
public:
    static constexpr uint32_t TYPE_ID = 1006437665;
    VKO_SCRIPT_OBJECT(ScriptGSBrowser, push_new_handle)

    ScriptGSBrowser();
    ~ScriptGSBrowser() override;
    // Stops listing and querying; deleted once the dispatch is over.
    void on_last_reference() override;

    // The arguments from first to the top: none for the LAN list, a game
    // directory text for the internet list; anything else is refused.
    void refresh(lua_State *L, int first);
    void update();
    // Pushes an array of snapshots of the valid servers, in entry order.
    void push_servers(lua_State *L);
    // The server callback and the refresh-complete callback, each if given.
    void setup_callbacks(lua_State *L, int first);
    void cancel_query();

    HServerListRequest request_handle() const;
    size_t entry_count() const;

    void ServerResponded(HServerListRequest request, int server) override;
    void ServerFailedToRespond(HServerListRequest request, int server) override;
    void RefreshComplete(HServerListRequest request, EMatchMakingServerResponse response) override;
    void on_query_done(GSQuery *query) override;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace qrn
