#pragma once

// Pixel formats by number, the first value of every ImageInfo: how many
// bytes a pixel takes, how it may be converted and where its channels lie.
// A pixel value is the little-endian integer made of the pixel's bytes.

#include <cstdint>

namespace vko {

constexpr uint32_t PIXEL_FORMAT_COUNT = 29;
// The format of a producer that has not read its file yet.
constexpr uint32_t PIXEL_FORMAT_UNKNOWN = 32;

// Formats the code names: the rest only travel through as numbers.
constexpr uint32_t PIXEL_FORMAT_L8 = 0;
constexpr uint32_t PIXEL_FORMAT_R5G6B5 = 3;
constexpr uint32_t PIXEL_FORMAT_R8G8B8 = 9;
constexpr uint32_t PIXEL_FORMAT_X8R8G8B8 = 10;
constexpr uint32_t PIXEL_FORMAT_A8R8G8B8 = 11;
constexpr uint32_t PIXEL_FORMAT_P8 = 12;
constexpr uint32_t PIXEL_FORMAT_A8L8 = 14;
constexpr uint32_t PIXEL_FORMAT_A32B32G32R32F = 18;
constexpr uint32_t PIXEL_FORMAT_DXT1 = 20;
constexpr uint32_t PIXEL_FORMAT_DXT2 = 22;
constexpr uint32_t PIXEL_FORMAT_DXT3 = 23;
constexpr uint32_t PIXEL_FORMAT_DXT4 = 24;
constexpr uint32_t PIXEL_FORMAT_DXT5 = 25;
constexpr uint32_t PIXEL_FORMAT_ATI2 = 26;

enum ConversionCategory : uint8_t {
    LUMINANCE = 0,
    ALPHA_ONLY = 1,
    COLOR = 2,
    COLOR_ALPHA = 3,
    PALETTE = 4,
    BLOCK_COMPRESSED = 5,
    NOT_IMPLEMENTED = 6,
};

// Levels is 2 to the number of bits; 0 for a channel the format lacks.
struct PixelChannel {
    uint16_t levels;
    uint8_t shift;
};

// Channel 0 is alpha (luminance for luminance formats, the index for palette
// formats), then red, green, blue.
struct PixelFormat {
    uint8_t bytes_per_pixel;  // nominal 1 for block-compressed formats
    ConversionCategory category;
    PixelChannel channels[4];
};

// The table sits here so that conversions of common pairs can be
// specialised at compile time.
namespace pixel_format_table {

inline constexpr PixelChannel NONE = {0, 0};

constexpr PixelFormat device_format(uint8_t bytes, ConversionCategory category = NOT_IMPLEMENTED)
{
    return {bytes, category, {NONE, NONE, NONE, NONE}};
}

// Rows marked as device formats have no channel layout: nothing here
// produces or converts them.
inline constexpr PixelFormat FORMATS[PIXEL_FORMAT_COUNT] = {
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

inline constexpr PixelFormat OUTSIDE_TABLE = device_format(0);

} // namespace pixel_format_table

// Numbers outside the table (29 and up, the unknown 32 among them) answer
// a format of no bytes that nothing converts.
constexpr const PixelFormat &pixel_format(uint32_t format)
{
    return format < PIXEL_FORMAT_COUNT ? pixel_format_table::FORMATS[format] : pixel_format_table::OUTSIDE_TABLE;
}

inline uint32_t bytes_per_pixel(uint32_t format) { return pixel_format(format).bytes_per_pixel; }
inline bool is_block_compressed(uint32_t format) { return pixel_format(format).category == BLOCK_COMPRESSED; }

// Bytes of a packed image, counted in whole 4 x 4 blocks for block-compressed
// formats; an image without pixels has none. Saturates instead of wrapping, so that a
// size from a hostile header compares as too large.
uint64_t image_bytes(uint32_t format, uint32_t width, uint32_t height);

} // namespace vko
