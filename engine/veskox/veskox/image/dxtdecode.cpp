/*
 * Turns DXT blocks into packed pixels of 1 to 4 bytes. decode_dxt picks the alpha scheme and
 * builds a Target, whose lookups map source channel values to destination bits; decode_blocks then
 * walks the image block by block. For each block decode_block fills 16 pixel values, colour first
 * and alpha ORed on top, and tells how far the input advances. Interpolated values go through one
 * shared set of rounded tables. decode_dxt returns no status; can_decode_dxt is what tells whether
 * a pair of formats is accepted.
 */
#include "veskox/image/dxtdecode.h"

#include "veskox/image/channelscale.h"
#include "veskox/image/pixelformat.h"

#include <algorithm>
#include <cstddef>

namespace vko::image_detail {

namespace {

// Interpolants are computed in 8 bits, rounded, and only then rescaled.
struct Tables {
    // Each size is the highest weighted sum plus one: 3 * 31 + 1 = 94 here, 3 * 63 + 1 = 190
    // below, 7 * 255 + 1 = 1786 for seventh. A larger index would read outside the table.
    uint8_t third5[94];   // (2a + b) of 5-bit values
    uint8_t third6[190];  // (2a + b) of 6-bit values
    uint8_t half5[63];    // (a + b) of 5-bit values, the three-colour mode's middle
    uint8_t half6[127];
    uint8_t seventh[1786];  // (7 - i) a0 + i a1 of 8-bit values
    uint8_t fifth[1276];    // (5 - i) a0 + i a1

    Tables()
    {
        // Adding half the divisor first rounds to the nearest value: a = 31 and b = 0 give index
        // 62, and (62 * 255 + 46) / 93 = 170.
        for (unsigned i = 0; i < 94; ++i)
            third5[i] = uint8_t((i * 255 + 46) / 93);
        for (unsigned i = 0; i < 190; ++i)
            third6[i] = uint8_t((i * 255 + 94) / 189);
        for (unsigned i = 0; i < 63; ++i)
            half5[i] = uint8_t((i * 255 + 31) / 62);
        for (unsigned i = 0; i < 127; ++i)
            half6[i] = uint8_t((i * 255 + 63) / 126);
        for (unsigned i = 0; i < 1786; ++i)
            seventh[i] = uint8_t((i * 255 + 892) / 1785);
        for (unsigned i = 0; i < 1276; ++i)
            fifth[i] = uint8_t((i * 255 + 637) / 1275);
    }
};

const Tables &tables()
{
    // Threads that arrive together wait for one construction, as the language requires of a local
    // static.
    static const Tables built;  // once, on the first decode
    return built;
}

enum class Kind { DXT1, EXPLICIT_ALPHA, INTERPOLATED_ALPHA };

// Everything a block needs of the destination layout.
struct Target {
    Kind kind;
    // Endpoints go straight from their own bits to the destination, without the 8-bit step of the
    // interpolants, so they are scaled only once.
    ChannelScale endpoint[3];  // red 5, green 6, blue 5 bits
    ChannelScale full[3];      // 8-bit interpolants
    ChannelScale alpha4;
    ChannelScale alpha8;
    uint32_t opaque;  // the highest alpha, 0 for a layout without alpha

