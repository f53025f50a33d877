/*
 * Throws when a key count asks for more records than the archive has bytes left.
 */
#include "veskox/math/controllerkeys.h"

#include <stdexcept>
#include <string>

namespace vko::detail {

void check_controller_key_count(Archive &archive, uint32_t count, size_t key_bytes)
{
    const uint64_t size = archive.size();
    const uint64_t left = size > archive.position() ? size - archive.position() : 0;
    // Dividing avoids the overflow that count * key_bytes could meet: 14 bytes left at 8 per key
    // hold 1 key, so 2 are refused.
    if (count > left / key_bytes)
        throw std::range_error("[ControllerKeys] " + std::to_string(count) + " keys do not fit in the " +
                               std::to_string(left) + " bytes left of '" + archive.name() + "'");
}

} // namespace vko::detail
