// Any bytes as a DDS file: opening and reading every face at each level's
// size, in the file's own format and converted, and at sizes no level has,
// end in the engine's error or in pixels, never in a crash or a read out of
// range.

#include "tests/support/memoryarchive.h"
#include "veskox/image/ddsimageparser.h"
#include "veskox/image/pixelformat.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The destination is ours to size: a header may claim any size.
constexpr uint64_t LARGEST_DESTINATION = uint64_t(1) << 22;

void read_as(vko::DDSImageParser &parser, const vko::ImageInfo &requested)
{
    const uint64_t bytes = vko::image_bytes(requested.format, requested.width, requested.height);
    if (bytes > LARGEST_DESTINATION)
        return;
    std::vector<uint8_t> destination(bytes);
    try {
        parser.read(destination.data(), nullptr, requested);
    } catch (const vko::ErrorWithCStack &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::DDSImageParser parser(
        vko::testing::file_archive(std::string(reinterpret_cast<const char *>(data), size), "fuzz.dds"));
    parser.set_file_name("fuzz.dds");
    vko::ImageInfo info;
    try {
        parser.open();
        parser.info(info);
    } catch (const vko::ErrorWithCStack &) {
        return 0;
    }
    for (uint32_t face = 0; face <= parser.face_count(); ++face) {  // one face too many as well
        parser.select_face(face);
        for (uint32_t level = 0; level < std::min(parser.level_count(), 4u); ++level) {
            const uint32_t width = std::max(1u, info.width >> level);
            const uint32_t height = std::max(1u, info.height >> level);
            read_as(parser, vko::ImageInfo{info.format, width, height, 0, 0});
            read_as(parser, vko::ImageInfo{vko::PIXEL_FORMAT_A8R8G8B8, width, height, 0, 0});
        }
        read_as(parser, vko::ImageInfo{vko::PIXEL_FORMAT_X8R8G8B8, 3, 7, 0, 0});
    }
    return 0;
}