    Target(Kind k, const PixelFormat &f) : kind(k), opaque(channel_top(f.channels[0]))
    {
        // Counts of values, not bits. Channel 0 of a layout is its alpha, hence the c + 1 for the
        // colours.
        static const uint32_t ENDPOINT_LEVELS[3] = {32, 64, 32};
        for (int c = 0; c < 3; ++c) {
            endpoint[c].build(ENDPOINT_LEVELS[c], f.channels[c + 1]);
            full[c].build(256, f.channels[c + 1]);
        }
        alpha4.build(16, f.channels[0]);
        alpha8.build(256, f.channels[0]);
    }
};

uint16_t load16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// The four colours of a colour block. DXT1 alone carries its alpha here:
// opaque, but for the fourth entry of its three-colour mode, transparent
// black. The others take alpha from their alpha block.
void colour_palette(const uint8_t *block, const Target &t, bool dxt1, uint32_t out[4])
{
    const Tables &tab = tables();
    const uint16_t c0 = load16(block);
    const uint16_t c1 = load16(block + 2);
    const unsigned a[3] = {unsigned(c0 >> 11), unsigned(c0 >> 5 & 63), unsigned(c0 & 31)};
    const unsigned b[3] = {unsigned(c1 >> 11), unsigned(c1 >> 5 & 63), unsigned(c1 & 31)};
    // The order of the endpoints, compared as 16-bit numbers, selects the mode, and equal ones
    // mean three colours. Outside DXT1 the order has no meaning and there are four colours either
    // way.
    const bool three = dxt1 && c0 <= c1;
    const uint32_t alpha = dxt1 ? t.opaque : 0;
    // Alpha goes in first because the loop only ORs colour bits. Outside DXT1 it must stay 0, so
    // that the alpha block can OR in its own.
    out[0] = out[1] = out[2] = alpha;
    out[3] = three ? 0 : alpha;
    for (int c = 0; c < 3; ++c) {
        const bool six = c == 1;
        out[0] |= t.endpoint[c][a[c]];
        out[1] |= t.endpoint[c][b[c]];
        if (three) {
            out[2] |= t.full[c][six ? tab.half6[a[c] + b[c]] : tab.half5[a[c] + b[c]]];
        } else {
            // Entry 2 lies nearer the first endpoint, entry 3 nearer the second: red 31 and 0 give
            // third5[62] = 170 and third5[31] = 85.
            out[2] |= t.full[c][six ? tab.third6[2 * a[c] + b[c]] : tab.third5[2 * a[c] + b[c]]];
            out[3] |= t.full[c][six ? tab.third6[a[c] + 2 * b[c]] : tab.third5[a[c] + 2 * b[c]]];
        }
    }
}

void colour_pixels(const uint8_t *block, const Target &t, bool dxt1, uint32_t pixels[16])
{
    uint32_t palette[4];
    colour_palette(block, t, dxt1, palette);
    // Widened before shifting, so that the top byte never lands in a sign bit. Pixel 0 has the
    // lowest two bits: 0xE4 in block[4] gives the first row entries 0, 1, 2, 3.
    const uint32_t indices = uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 |
                             uint32_t(block[7]) << 24;
    for (int i = 0; i < 16; ++i)
        pixels[i] = palette[indices >> (2 * i) & 3];
}

// Lowest byte first, whatever the host's byte order. At most 8 bytes: a shift by 64 would be
// undefined.
uint64_t load_bits(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int k = 0; k < bytes; ++k)
        v |= uint64_t(p[k]) << (8 * k);
    return v;
}

void explicit_alpha(const uint8_t *block, const Target &t, uint32_t pixels[16])
{
    const uint64_t bits = load_bits(block, 8);
    for (int i = 0; i < 16; ++i)
        pixels[i] |= t.alpha4[bits >> (4 * i) & 15];
}

void interpolated_alpha(const uint8_t *block, const Target &t, uint32_t pixels[16])
{
    const Tables &tab = tables();
    const unsigned a0 = block[0];
    const unsigned a1 = block[1];
    uint32_t values[8] = {t.alpha8[a0], t.alpha8[a1]};
    // Equal values take the second branch. With 255 and 0 there are six steps between, the first
    // being seventh[1530] = 219; with 0 and 255 there are four, the first being fifth[255] = 51.
    if (a0 > a1) {
        for (unsigned i = 1; i <= 6; ++i)
            values[1 + i] = t.alpha8[tab.seventh[(7 - i) * a0 + i * a1]];
    } else {
        for (unsigned i = 1; i <= 4; ++i)
            values[1 + i] = t.alpha8[tab.fifth[(5 - i) * a0 + i * a1]];
        values[6] = 0;
        values[7] = t.opaque;  // not a rescaled 255: that gives 0 in a 1-bit alpha
    }
    // Sixteen 3-bit indices fill 48 bits and straddle bytes (pixel 2 has bits 6 to 8), so they are
    // read from one integer.
    const uint64_t bits = load_bits(block + 2, 6);
    for (int i = 0; i < 16; ++i)
        pixels[i] |= values[bits >> (3 * i) & 7];
}

// Returns the bytes the block took.
size_t decode_block(const uint8_t *block, const Target &t, uint32_t pixels[16])
{
    switch (t.kind) {
    case Kind::DXT1:
        colour_pixels(block, t, true, pixels);
        return 8;
    case Kind::EXPLICIT_ALPHA:
        // The alpha block comes first in memory but is applied second: colour_pixels assigns the
        // pixels and would wipe out alpha already there.
        colour_pixels(block + 8, t, false, pixels);
        explicit_alpha(block, t, pixels);
        return 16;
    case Kind::INTERPOLATED_ALPHA:
        colour_pixels(block + 8, t, false, pixels);
        interpolated_alpha(block, t, pixels);
        return 16;
    }
    return 0;
}

template <unsigned BYTES>
void decode_blocks(const uint8_t *block, uint8_t *destination, const Target &t, uint32_t width, uint32_t height)
{
    const size_t pitch = size_t(width) * BYTES;
    for (uint32_t y = 0; y < height; y += 4) {
        const uint32_t rows = std::min(4u, height - y);
        for (uint32_t x = 0; x < width; x += 4) {
            uint32_t pixels[16];
            // The input advances by a whole block even at an edge. At width 6 the second block has
            // columns = 2, and the other two pixels of each of its rows are dropped.
            block += decode_block(block, t, pixels);
            const uint32_t columns = std::min(4u, width - x);
            uint8_t *out = destination + y * pitch + size_t(x) * BYTES;
            for (uint32_t r = 0; r < rows; ++r, out += pitch) {
                for (uint32_t c = 0; c < columns; ++c)
                    store_pixel<BYTES>(out + c * BYTES, pixels[4 * r + c]);
            }
        }
    }
}

} // namespace

