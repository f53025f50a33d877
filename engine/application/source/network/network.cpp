#include "network/network.h"

#include "network/hostinfo.h"
#include "world/unit.h"

namespace vko {

void Network::set_client(const std::string &address, bool client_spawning)
{
    _mode = CLIENT;
    _server_address = address;
    _client_spawning = client_spawning;
}

std::string Network::hostname() const
{
    HostInfo host;
    host.read_local();
    return host.name;
}

void Network::detach_unit(Unit *unit)
{
    if (unit != nullptr)
        unit->detach_from_network();
}

void ScriptBinding<Network>::methods(ScriptMethods<Network> &m)
{
    m.method<&Network::detach_unit>("detach_unit"); // detach_unit(unit): no longer kept in step, still in the World
    m.method<&Network::set_client>("set_client");  // set_client(address, client_spawning)
    m.method<&Network::is_client>("is_client");    // is_client() -> boolean
    m.method<&Network::hostname>("hostname");      // hostname() -> text
}

} // namespace vko
