#pragma once

// The one rule by which a channel value changes its number of levels, kept
// as a table per channel so that a pixel costs one look-up per channel, and
// the little-endian pixel values the tables work on. Used by the image
// conversion and the block decoders only.

#include "veskox/image/pixelformat.h"

#include <cstdint>

namespace vko::image_detail {

// 16.16 step between the top levels, rounded to the nearest step and not
// down: a 6-bit 63 must come out as 255 in 8 bits, while a 5-bit 31 still
// gives 254 and an 8-bit 255 gives 30 in 5 bits (step 7967).
constexpr uint32_t rescale_step(uint32_t source_levels, uint32_t destination_levels)
{
    const uint64_t top = uint64_t(destination_levels - 1) << 16;
    const uint64_t span = source_levels - 1;
    return uint32_t((2 * top + span) / (2 * span));
}

// Source values 0 to levels - 1, already shifted into the destination
// channel. A destination channel without levels receives nothing (zeros).
struct ChannelScale {
    uint32_t table[256];

    void build(uint32_t source_levels, PixelChannel destination)
    {
        const uint32_t step = destination.levels ? rescale_step(source_levels, destination.levels) : 0;
        for (uint32_t v = 0; v < source_levels && v < 256; ++v)
            table[v] = destination.levels ? uint32_t((uint64_t(v) * step) >> 16) << destination.shift : 0;
    }
    uint32_t operator[](uint32_t v) const { return table[v]; }
};

// The highest level of a channel, in place; 0 for a channel the format lacks.
constexpr uint32_t channel_top(PixelChannel channel)
{
    return channel.levels ? uint32_t(channel.levels - 1) << channel.shift : 0;
}

template <unsigned BYTES> inline uint32_t load_pixel(const uint8_t *p)
{
    uint32_t v = 0;
    for (unsigned k = 0; k < BYTES; ++k)
        v |= uint32_t(p[k]) << (8 * k);
    return v;
}

template <unsigned BYTES> inline void store_pixel(uint8_t *p, uint32_t v)
{
    for (unsigned k = 0; k < BYTES; ++k)
        p[k] = uint8_t(v >> (8 * k));
}

} // namespace vko::image_detail
