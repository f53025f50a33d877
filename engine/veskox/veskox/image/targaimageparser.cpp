/*
 * Decodes uncompressed Targa files into a caller's buffer and writes 32-bit ones. open() validates
 * the header and keeps it with the size and format derived from it; read() works from that state,
 * so open() has to come first. A read passes over the identification and colour map, checks that
 * the pixels are present and puts the rows in top-down order. It then expands indices, resamples
 * and converts as far as the request differs from the file. Saving is static and shares none of
 * this state.
 */
#include "veskox/image/targaimageparser.h"

#include "veskox/image/convertimage.h"
#include "veskox/utility/debugstream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

namespace vko {

namespace {

constexpr const char SOURCE[] = "TargaImageParser";
constexpr const char TRUNCATED[] = "Truncated TARGA file";
constexpr const char NO_PIXELS[] = "TARGA image has no pixels";

// The lines these checks report: handlers match on them, so each is named once.
constexpr int OPEN_INPUT_LINE = 135;
constexpr int INFO_INPUT_LINE = 157;
constexpr int READ_INPUT_LINE = 194;

// Header byte offsets.
constexpr int ID_LENGTH = 0;
constexpr int MAP_TYPE = 1;
constexpr int IMAGE_TYPE = 2;
constexpr int MAP_FIRST = 3;
constexpr int MAP_LENGTH = 5;
constexpr int MAP_ENTRY_SIZE = 7;
constexpr int WIDTH = 12;
constexpr int HEIGHT = 14;
constexpr int DEPTH = 16;
constexpr int DESCRIPTOR = 17;

constexpr uint8_t RIGHT_TO_LEFT = 0x10;
constexpr uint8_t TOP_LEFT = 0x20;
constexpr uint8_t ATTRIBUTE_BITS = 0x0F;

constexpr uint8_t COLOUR_MAPPED = 1;
constexpr uint8_t TRUE_COLOUR = 2;
constexpr uint8_t GREY = 3;

constexpr uint32_t PALETTE_ENTRIES = 256;

uint16_t field16(const uint8_t *header, int at)
{
    // Low byte first: the bytes 0x2C 0x01 give 0x012C, which is 300.
    return uint16_t(header[at] | header[at + 1] << 8);
}

// 8-bit files are accepted with no attribute bits too: that is how every
// common writer stores grey and colour-mapped images.
uint32_t format_of(const uint8_t *header, const std::string &file_name)
{
    const unsigned depth = header[DEPTH];
    const unsigned attributes = header[DESCRIPTOR] & ATTRIBUTE_BITS;
    if (depth == 8 && (attributes == 8 || attributes == 0))
        return header[IMAGE_TYPE] == COLOUR_MAPPED ? PIXEL_FORMAT_P8 : PIXEL_FORMAT_L8;
    if (depth == 16 && attributes == 0)
        return PIXEL_FORMAT_R5G6B5;  // 5-6-5, not the 5-5-5 of the format: data relies on it
    if (depth == 24 && attributes == 0)
        return PIXEL_FORMAT_R8G8B8;
    // Alpha has to be declared: a 32-bit file with any attribute count other than 8 falls through
    // to the error.
    if (depth == 32 && attributes == 8)
        return PIXEL_FORMAT_A8R8G8B8;
    ImageParserException::unsupported_color_depth(file_name);
}

// Transfers are at most 4 GB each; images may be larger.
void write_exact(Archive &out, const uint8_t *from, uint64_t count)
{
    constexpr uint64_t PIECE = uint64_t(1) << 30;
    for (uint64_t done = 0; done < count; done += PIECE)
        out.checked_write(from + done, uint32_t(std::min(PIECE, count - done)));
}

// Needs a width of at least 1, because width - 1 would wrap for 0; read() returns or throws for
// images without pixels before it gets here. A row of five swaps pixels 0 and 4, then 1 and 3, and
// leaves the middle one.
void mirror(uint8_t *row, uint32_t width, uint32_t bpp)
{
    for (uint32_t l = 0, r = width - 1; l < r; ++l, --r)
        std::swap_ranges(row + size_t(l) * bpp, row + size_t(l + 1) * bpp, row + size_t(r) * bpp);
}

// The output always runs from the top row down, left to right.
void read_rows(Archive &in, uint8_t *out, uint32_t width, uint32_t height, uint32_t bpp, uint8_t descriptor)
{
    const size_t row_bytes = size_t(width) * bpp;
    for (uint32_t r = 0; r < height; ++r) {
        // Without the top bit the file starts with the bottom row: of three rows, the first one
        // read goes to row 2 and the last to row 0.
        uint8_t *row = out + row_bytes * (descriptor & TOP_LEFT ? r : height - 1 - r);
        in.checked_read(row, uint32_t(row_bytes));  // under 256 KB
        if (descriptor & RIGHT_TO_LEFT)
            mirror(row, width, bpp);
    }
}

// An image between the steps of a read: owned, or the caller's destination.
struct Stage {
    // Declared before pixels, whose initialiser reads owned.get(); members initialise in
    // declaration order. Moving a Stage hands over the heap block without relocating it, so pixels
    // stays valid when read() assigns one stage to another.
    std::unique_ptr<uint8_t[]> owned;
    uint8_t *pixels;
    uint32_t format, width, height;