bool can_decode_dxt(uint32_t source_format, uint32_t destination_format)
{
    const ConversionCategory to = pixel_format(destination_format).category;
    switch (source_format) {
    case PIXEL_FORMAT_DXT1: return to == COLOR || to == COLOR_ALPHA;
    case PIXEL_FORMAT_DXT2:
    case PIXEL_FORMAT_DXT3:
    case PIXEL_FORMAT_DXT5: return to == COLOR_ALPHA;
    default: return false;
    }
}

// A source other than DXT1 and DXT5 is read as explicit alpha, and a pixel size other than 1 to 3
// is written as 4 bytes, so the pair has to be one that can_decode_dxt accepts.
void decode_dxt(const uint8_t *blocks, uint8_t *destination, uint32_t source_format, uint32_t destination_format,
                uint32_t width, uint32_t height)
{
    const Kind kind = source_format == PIXEL_FORMAT_DXT1   ? Kind::DXT1
                      : source_format == PIXEL_FORMAT_DXT5 ? Kind::INTERPOLATED_ALPHA
                                                           : Kind::EXPLICIT_ALPHA;  // DXT2 decodes as DXT3
    const PixelFormat &layout = pixel_format(destination_format);
    const Target target(kind, layout);
    switch (layout.bytes_per_pixel) {
    case 1: decode_blocks<1>(blocks, destination, target, width, height); break;
    case 2: decode_blocks<2>(blocks, destination, target, width, height); break;
    case 3: decode_blocks<3>(blocks, destination, target, width, height); break;
    default: decode_blocks<4>(blocks, destination, target, width, height); break;
    }
}

} // namespace vko::image_detail
