#pragma once

// The program's one entry to the platform service: made on first use and
// published to scripts as the global "Steam", with the LightFX control as
// "LightFX". It owns the per-feature handlers, made once by init, and
// forwards the frame's update to them. On the dedicated server the client
// side is absent (unless a test build serves a fake one): its methods answer
// the neutral values.

#include "qrn/steamlobbycreation.h"
#include "qrn/steamoverlayhandler.h"

#include "platform/steam/steam_api.h"

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vko {
class LuaInterpreter;
}

namespace qrn {
class Steam;
class SteamGameServerHandler;
class SteamLBHandler;
class SteamSAHandler;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::Steam, "Steam", NoScriptBase);
}

namespace qrn {

class Steam : public vko::AutoCreatedSingleton<Steam>,
              public vko::ScriptReferenceBase,
              public vko::ScriptReference<Steam>,
              public vko::StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 0x3BFD0511;
    VKO_SCRIPT_OBJECT(Steam, push_cached_handle)

    // Lives until the process ends; the handlers with it.
    Steam();
    ~Steam() override;
    void on_last_reference() override {}

    // Makes the singleton when missing and runs init; a test build serves
    // the client side from the fake world the settings name.
    static bool create_and_init();
    // Once; later calls answer the first result.
    bool init();
    bool initialised() const { return _initialised; }
    void update();
    // Null before init. The statistics handler's accessor is not called
    // sa_handler: <signal.h> takes that name as a macro.
    SteamSAHandler *stats_handler() const { return _sa_handler.get(); }
    SteamLBHandler *lb_handler() const { return _lb_handler.get(); }
    SteamGameServerHandler *gs_handler() const { return _gs_handler.get(); }

    // The status function and parameters table from the script stack.
    bool gameserver_start(lua_State *L, int first);
    void gameserver_stop();
    std::string gameserver_id();
    // The text of the local user's id; "invalid_id" without the user side.
    std::string userid() const;
    bool is_local_account(const std::string &id_text) const;
    // The arguments from first to the top.
    std::string username(lua_State *L, int first) const;
    bool logged_on() const;
    std::string current_language() const;
    std::string available_languages() const;
    bool is_low_violence() const;
    SteamOverlayHandler &overlay() { return _overlay; }
    SteamLobbyCreationHandler &lobby_creation() { return _lobby_creation; }
    SteamLobbyJoinHandler &lobby_join() { return _lobby_join; }

    // Twenty ERR lines: a lost link to the platform must not go unseen.
    void on_ipc_failure_callback(IPCFailure_t *event);
    // The client's warnings go to the log.
    static void on_warning_message(int severity, const char *text);

private:
    SteamLobbyCreationHandler _lobby_creation;
    SteamLobbyJoinHandler _lobby_join;
    std::unique_ptr<SteamSAHandler> _sa_handler;
    std::unique_ptr<SteamLBHandler> _lb_handler;
    std::unique_ptr<SteamGameServerHandler> _gs_handler;
    SteamOverlayHandler _overlay;
    bool _initialised = false;
    bool _init_result = false;
    std::unique_ptr<CCallback<Steam, IPCFailure_t, false>> _ipc_failure;
};

// Registers the wrapper's script classes in the interpreter and sets the
// globals "Steam" and "LightFX", making both services when missing.
void publish_script_globals(vko::LuaInterpreter &interpreter);

} // namespace qrn
