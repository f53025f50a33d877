// Any bytes as a Targa file: opening and reading, at the file's own size and
// format, converted and resampled, end in the parser's error or in pixels,
// never in a crash or a read out of range.

#include "tests/support/imageparsing.h"
#include "veskox/image/targaimageparser.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr uint64_t LARGEST = uint64_t(1) << 22;
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    try {
        auto parser = vko::testing::opened_parser<vko::TargaImageParser>(bytes, "fuzz.tga");
        const vko::ImageInfo info = vko::testing::described(parser);
        vko::testing::read_within(parser, info, LARGEST);
        vko::testing::read_within(parser, {vko::PIXEL_FORMAT_A8R8G8B8, info.width, info.height, 0, 0}, LARGEST);
        vko::testing::read_within(parser, {vko::PIXEL_FORMAT_R5G6B5, 3, 5, 0, 0}, LARGEST);
        vko::testing::read_within(parser, {info.format, info.width * 2 + 1, 1, 0, 0}, LARGEST);
    } catch (const vko::ErrorWithCStack &) {  // from open
    }
    return 0;
}
