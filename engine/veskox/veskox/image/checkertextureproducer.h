#pragma once

// The image a texture shows when its file is missing: an 8 x 8 description
// of a checkerboard of four squares, drawn at any requested size.

#include "veskox/image/imageparser.h"

namespace vko {

class CheckerTextureProducer : public ImageParser {
public:
    // Answers as an ImageProducer: it has no type of its own.
    bool is_kind_of(uint32_t type_id) const override { return ImageProducer::is_kind_of(type_id); }
    uint32_t type_id() const override { return ImageProducer::TYPE_ID; }

    bool is_dynamic() const override { return false; }
    void info(ImageInfo &out) override;
    uint32_t level_count() override { return 1; }
    void read(void *destination, void *palette, const ImageInfo &requested) override;

    // The two colours, as format 10 pixels: the top-left and bottom-right
    // squares take the first.
    static constexpr uint32_t FIRST_COLOUR = 0x00FFFF00;
    static constexpr uint32_t SECOND_COLOUR = 0x000000FF;
};

} // namespace vko
