#include "veskox/image/convertimage.h"

#include "veskox/image/channelscale.h"
#include "veskox/image/dxtdecode.h"
#include "veskox/image/pixelformat.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <type_traits>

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

// Where each destination channel comes from: luminance feeds red, green
// and blue, and a destination alpha without a source alpha gets its
// highest level. Constant for a pair, so that common pairs fold it in.
struct ChannelMaps {
    struct Map {
        uint32_t shift = 0;
        uint32_t mask = 0;
        uint32_t levels = 0;
        PixelChannel to{};
    };
    Map maps[4];
    int count = 0;
    uint32_t constant = 0;
    // Set while every map copies an 8-bit channel to the same place, so that
    // the bytes can move without look-ups (24 to 32 bits, for one).
    bool in_place = true;
    uint32_t kept = 0;

    constexpr ChannelMaps(const PixelFormat &from, const PixelFormat &to)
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

    constexpr void add(PixelChannel source, PixelChannel destination)
    {
        if (!destination.levels)
            return;
        maps[count++] = {source.shift, source.levels - 1u, source.levels, destination};
        in_place = in_place && source.levels == 256 && destination.levels == 256 && source.shift == destination.shift;
        kept |= uint32_t(source.levels - 1u) << source.shift;
    }
};

// One look-up per channel: any pair of the rescaling rule.
struct Rescaler {
    ChannelMaps channels;
    ChannelScale scales[4];

    Rescaler(const PixelFormat &from, const PixelFormat &to) : channels(from, to)
    {
        for (int k = 0; k < channels.count; ++k)
            scales[k].build(channels.maps[k].levels, channels.maps[k].to);
    }

    uint32_t operator()(uint32_t in) const
    {
        uint32_t out = channels.constant;
        for (int k = 0; k < channels.count; ++k)
            out |= scales[k][(in >> channels.maps[k].shift) & channels.maps[k].mask];
        return out;
    }
};

