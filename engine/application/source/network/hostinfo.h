#pragma once

// What the network knows of a host: its name and its addresses.

#include <string>
#include <vector>

namespace vko {

struct HostInfo {
    std::string name;
    std::vector<std::string> addresses;

    // The local host's name (the loopback address when the system cannot
    // tell it); no addresses.
    void read_local();
};

} // namespace vko
