/*
 * Asks the platform for this host's name and clears addresses from an earlier read.
 */
#include "network/hostinfo.h"

#include "platform/system.h"

namespace vko {

namespace {
constexpr size_t HOST_NAME_BUFFER = 256;
}

void HostInfo::read_local()
{
    name = platform::host_name(HOST_NAME_BUFFER).value_or("127.0.0.1");
    addresses.clear();
}

} // namespace vko
