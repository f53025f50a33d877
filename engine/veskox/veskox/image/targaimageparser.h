#pragma once

// Uncompressed Targa files: colour-mapped (8-bit indices into 24- or 32-bit
// entries), true-colour (16, 24 and 32 bits) and grey. Reads resample by
// nearest neighbour when asked for another size; the writer stores 32-bit
// images only.

#include "veskox/image/imageparser.h"

#include <cstdint>

namespace vko {

class TargaImageParser : public ImageParser {
public:
    TargaImageParser() = default;
    explicit TargaImageParser(const Archive &input) : ImageParser(input) {}
    // Registered for "tga".
    static ImageParser *create() { return new TargaImageParser(); }

    void open() override;
    bool is_dynamic() const override { return false; }
    void info(ImageInfo &out) override;
    uint32_t level_count() override { return 1; }
    // Colour-mapped files also read into other formats, through their own
    // colour map.
    void read(void *destination, void *palette, const ImageInfo &requested) override;

    // Formats 10 and 11 only, top row first, unconverted; false (and a line
    // on ERR) for any other format.
    static bool save(Archive &archive, const ImageInfo &info, const void *pixels);

    static constexpr uint32_t HEADER_SIZE = 18;

private:
    uint64_t skip_to_pixels(void *palette, uint8_t colours[1024]);

    uint8_t _header[HEADER_SIZE] = {};
    ImageInfo _info;
};

} // namespace vko
