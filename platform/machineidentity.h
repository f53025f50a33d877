#pragma once

// What the system tells about the machine it runs on, for the engine's
// machine identity: the link-layer addresses of its network interfaces,
// the node of a time-based UUID and the id of the root file system. Each
// answers nothing when the system cannot tell.

#include <cstdint>
#include <optional>
#include <vector>

namespace vko::platform {

struct LinkAddress {
    unsigned interface_index = 0;
    std::vector<uint8_t> bytes;  // at most 8
};

// Every interface but loopback with a link-layer address of non-zero
// length, ordered by interface index (the order the system reports them in
// may change between runs).
std::vector<LinkAddress> link_addresses();

// The six node bytes of a new time-based UUID.
std::optional<std::vector<uint8_t>> time_uuid_node();

// The file-system id of "/".
std::optional<uint64_t> root_file_system_id();

} // namespace vko::platform
