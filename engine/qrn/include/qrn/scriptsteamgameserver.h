#pragma once

// What the game-server browser knew of one server when a script asked: the
// script class "ScriptSteamGameServer", an independent copy of the server's
// id, rules, player names and platform item. Scripts own it.

#include "platform/steam/matchmakingservers.h"

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qrn {
class ScriptSteamGameServer;
}

namespace vko {
VKO_SCRIPT_CLASS(qrn::ScriptSteamGameServer, "ScriptSteamGameServer", NoScriptBase);
}

namespace qrn {

class ScriptSteamGameServer final : public vko::ScriptReferenceBase,
                                    public vko::ScriptReference<ScriptSteamGameServer> {
public:
    static constexpr uint32_t TYPE_ID = 1006437671;
    VKO_SCRIPT_OBJECT(ScriptSteamGameServer, push_new_handle)

    ScriptSteamGameServer(uint64_t id, std::map<std::string, std::string> rules, std::vector<std::string> players,
                          const gameserveritem_t &item);
    void on_last_reference() override { delete this; }

    std::string id() const;
    // "missing" for a rule the server did not give.
    std::string key_value(const std::string &name) const;
    const std::map<std::string, std::string> &rules() const { return _rules; }
    const std::vector<std::string> &players() const { return _players; }
    // The item's address with its connection or query port; the empty text
    // when the item's id is not valid.
    std::string connection_ip() const;
    std::string query_ip() const;
    // -1 each when the item's id is not valid.
    int ping() const;
    int num_members() const;
    int member_limit() const;

private:
    bool item_valid() const;

    uint64_t _id;
    std::map<std::string, std::string> _rules;
    std::vector<std::string> _players;
    gameserveritem_t _item;
};

// "a.b.c.d:port" of an address in host order.
std::string server_address_text(uint32_t ip, int port);

} // namespace qrn
