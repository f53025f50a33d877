// Any bytes as a Targa file: opening and reading, at the file's own size and
// format, converted and resampled, end in the parser's error or in pixels,
// never in a crash or a read out of range.

#include "tests/support/memoryarchive.h"
#include "veskox/image/pixelformat.h"
#include "veskox/image/targaimageparser.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The destination is ours to size: a header may claim 65535 x 65535.
constexpr uint64_t LARGEST_DESTINATION = uint64_t(1) << 22;

void read_as(vko::TargaImageParser &parser, const vko::ImageInfo &requested)
{
    const uint64_t bytes = vko::image_bytes(requested.format, requested.width, requested.height);
    if (bytes > LARGEST_DESTINATION)
        return;
    std::vector<uint8_t> destination(bytes);
    std::vector<uint8_t> palette(256 * 4);
    try {
        parser.read(destination.data(), palette.data(), requested);
    } catch (const vko::ErrorWithCStack &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::TargaImageParser parser(
        vko::testing::file_archive(std::string(reinterpret_cast<const char *>(data), size), "fuzz.tga"));
    parser.set_file_name("fuzz.tga");
    vko::ImageInfo info;
    try {
        parser.open();
        parser.info(info);
    } catch (const vko::ErrorWithCStack &) {
        return 0;
    }
    read_as(parser, info);
    read_as(parser, vko::ImageInfo{vko::PIXEL_FORMAT_A8R8G8B8, info.width, info.height, 0, 0});
    read_as(parser, vko::ImageInfo{vko::PIXEL_FORMAT_R5G6B5, 3, 5, 0, 0});
    read_as(parser, vko::ImageInfo{info.format, info.width * 2 + 1, 1, 0, 0});
    return 0;
}
