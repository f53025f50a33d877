#include "veskox/image/ddsimageparser.h"

#include "veskox/image/convertimage.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vko {

namespace {

constexpr const char SOURCE[] = "DDSImageParser";
// The file name and the text follow each other without a separator.
constexpr const char UNRECOGNIZED[] = "Has an unrecognized DDS file type.";
constexpr const char SHORT_HEADER[] = "Has a broken DDS header.";
constexpr const char BEYOND_END[] = "Has a surface beyond the end of the file.";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int OPEN_INPUT_LINE = 110;
constexpr int READ_INPUT_LINE = 161;
constexpr int SURFACE_LINE = 165;

constexpr uint32_t HEADER_SIZE = 124;
constexpr uint32_t FIRST_SURFACE = 4 + HEADER_SIZE;
// From this level on every side is one pixel, whatever the header's size.
constexpr uint32_t ONE_PIXEL_LEVEL = 32;
constexpr uint32_t CUBE_MAP = 0x200;
constexpr uint32_t FOUR_FLOATS = 116;

constexpr uint32_t four_cc(const char (&code)[5])
{
    return uint32_t(uint8_t(code[0])) | uint32_t(uint8_t(code[1])) << 8 | uint32_t(uint8_t(code[2])) << 16 |
           uint32_t(uint8_t(code[3])) << 24;
}

// The fields the parser uses, by their byte offset from the file's start.
// The magic and the header's own size field are not among them: files with
// either one wrong have always loaded, and their surfaces start at byte 128
// all the same.
struct Header {
    uint32_t height, width, mip_count;
    uint32_t four_cc, bit_count, red, green, blue, alpha;
    uint32_t caps2;

    explicit Header(const uint8_t *b)
    {
        auto at = [b](int offset) {
            return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
                   uint32_t(b[offset + 3]) << 24;
        };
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

// A side never halves below one pixel.
uint32_t side_at(uint32_t side, uint32_t level)
{
    return level >= ONE_PIXEL_LEVEL ? 1u : std::max(1u, side >> level);
}

} // namespace

void DDSImageParser::open()
{
    check_input(SOURCE, OPEN_INPUT_LINE);
    if (_archive.size() < FIRST_SURFACE)
        throw ErrorWithCStack(_file_name + SHORT_HEADER);
    uint8_t bytes[FIRST_SURFACE];
    _archive.set_position(0, 0);
    _archive.checked_read(bytes, FIRST_SURFACE);
    const Header h(bytes);
    ImageInfo info;
    info.format = format_of(h);
    if (info.format == PIXEL_FORMAT_UNKNOWN)
        throw ErrorWithCStack(_file_name + UNRECOGNIZED);
    info.width = h.width;
    info.height = h.height;
    info.level_count = h.mip_count ? h.mip_count : 1;
    _info = info;
    _faces = h.caps2 & CUBE_MAP ? 6 : 1;
    _face = 0;
}

uint64_t DDSImageParser::level_bytes(uint32_t level) const
{
    return image_bytes(_info.format, side_at(_info.width, level), side_at(_info.height, level));
}

// The bytes of a face's first `levels` levels. Levels from the one-pixel
// level on are all alike, so a count of billions costs no more than 32.
DDSImageParser::Wide DDSImageParser::levels_bytes(uint32_t levels) const
{
    Wide bytes = 0;
    const uint32_t distinct = std::min(levels, ONE_PIXEL_LEVEL);
    for (uint32_t level = 0; level < distinct; ++level)
        bytes += level_bytes(level);
    return bytes + Wide(levels - distinct) * level_bytes(ONE_PIXEL_LEVEL);
}

DDSImageParser::Surface DDSImageParser::surface(uint32_t face, uint32_t level) const
{
    return {FIRST_SURFACE + Wide(face) * levels_bytes(_info.level_count) + levels_bytes(level), level_bytes(level)};
}

uint32_t DDSImageParser::level_for(const ImageInfo &requested) const
{
    const uint32_t wanted = std::max(requested.width, requested.height);
    const uint32_t last = _info.level_count - 1;
    uint32_t side = std::max(_info.width, _info.height);
    uint32_t level = 0;
    while (side != wanted && level < last) {
        if (side < wanted)
            return last;  // halving never meets it: the walk would end at the last level
        side /= 2;
        ++level;
    }
    return level;
}

void DDSImageParser::read(void *destination, void *, const ImageInfo &requested)
{
    check_input(SOURCE, READ_INPUT_LINE);
    if (_face >= _faces)
        raise_assertion(SOURCE, SURFACE_LINE, "_face < _faces", "No such face or level");
    const uint32_t level = level_for(requested);
    const Surface where = surface(_face, level);
    if (where.offset + where.size > _archive.size())
        throw ErrorWithCStack(_file_name + BEYOND_END);
    const uint64_t offset = static_cast<uint64_t>(where.offset);
    const uint64_t size = static_cast<uint64_t>(where.size);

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
