/*
 * Gathers values that help to tell one machine from another. The three functions share no state
 * and may be called in any order; a failed system call gives an empty vector or nullopt instead of
 * an error.
 */
#include "platform/machineidentity.h"

#include <algorithm>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/statvfs.h>
#include <uuid/uuid.h>

namespace vko::platform {

std::vector<LinkAddress> link_addresses()
{
    std::vector<LinkAddress> result;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return result;
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface is listed once per address family; the AF_PACKET entry carries the
        // link-layer address. Entries without an address have a null ifa_addr.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
        // sll_addr has room for 8 bytes, while sll_halen may state a longer address.
        const size_t length = std::min<size_t>(link->sll_halen, 8);
        if (length == 0)
            continue;
        result.push_back({static_cast<unsigned>(link->sll_ifindex),
                          std::vector<uint8_t>(link->sll_addr, link->sll_addr + length)});
    }
    ::freeifaddrs(list);
    std::stable_sort(result.begin(), result.end(),
                     [](const LinkAddress &a, const LinkAddress &b) { return a.interface_index < b.interface_index; });
    return result;
}

std::optional<std::vector<uint8_t>> time_uuid_node()
{
    uuid_t uuid;
    ::uuid_generate_time(uuid);
    // The high four bits of byte 6 hold the version: 0x11 >> 4 is 1.
    if (uuid[6] >> 4 != 1)  // version 1: time-based, with a node
        return std::nullopt;
    return std::vector<uint8_t>(uuid + 10, uuid + 16);
}

std::optional<uint64_t> root_file_system_id()
{
    struct statvfs info;
    if (::statvfs("/", &info) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.f_fsid);
}

} // namespace vko::platform
