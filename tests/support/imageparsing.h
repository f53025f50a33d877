#pragma once

// Image parsers over bytes in memory, as tests and fuzz targets drive them.

#include "tests/support/memoryarchive.h"
#include "veskox/image/imageparser.h"
#include "veskox/image/pixelformat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko::testing {

// Opened over a copy of the bytes, named; raises as open does.
template <class Parser> Parser opened_parser(const std::string &bytes, const std::string &name)
{
    Parser parser(file_archive(bytes, name));
    parser.set_file_name(name);
    parser.open();
    return parser;
}

inline ImageInfo described(ImageProducer &producer)
{
    ImageInfo info;
    producer.info(info);
    return info;
}

// A read into a fresh destination of the request's size (and a palette),
// skipped when that would take more than `largest` bytes: a header may
// claim any size. The engine's errors are answers here.
inline void read_within(ImageProducer &producer, const ImageInfo &requested, uint64_t largest)
{
    const uint64_t bytes = image_bytes(requested.format, requested.width, requested.height);
    if (bytes > largest)
        return;
    std::vector<uint8_t> destination(bytes);
    std::vector<uint8_t> palette(256 * 4);
    try {
        producer.read(destination.data(), palette.data(), requested);
    } catch (const ErrorWithCStack &) {
    }
}

} // namespace vko::testing
