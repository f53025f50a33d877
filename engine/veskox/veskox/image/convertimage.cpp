#include "veskox/image/convertimage.h"

#include "veskox/image/channelscale.h"
#include "veskox/image/dxtdecode.h"
#include "veskox/image/pixelformat.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <cstddef>
#include <cstring>
#include <ostream>

namespace vko {

using namespace image_detail;

namespace {

// The source the two category checks report.
constexpr const char SOURCE[] = "ImageProducer";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int SOURCE_FORMAT_LINE = 142;
constexpr int DESTINATION_FORMAT_LINE = 144;

enum class Rule { FILL_255, FILL_0, RESCALE, DECODE_DXT, NONE };

// Luminance formats that are device formats have no channel to rescale from.
bool has_channels(const PixelFormat &f)
{
    return f.channels[f.category == LUMINANCE ? 0 : 1].levels != 0;
}

Rule rule_for(uint32_t source_format, uint32_t destination_format)
{
    const PixelFormat &from = pixel_format(source_format);
    const ConversionCategory s = from.category;
    const ConversionCategory d = pixel_format(destination_format).category;
    if (s == BLOCK_COMPRESSED)
        return can_decode_dxt(source_format, destination_format) ? Rule::DECODE_DXT : Rule::NONE;
    if ((s == LUMINANCE || s == COLOR) && d == ALPHA_ONLY)
        return Rule::FILL_255;
    if (s == ALPHA_ONLY && d == COLOR)
        return Rule::FILL_0;
    // Luminance into colour with alpha too: grey files are read as ARGB.
    const bool colour_source = s == LUMINANCE || s == COLOR || s == COLOR_ALPHA;
    if (colour_source && (d == COLOR || d == COLOR_ALPHA) && has_channels(from))
        return Rule::RESCALE;
    return Rule::NONE;
}

// Each destination channel from one source channel; luminance feeds red,
// green and blue, and a destination alpha without a source alpha gets its
// highest level.
struct Rescaler {
    struct Map {
        uint32_t shift;
        uint32_t mask;
        ChannelScale scale;
    };
    Map maps[4];
    int count = 0;
    uint32_t constant = 0;
    // Set while every map copies an 8-bit channel to the same place, so that
    // the bytes can move without look-ups (24 to 32 bits, for one).
    bool in_place = true;
    uint32_t kept = 0;

    Rescaler(const PixelFormat &from, const PixelFormat &to)
    {
        for (int c = 1; c <= 3; ++c)
            add(from.channels[from.category == LUMINANCE ? 0 : c], to.channels[c]);
        if (to.category != COLOR_ALPHA)
            return;
        if (from.category == COLOR_ALPHA)
            add(from.channels[0], to.channels[0]);
        else
            constant = channel_top(to.channels[0]);
    }

    void add(PixelChannel source, PixelChannel destination)
    {
        if (!destination.levels)
            return;
        Map &m = maps[count++];
        m.shift = source.shift;
        m.mask = source.levels - 1u;
        m.scale.build(source.levels, destination);
        in_place = in_place && source.levels == 256 && destination.levels == 256 && source.shift == destination.shift;
        kept |= m.mask << source.shift;
    }

    uint32_t operator()(uint32_t in) const
    {
        uint32_t out = constant;
        for (int k = 0; k < count; ++k)
            out |= maps[k].scale[(in >> maps[k].shift) & maps[k].mask];
        return out;
    }
};

template <unsigned FROM, unsigned TO>
void rescale_pixels(const uint8_t *in, uint8_t *out, size_t pixels, const Rescaler &rescale)
{
    if (rescale.in_place) {
        const uint32_t kept = rescale.kept;
        const uint32_t constant = rescale.constant;
        for (size_t i = 0; i < pixels; ++i, in += FROM, out += TO)
            store_pixel<TO>(out, (load_pixel<FROM>(in) & kept) | constant);
        return;
    }
    for (size_t i = 0; i < pixels; ++i, in += FROM, out += TO)
        store_pixel<TO>(out, rescale(load_pixel<FROM>(in)));
}

template <unsigned FROM>
void rescale_to(const uint8_t *in, uint8_t *out, size_t pixels, unsigned to, const Rescaler &rescale)
{
    switch (to) {
    case 1: rescale_pixels<FROM, 1>(in, out, pixels, rescale); break;
    case 2: rescale_pixels<FROM, 2>(in, out, pixels, rescale); break;
    case 3: rescale_pixels<FROM, 3>(in, out, pixels, rescale); break;
    default: rescale_pixels<FROM, 4>(in, out, pixels, rescale); break;
    }
}

void rescale_image(const uint8_t *in, uint8_t *out, size_t pixels, const PixelFormat &from, const PixelFormat &to)
{
    const Rescaler rescale(from, to);
    switch (from.bytes_per_pixel) {
    case 1: rescale_to<1>(in, out, pixels, to.bytes_per_pixel, rescale); break;
    case 2: rescale_to<2>(in, out, pixels, to.bytes_per_pixel, rescale); break;
    case 3: rescale_to<3>(in, out, pixels, to.bytes_per_pixel, rescale); break;
    default: rescale_to<4>(in, out, pixels, to.bytes_per_pixel, rescale); break;
    }
}

} // namespace

void convert_image(const void *source, void *destination, uint32_t source_format, uint32_t destination_format,
                   uint32_t width, uint32_t height)
{
    const PixelFormat &from = pixel_format(source_format);
    const PixelFormat &to = pixel_format(destination_format);
    if (from.category == NOT_IMPLEMENTED)
        raise_assertion(SOURCE, SOURCE_FORMAT_LINE, "category[sf] != NOT_IMPLEMENTED", "Source format for conversion not supported");
    if (to.category == NOT_IMPLEMENTED)
        raise_assertion(SOURCE, DESTINATION_FORMAT_LINE, "category[df] != NOT_IMPLEMENTED",
                        "Destination format for conversion not supported");
    const auto *in = static_cast<const uint8_t *>(source);
    auto *out = static_cast<uint8_t *>(destination);
    const size_t pixels = size_t(width) * height;
    switch (rule_for(source_format, destination_format)) {
    case Rule::FILL_255: std::memset(out, 255, pixels * to.bytes_per_pixel); break;
    case Rule::FILL_0: std::memset(out, 0, pixels * to.bytes_per_pixel); break;
    case Rule::RESCALE: rescale_image(in, out, pixels, from, to); break;
    case Rule::DECODE_DXT: decode_dxt(in, out, source_format, destination_format, width, height); break;
    case Rule::NONE:
        // Zeros rather than whatever the buffer held being taken for pixels.
        std::memset(out, 0, image_bytes(destination_format, width, height));
        ERR << "[ImageProducer] No conversion from pixel format " << source_format << " to " << destination_format
            << ": the image is left black" << std::endl;
        break;
    }
}

} // namespace vko
