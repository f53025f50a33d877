/*
 * Computes packed image sizes, in pixels or in blocks.
 */
#include "veskox/image/pixelformat.h"

#include <limits>

namespace vko {

namespace {

uint64_t saturated_product(uint64_t a, uint64_t b)
{
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t blocks_along(uint32_t pixels)
{
    // Rounds up: 5 pixels give 8 / 4 = 2 blocks, 0 give none.
    return (uint64_t(pixels) + 3) / 4;
}

} // namespace

uint64_t image_bytes(uint32_t format, uint32_t width, uint32_t height)
{
    if (is_block_compressed(format)) {
        const uint64_t block_bytes = format == PIXEL_FORMAT_DXT1 ? 8 : 16;
        // Each count is at most 2^30, so only the block size can overflow.
        return saturated_product(blocks_along(width) * blocks_along(height), block_bytes);
    }
    return saturated_product(uint64_t(width) * height, bytes_per_pixel(format));
}

} // namespace vko
