#include "veskox/image/ddsimageparser.h"

#include "veskox/image/convertimage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace vko {

namespace {

constexpr const char SOURCE[] = "DDSImageParser";
// The file name and the text follow each other without a separator.
constexpr const char UNRECOGNIZED[] = "Has an unrecognized DDS file type.";
constexpr const char BROKEN_HEADER[] = "Has a broken DDS header.";
constexpr const char TOO_MANY_LEVELS[] = "Has more mip levels than its size allows.";
constexpr const char BEYOND_END[] = "Has a surface beyond the end of the file.";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int OPEN_INPUT_LINE = 110;
constexpr int READ_INPUT_LINE = 161;
constexpr int SURFACE_LINE = 165;

constexpr uint32_t MAGIC = 0x20534444;  // "DDS "
constexpr uint32_t HEADER_SIZE = 124;
constexpr uint32_t FIRST_SURFACE = 4 + HEADER_SIZE;
constexpr uint32_t CUBE_MAP = 0x200;
constexpr uint32_t FOUR_FLOATS = 116;

constexpr uint32_t four_cc(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
           uint32_t(uint8_t(code[3])) << 24;
}

// The fields the parser uses, by their byte offset from the file's start.
struct Header {
    uint32_t magic, size, height, width, mip_count;
    uint32_t four_cc, bit_count, red, green, blue, alpha;
    uint32_t caps2;

    explicit Header(const uint8_t *b)
    {
        auto at = [b](int offset) {
            return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
                   uint32_t(b[offset + 3]) << 24;
        };
        magic = at(0);
        size = at(4);
        height = at(12);
        width = at(16);
        mip_count = at(28);
        four_cc = at(84);
        bit_count = at(88);
        red = at(92);
        green = at(96);
        blue = at(100);
        alpha = at(104);
        caps2 = at(112);
    }
};

// Pixel format number of the header, or PIXEL_FORMAT_UNKNOWN.
uint32_t format_of(const Header &h)
{
    struct Code {
        uint32_t four_cc;
        uint32_t format;
    };
    static constexpr Code CODES[] = {
        {four_cc("DXT1"), PIXEL_FORMAT_DXT1}, {four_cc("DXT2"), PIXEL_FORMAT_DXT2},
        {four_cc("DXT3"), PIXEL_FORMAT_DXT3}, {four_cc("DXT4"), PIXEL_FORMAT_DXT4},
        {four_cc("DXT5"), PIXEL_FORMAT_DXT5}, {four_cc("ATI2"), PIXEL_FORMAT_ATI2},
        {FOUR_FLOATS, PIXEL_FORMAT_A32B32G32R32F},
    };
    for (const Code &c : CODES) {
        if (h.four_cc == c.four_cc)
            return c.format;
    }
    if (h.bit_count == 32 && h.alpha == 0xFF000000 && h.red == 0x00FF0000 && h.green == 0x0000FF00 &&
        h.blue == 0x000000FF)
        return PIXEL_FORMAT_A8R8G8B8;
    if (h.bit_count == 16 && h.alpha == 0xFF00 && h.red == 0x00FF)
        return PIXEL_FORMAT_A8L8;
    return PIXEL_FORMAT_UNKNOWN;
}

// Down to 1 x 1, each level halving the larger side.
uint32_t levels_allowed(uint32_t width, uint32_t height)
{
    uint32_t levels = 1;
    for (uint32_t side = std::max(width, height); side > 1; side /= 2)
        ++levels;
    return levels;
}

// A side never halves below one pixel.
uint32_t side_at(uint32_t side, uint32_t level)
{
    return std::max(1u, side >> level);
}

uint64_t saturated_sum(uint64_t a, uint64_t b)
{
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

} // namespace

void DDSImageParser::open()
{
    check_input(SOURCE, OPEN_INPUT_LINE);
    if (_archive.size() < FIRST_SURFACE)
        throw ErrorWithCStack(_file_name + BROKEN_HEADER);
    uint8_t bytes[FIRST_SURFACE];
    _archive.set_position(0, 0);
    _archive.checked_read(bytes, FIRST_SURFACE);
    const Header h(bytes);
    if (h.magic != MAGIC || h.size != HEADER_SIZE)
        throw ErrorWithCStack(_file_name + BROKEN_HEADER);
    ImageInfo info;
    info.format = format_of(h);
    if (info.format == PIXEL_FORMAT_UNKNOWN)
        throw ErrorWithCStack(_file_name + UNRECOGNIZED);
    info.width = h.width;
    info.height = h.height;
    info.level_count = h.mip_count ? h.mip_count : 1;
    if (info.level_count > levels_allowed(h.width, h.height))
        throw ErrorWithCStack(_file_name + TOO_MANY_LEVELS);
    const uint32_t faces = h.caps2 & CUBE_MAP ? 6 : 1;

    std::vector<uint64_t> offsets, sizes;
    uint64_t offset = FIRST_SURFACE;
    for (uint32_t face = 0; face < faces; ++face) {
        for (uint32_t level = 0; level < info.level_count; ++level) {
            const uint64_t size = image_bytes(info.format, side_at(h.width, level), side_at(h.height, level));
            offsets.push_back(offset);
            sizes.push_back(size);
            offset = saturated_sum(offset, size);
        }
    }
    _info = info;
    _faces = faces;
    _face = 0;
    _offsets.swap(offsets);
    _sizes.swap(sizes);
}

uint32_t DDSImageParser::level_for(const ImageInfo &requested) const
{
    const uint32_t wanted = std::max(requested.width, requested.height);
    uint32_t side = std::max(_info.width, _info.height);
    uint32_t level = 0;
    while (side != wanted && level + 1 < _info.level_count) {
        side /= 2;
        ++level;
    }
    return level;
}

void DDSImageParser::read(void *destination, void *, const ImageInfo &requested)
{
    check_input(SOURCE, READ_INPUT_LINE);
    const uint32_t level = level_for(requested);
    const uint64_t surface = uint64_t(_face) * _info.level_count + level;
    if (surface >= _offsets.size())
        raise_assertion(SOURCE, SURFACE_LINE, "surface < _offsets.size()", "No such face or level");
    const uint64_t offset = _offsets[surface];
    const uint64_t size = _sizes[surface];
    const uint64_t file_size = _archive.size();
    if (size > file_size || offset > file_size - size)
        throw ErrorWithCStack(_file_name + BEYOND_END);

    const uint32_t width = side_at(_info.width, level);
    const uint32_t height = side_at(_info.height, level);
    const uint64_t room = image_bytes(requested.format, requested.width, requested.height);
    auto *out = static_cast<uint8_t *>(destination);
    _archive.set_position(offset, 0);
    if (requested.format == _info.format) {
        read_input(out, std::min(size, room));
        return;
    }
    std::unique_ptr<uint8_t[]> surface_bytes(new uint8_t[size]);
    read_input(surface_bytes.get(), size);
    // At the request's size when it is the level's, which fills it exactly.
    const uint64_t converted = image_bytes(requested.format, width, height);
    if (converted <= room) {
        convert_image(surface_bytes.get(), out, _info.format, requested.format, width, height);
        return;
    }
    std::unique_ptr<uint8_t[]> whole(new uint8_t[converted]);
    convert_image(surface_bytes.get(), whole.get(), _info.format, requested.format, width, height);
    std::memcpy(out, whole.get(), room);
}

} // namespace vko
