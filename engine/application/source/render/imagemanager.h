#pragma once

// The images of the lightmap, dilation, radiosity and silhouette tools. The
// manager keeps every image it makes until it is released with it.

#include "veskox/image/imageinfo.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class ImageManager {
public:
    struct Image {
        ImageInfo format;
        std::vector<uint8_t> pixels;
    };

    // Bytes per pixel x height x width, contents undefined; the pitch is
    // not used.
    Image &create_image(const ImageInfo &info);
    const std::vector<std::unique_ptr<Image>> &images() const { return _images; }

private:
    std::vector<std::unique_ptr<Image>> _images;
};

} // namespace vko
