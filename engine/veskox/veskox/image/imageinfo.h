#pragma once

// The five values that describe every image and texture.

#include "veskox/image/pixelformat.h"

#include <cstdint>

namespace vko {

struct ImageInfo {
    uint32_t format = PIXEL_FORMAT_UNKNOWN;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0;        // bytes per row
    uint32_t level_count = 0;  // mip levels; 0 when the producer gives none

    bool operator==(const ImageInfo &other) const = default;
};

} // namespace vko
