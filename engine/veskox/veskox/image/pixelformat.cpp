#include "veskox/image/pixelformat.h"

#include <limits>

namespace vko {

namespace {

constexpr PixelChannel NONE = {0, 0};

constexpr PixelFormat device_format(uint8_t bytes, ConversionCategory category = NOT_IMPLEMENTED)
{
    return {bytes, category, {NONE, NONE, NONE, NONE}};
}

// Rows marked as device formats have no channel layout: nothing here
// produces or converts them.
constexpr PixelFormat FORMATS[PIXEL_FORMAT_COUNT] = {
    {1, LUMINANCE, {{256, 0}, NONE, NONE, NONE}},
    {1, ALPHA_ONLY, {{256, 0}, NONE, NONE, NONE}},
    {1, COLOR, {NONE, {8, 5}, {8, 2}, {4, 0}}},
    {2, COLOR, {NONE, {32, 11}, {64, 5}, {32, 0}}},
    {2, COLOR, {NONE, {32, 10}, {32, 5}, {32, 0}}},
    {2, COLOR_ALPHA, {{2, 15}, {32, 10}, {32, 5}, {32, 0}}},
    {2, COLOR, {NONE, {16, 8}, {16, 4}, {16, 0}}},
    {2, COLOR_ALPHA, {{16, 12}, {16, 8}, {16, 4}, {16, 0}}},
    {2, COLOR_ALPHA, {{256, 8}, {8, 5}, {8, 2}, {4, 0}}},
    {3, COLOR, {NONE, {256, 16}, {256, 8}, {256, 0}}},
    {4, COLOR, {NONE, {256, 16}, {256, 8}, {256, 0}}},  // top byte unused
    {4, COLOR_ALPHA, {{256, 24}, {256, 16}, {256, 8}, {256, 0}}},
    {1, PALETTE, {{256, 0}, NONE, NONE, NONE}},
    {2, PALETTE, {{256, 0}, {256, 8}, NONE, NONE}},  // index, then alpha in the high byte
    device_format(2),   // alpha and luminance (DDS)
    device_format(2),
    device_format(4),
    device_format(8),
    device_format(16),  // four floats (DDS)
    device_format(4),
    device_format(1, BLOCK_COMPRESSED),  // DXT1
    device_format(1, BLOCK_COMPRESSED),
    device_format(1, BLOCK_COMPRESSED),  // DXT2
    device_format(1, BLOCK_COMPRESSED),  // DXT3
    device_format(1, BLOCK_COMPRESSED),  // DXT4
    device_format(1, BLOCK_COMPRESSED),  // DXT5
    device_format(1, BLOCK_COMPRESSED),  // ATI2
    device_format(4, LUMINANCE),
    device_format(4, LUMINANCE),
};

constexpr PixelFormat OUTSIDE_TABLE = device_format(0);

uint64_t saturated_product(uint64_t a, uint64_t b)
{
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t blocks_along(uint32_t pixels)
{
    return (uint64_t(pixels) + 3) / 4;
}

} // namespace

const PixelFormat &pixel_format(uint32_t format)
{
    return format < PIXEL_FORMAT_COUNT ? FORMATS[format] : OUTSIDE_TABLE;
}

uint64_t image_bytes(uint32_t format, uint32_t width, uint32_t height)
{
    if (is_block_compressed(format)) {
        const uint64_t block_bytes = format == PIXEL_FORMAT_DXT1 ? 8 : 16;
        return saturated_product(blocks_along(width) * blocks_along(height), block_bytes);
    }
    return saturated_product(uint64_t(width) * height, bytes_per_pixel(format));
}

} // namespace vko