    Stage(uint32_t f, uint32_t w, uint32_t h, uint8_t *into = nullptr)
        : owned(into ? nullptr : new uint8_t[image_bytes(f, w, h)]), pixels(into ? into : owned.get()), format(f),
          width(w), height(h)
    {
    }
};

// Colour map entries are stored as format 11 pixels are.
Stage expand_indices(const Stage &indices, const uint8_t *colours)
{
    // An index is one byte and colours has 256 entries, so no index reaches past the table.
    // Entries the file's map did not set are zero in the table read() passes, and come out as
    // transparent black.
    Stage out(PIXEL_FORMAT_A8R8G8B8, indices.width, indices.height);
    const size_t pixels = size_t(indices.width) * indices.height;
    for (size_t i = 0; i < pixels; ++i)
        std::memcpy(out.pixels + 4 * i, colours + 4 * indices.pixels[i], 4);
    return out;
}

// Nearest neighbour in 16.16 steps.
Stage resample(const Stage &in, uint32_t width, uint32_t height)
{
    // Both target sizes must be nonzero, as they divide below; read() returns early for such
    // requests.
    Stage out(in.format, width, height);
    const uint32_t bpp = bytes_per_pixel(in.format);
    // Going from 3 columns to 2 gives a step of 1.5, or 98304, so columns 0 and 1 are taken. The
    // division rounds down, which keeps the last position below the source width.
    const uint64_t step_x = (uint64_t(in.width) << 16) / width;
    const uint64_t step_y = (uint64_t(in.height) << 16) / height;
    uint8_t *to = out.pixels;
    uint64_t py = 0;
    for (uint32_t y = 0; y < height; ++y, py += step_y) {
        const uint8_t *row = in.pixels + size_t(py >> 16) * in.width * bpp;
        uint64_t px = 0;
        for (uint32_t x = 0; x < width; ++x, px += step_x, to += bpp)
            std::memcpy(to, row + size_t(px >> 16) * bpp, bpp);
    }
    return out;
}

} // namespace

void TargaImageParser::open()
{
    check_input(SOURCE, OPEN_INPUT_LINE);
    if (_archive.size() < HEADER_SIZE)
        throw ImageParserException(_file_name, TRUNCATED);
    uint8_t header[HEADER_SIZE];
    _archive.set_position(0, 0);
    _archive.checked_read(header, HEADER_SIZE);
    const uint8_t type = header[IMAGE_TYPE];
    if (type != COLOUR_MAPPED && type != TRUE_COLOUR && type != GREY)
        throw ImageParserException(_file_name, "Unsupported TARGA type");  // run-length encoding among them
    if (type == COLOUR_MAPPED && header[MAP_ENTRY_SIZE] != 24 && header[MAP_ENTRY_SIZE] != 32)
        throw ImageParserException(_file_name,
                                   "Palettized TARGA files with palette resolution other than 24 or 32 bits unsupported");
    ImageInfo info;
    info.width = field16(header, WIDTH);
    info.height = field16(header, HEIGHT);
    info.format = format_of(header, _file_name);
    // Members change only after every check has passed, so a failed open() leaves the earlier
    // header and description in place.
    std::memcpy(_header, header, HEADER_SIZE);
    _info = info;
}

void TargaImageParser::info(ImageInfo &out)
{
    check_input(SOURCE, INFO_INPUT_LINE);
    out = _info;
}

// Leaves the archive at the first pixel, whose offset it answers. The
// colour map goes to the caller's palette, when given, and to `colours`,
// only inside their 256 entries.
uint64_t TargaImageParser::skip_to_pixels(void *palette, uint8_t colours[1024])
{
    const uint32_t entry_size = _header[MAP_ENTRY_SIZE];
    const uint32_t length = field16(_header, MAP_LENGTH);
    const uint64_t map_start = HEADER_SIZE + _header[ID_LENGTH];
    // Entry sizes round up to whole bytes: 15 bits give 16 / 8 = 2, and 24 bits give 25 / 8 = 3.
    const uint64_t map_bytes = uint64_t(length) * ((entry_size + 1) / 8);
    // Comes before the map is allocated and read, so a length the file cannot hold costs nothing.
    if (map_start + map_bytes > _archive.size())
        throw ImageParserException(_file_name, TRUNCATED);
    _archive.set_position(map_start, 0);
    if (_header[MAP_TYPE] == 1 && (entry_size == 24 || entry_size == 32)) {
        std::vector<uint8_t> map(map_bytes);
        read_input(map.data(), map_bytes);
        const uint32_t first = field16(_header, MAP_FIRST);
        const uint32_t stored = entry_size / 8;
        // The sum is computed in 32 bits and cannot wrap. A map that starts at 256 or later gives
        // end <= first, and nothing is copied.
        const uint32_t end = std::min(first + length, PALETTE_ENTRIES);
        for (uint32_t entry = first; entry < end; ++entry) {
            uint8_t *to = colours + 4 * entry;
            std::memcpy(to, &map[(entry - first) * stored], stored);
            // Entries of three bytes carry no alpha, so they are made opaque.
            if (stored == 3)
                to[3] = 255;
        }
        // The test on first also keeps end - first from wrapping. Palette entries outside the map
        // keep what the caller had there.
        if (palette && first < end)
            std::memcpy(static_cast<uint8_t *>(palette) + 4 * first, colours + 4 * first, 4 * (end - first));
    }
    // Needed when the branch above was not taken, as for a 15-bit map in a true-colour file: the
    // position would still be at the map's start.
    _archive.set_position(map_start + map_bytes, 0);
    return map_start + map_bytes;
}

void TargaImageParser::read(void *destination, void *palette, const ImageInfo &requested)
{
    check_input(SOURCE, READ_INPUT_LINE);
    uint8_t colours[4 * PALETTE_ENTRIES] = {};
    // Runs ahead of the size test below, so a request for no pixels still fills the caller's
    // palette.
    const uint64_t pixel_start = skip_to_pixels(palette, colours);
    if (requested.width == 0 || requested.height == 0)
        return;  // resampled to nothing
    // Must precede the Stage allocation: a short file whose header claims 65535 x 65535 pixels of
    // 32 bits would otherwise ask for about 17 GB.
    if (pixel_start + image_bytes(_info.format, _info.width, _info.height) > _archive.size())
        throw ImageParserException(_file_name, TRUNCATED);
    const bool same_size = requested.width == _info.width && requested.height == _info.height;
    // Only size and format count; the requested pitch is not consulted, and rows are written
    // packed.
    const bool direct = same_size && requested.format == _info.format;
    if (!direct && (_info.width == 0 || _info.height == 0))
        throw ImageParserException(_file_name, NO_PIXELS);

    Stage image(_info.format, _info.width, _info.height, direct ? static_cast<uint8_t *>(destination) : nullptr);
    read_rows(_archive, image.pixels, image.width, image.height, bytes_per_pixel(image.format), _header[DESCRIPTOR]);
    if (direct)
        return;
    // convert_image is given no colour map, so indices have to become colours first. When indices
    // are requested they stay as they are, and resampling copies them whole without blending.
    if (image.format == PIXEL_FORMAT_P8 && requested.format != PIXEL_FORMAT_P8)
        image = expand_indices(image, colours);
    if (!same_size)
        image = resample(image, requested.width, requested.height);
    // Reached after a resample that kept the format, or when expansion already produced the
    // requested one.
    if (image.format == requested.format)
        std::memcpy(destination, image.pixels, image_bytes(image.format, image.width, image.height));
    else
        convert_image(image.pixels, destination, image.format, requested.format, image.width, image.height);
}

bool TargaImageParser::save(Archive &archive, const ImageInfo &info, const void *pixels)
{
    // Decided before the first write, so a refused format leaves the archive untouched.
    if (info.format != PIXEL_FORMAT_X8R8G8B8 && info.format != PIXEL_FORMAT_A8R8G8B8) {
        ERR << "TargaImageParser::save only handles 32-bit images for the moment. Failed saving: " << archive.name()
            << std::endl;
        return false;
    }
    uint8_t header[HEADER_SIZE] = {};
    header[IMAGE_TYPE] = TRUE_COLOUR;
    header[WIDTH] = uint8_t(info.width);
    header[WIDTH + 1] = uint8_t(info.width >> 8);
    header[HEIGHT] = uint8_t(info.height);
    header[HEIGHT + 1] = uint8_t(info.height >> 8);
    header[DEPTH] = 32;
    // 0x28: rows run from the top, with 8 attribute bits. format_of() takes 32-bit files only with
    // that count, so open() depends on it to accept the result.
    header[DESCRIPTOR] = TOP_LEFT | 8;
    archive.checked_write(header, HEADER_SIZE);
    // Takes the pixels as packed rows of width * 4 bytes; info.pitch plays no part.
    write_exact(archive, static_cast<const uint8_t *>(pixels), uint64_t(info.width) * info.height * 4);
    return true;
}

} // namespace vko