template <unsigned FROM, unsigned TO>
void rescale_pixels(const uint8_t *in, uint8_t *out, size_t pixels, const Rescaler &rescale)
{
    if (rescale.channels.in_place) {
        const uint32_t kept = rescale.channels.kept;
        const uint32_t constant = rescale.channels.constant;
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

// ---- common pairs, specialised

template <unsigned BYTES> inline uint32_t load_word(const uint8_t *p)
{
    if constexpr (BYTES == 3) {
        return load_pixel<3>(p);
    } else {
        std::conditional_t<BYTES == 2, uint16_t, uint32_t> v;
        std::memcpy(&v, p, BYTES);  // pixel values are little-endian, as the machine
        return v;
    }
}

template <unsigned BYTES> inline void store_word(uint8_t *p, uint32_t v)
{
    if constexpr (BYTES == 3) {
        store_pixel<3>(p, v);
    } else {
        const std::conditional_t<BYTES == 2, uint16_t, uint32_t> w = v;
        std::memcpy(p, &w, BYTES);
    }
}

// The table's entry computed in place, for a channel that lies in one
// 16-bit half of the pixel, into one half: the same 16.16 step, in 16-bit
// arithmetic as the step's whole levels times the value plus the high half
// of the value times the step's fraction, so the same value.
template <ChannelMaps::Map MAP> inline uint16_t scaled_half(uint16_t low, uint16_t high)
{
    constexpr uint32_t step = rescale_step(MAP.levels, MAP.to.levels);
    constexpr uint16_t whole = uint16_t(step >> 16), fraction = uint16_t(step);
    const uint16_t v = uint16_t((MAP.shift < 16 ? low : high) >> (MAP.shift % 16)) & uint16_t(MAP.mask);
    const uint16_t part = uint16_t((uint32_t(v) * uint32_t(fraction)) >> 16);
    return uint16_t(uint16_t(v * whole + part) << (MAP.to.shift % 16));
}

// The channels of one destination half.
template <const ChannelMaps &M, bool HIGH> inline uint16_t half_of(uint16_t low, uint16_t high)
{
    uint16_t o = uint16_t(M.constant >> (HIGH ? 16 : 0));
    auto add = [&]<int K>() {
        if constexpr (K < M.count && (M.maps[K].to.shift >= 16) == HIGH)
            o |= scaled_half<M.maps[K]>(low, high);
    };
    add.template operator()<0>();
    add.template operator()<1>();
    add.template operator()<2>();
    add.template operator()<3>();
    return o;
}

template <uint32_t FROM, uint32_t TO> struct PairMaps {
    static constexpr ChannelMaps m{pixel_format(FROM), pixel_format(TO)};
};

// Straight-line code per pixel with every shift and step a constant, so
// that the compiler vectorises the loop: 16-bit lanes for the 16- and
// 32-bit layouts, whose channels never straddle a half; the 24-bit pairs
// keep their 8-bit channels in place.
template <uint32_t FROM, uint32_t TO> void convert_pair(const uint8_t *in, uint8_t *out, size_t pixels)
{
    static_assert(std::endian::native == std::endian::little);
    constexpr const ChannelMaps &m = PairMaps<FROM, TO>::m;
    constexpr unsigned from_bytes = pixel_format(FROM).bytes_per_pixel, to_bytes = pixel_format(TO).bytes_per_pixel;
    if constexpr (from_bytes % 2 == 0 && to_bytes % 2 == 0) {
        for (size_t i = 0; i < pixels; ++i) {
            uint16_t low, high = 0;
            std::memcpy(&low, in + i * from_bytes, 2);
            if constexpr (from_bytes == 4)
                std::memcpy(&high, in + i * from_bytes + 2, 2);
            const uint16_t o = half_of<m, false>(low, high);
            std::memcpy(out + i * to_bytes, &o, 2);
            if constexpr (to_bytes == 4) {
                const uint16_t p = half_of<m, true>(low, high);
                std::memcpy(out + i * to_bytes + 2, &p, 2);
            }
        }
    } else {
        static_assert(m.in_place);
        for (size_t i = 0; i < pixels; ++i)
            store_word<to_bytes>(out + i * to_bytes, (load_word<from_bytes>(in + i * from_bytes) & m.kept) | m.constant);
    }
}

struct FastPair {
    uint32_t from, to;
    void (*convert)(const uint8_t *, uint8_t *, size_t);
};

template <uint32_t FROM, uint32_t TO> constexpr FastPair fast_pair() { return {FROM, TO, &convert_pair<FROM, TO>}; }

// 32-bit colour to the 16-bit layouts and back, and 24 to 32 bits both ways.
constexpr FastPair FAST_PAIRS[] = {
    fast_pair<11, 3>(),  fast_pair<11, 5>(),  fast_pair<11, 7>(),  fast_pair<10, 3>(), fast_pair<10, 5>(),
    fast_pair<10, 7>(),  fast_pair<3, 11>(),  fast_pair<5, 11>(),  fast_pair<7, 11>(), fast_pair<3, 10>(),
    fast_pair<5, 10>(),  fast_pair<7, 10>(),  fast_pair<9, 11>(),  fast_pair<9, 10>(), fast_pair<11, 9>(),
    fast_pair<10, 9>(),  fast_pair<11, 10>(), fast_pair<10, 11>(),
};

void rescale_image(const uint8_t *in, uint8_t *out, size_t pixels, uint32_t source_format, uint32_t destination_format)
{
    for (const FastPair &pair : FAST_PAIRS)
        if (pair.from == source_format && pair.to == destination_format)
            return pair.convert(in, out, pixels);
    image_detail::rescale_by_tables(in, out, source_format, destination_format, pixels);
}

} // namespace

void image_detail::rescale_by_tables(const void *source, void *destination, uint32_t source_format,
                                     uint32_t destination_format, size_t pixels)
{
    const PixelFormat &from = pixel_format(source_format);
    const PixelFormat &to = pixel_format(destination_format);
    const Rescaler rescale(from, to);
    const auto *in = static_cast<const uint8_t *>(source);
    auto *out = static_cast<uint8_t *>(destination);
    switch (from.bytes_per_pixel) {
    case 1: rescale_to<1>(in, out, pixels, to.bytes_per_pixel, rescale); break;
    case 2: rescale_to<2>(in, out, pixels, to.bytes_per_pixel, rescale); break;
    case 3: rescale_to<3>(in, out, pixels, to.bytes_per_pixel, rescale); break;
    default: rescale_to<4>(in, out, pixels, to.bytes_per_pixel, rescale); break;
    }
}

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
    case Rule::RESCALE: rescale_image(in, out, pixels, source_format, destination_format); break;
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
