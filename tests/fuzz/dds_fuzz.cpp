// Any bytes as a DDS file: opening and reading every face at each level's
// size, in the file's own format and converted, and at sizes no level has,
// end in the engine's error or in pixels, never in a crash or a read out of
// range.

#include "tests/support/imageparsing.h"
#include "veskox/image/ddsimageparser.h"

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr uint64_t LARGEST = uint64_t(1) << 22;
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    try {
        auto parser = vko::testing::opened_parser<vko::DDSImageParser>(bytes, "fuzz.dds");
        const vko::ImageInfo info = vko::testing::described(parser);
        for (uint32_t face = 0; face <= parser.face_count(); ++face) {  // one face too many as well
            parser.select_face(face);
            for (uint32_t level = 0; level < std::min(parser.level_count(), 4u); ++level) {
                const uint32_t width = std::max(1u, info.width >> level);
                const uint32_t height = std::max(1u, info.height >> level);
                vko::testing::read_within(parser, {info.format, width, height, 0, 0}, LARGEST);
                vko::testing::read_within(parser, {vko::PIXEL_FORMAT_A8R8G8B8, width, height, 0, 0}, LARGEST);
            }
            vko::testing::read_within(parser, {vko::PIXEL_FORMAT_X8R8G8B8, 3, 7, 0, 0}, LARGEST);
        }
    } catch (const vko::ErrorWithCStack &) {  // from open
    }
    return 0;
}
