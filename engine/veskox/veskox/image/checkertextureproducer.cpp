/*
 * Draws a two-colour checkerboard straight into the destination when the requested format can hold
 * its pixels as they are, and otherwise through a temporary buffer that convert_image()
 * translates.
 */
#include "veskox/image/checkertextureproducer.h"

#include "veskox/image/channelscale.h"
#include "veskox/image/convertimage.h"

#include <memory>

namespace vko {

void CheckerTextureProducer::info(ImageInfo &out)
{
    out = ImageInfo{PIXEL_FORMAT_X8R8G8B8, 8, 8, 32, 0};
}

void CheckerTextureProducer::read(void *destination, void *, const ImageInfo &requested)
{
    const uint32_t width = requested.width;
    const uint32_t height = requested.height;
    // Format 11 takes the same values, alpha 0 included.
    const bool direct = requested.format == PIXEL_FORMAT_X8R8G8B8 || requested.format == PIXEL_FORMAT_A8R8G8B8;
    std::unique_ptr<uint8_t[]> owned(direct ? nullptr : new uint8_t[size_t(4) * width * height]);
    uint8_t *out = direct ? static_cast<uint8_t *>(destination) : owned.get();
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            // True when both halves agree, top with left or bottom with right. Halves round down:
            // a width of 5 splits into 2 and 3 columns, and a 1 x 1 image is one pixel of the
            // first colour.
            const bool first = (y < height / 2) == (x < width / 2);
            image_detail::store_pixel<4>(out, first ? FIRST_COLOUR : SECOND_COLOUR);
        }
    }
    if (!direct)
        convert_image(owned.get(), destination, PIXEL_FORMAT_X8R8G8B8, requested.format, width, height);
}

} // namespace vko
