#include "network/network.h"

#include "network/hostinfo.h"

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

void ScriptBinding<Network>::methods(ScriptMethods<Network> &m)
{
    m.method<&Network::set_client>("set_client");  // set_client(address, client_spawning)
    m.method<&Network::is_client>("is_client");    // is_client() -> boolean
    m.method<&Network::hostname>("hostname");      // hostname() -> text
}

} // namespace vko
