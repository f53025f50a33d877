#pragma once

// The game's network: sockets, peers and message dispatch, set up from a
// network definition file. Emulation of a poor network is configured
// with four numbers and a flag.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>

namespace vko {

class Network;
class Unit;
VKO_SCRIPT_CLASS(Network, "Network", NoScriptBase);

class Network : public Singleton<Network>,
                public ScriptReferenceBase,
                public ScriptReference<Network> {
public:
    static constexpr uint32_t TYPE_ID = 0xEEC89088;
    VKO_SCRIPT_OBJECT(Network, push_cached_handle)

    Network() { publish_instance(); }
    void load(const std::string &definition_file) { _definition_file = definition_file; }
    const std::string &definition_file() const { return _definition_file; }
    void set_emulation(float bandwidth, float latency_min, float latency_max, float packet_loss, bool out_of_order)
    {
        _emulation = {bandwidth, latency_min, latency_max, packet_loss, out_of_order};
    }
    // Once per updating frame: pings, sending and receiving, keep-alive and
    // time-outs. The server has no game sockets here yet, so nothing is due.
    void update() {}

    enum Mode : int { NONE = 0, SERVER = 1, CLIENT = 2 };
    Mode mode() const { return _mode; }
    // Tests and the session code choose the mode; no script switch makes a
    // server yet.
    void set_mode(Mode mode) { _mode = mode; }
    // Client mode; connecting to the address comes with the peers.
    void set_client(const std::string &address, bool client_spawning);
    bool is_client() const { return _mode == CLIENT; }
    // Whether the server's spawns are replayed here (set_client's flag).
    bool client_spawning() const { return _client_spawning; }
    std::string hostname() const;
    // Its network unit id becomes -1 and it is marked detached; null is ignored.
    void detach_unit(Unit *unit);

    struct Emulation {
        float bandwidth = 0, latency_min = 0, latency_max = 0, packet_loss = 0;
        bool out_of_order = false;
    };
    const Emulation &emulation() const { return _emulation; }

private:
    std::string _definition_file;
    Emulation _emulation;
    Mode _mode = NONE;
    bool _client_spawning = false;
    std::string _server_address;
};

} // namespace vko
