/*
 * Decodes the size byte by byte, so neither the host's byte order nor the alignment of the data
 * matters.
 */
#include "veskox/utility/trailingsize.h"

#include "veskox/utility/error.h"

#include <string>

namespace vko {

uint32_t read_trailing_u32(const void *data, size_t length)
{
    if (length < 4)
        throw ErrorWithCStack("[Block] " + std::to_string(length) + " bytes are too few to hold a trailing size");
    // Final bytes 10 02 00 00 in hex give 0x210, or 528.
    const uint8_t *end = static_cast<const uint8_t *>(data) + length;
    return static_cast<uint32_t>(end[-4]) | static_cast<uint32_t>(end[-3]) << 8 |
           static_cast<uint32_t>(end[-2]) << 16 | static_cast<uint32_t>(end[-1]) << 24;
}

} // namespace vko
