/*
 * Makes images sized by their format and owns each through a pointer, so returned references
 * outlast growth of the list.
 */
#include "render/imagemanager.h"

#include "veskox/image/pixelformat.h"

namespace vko {

ImageManager::Image &ImageManager::create_image(const ImageInfo &info)
{
    auto image = std::make_unique<Image>();
    image->format = info;
    image->pixels.resize(size_t(bytes_per_pixel(info.format)) * info.height * info.width);
    _images.push_back(std::move(image));
    return *_images.back();
}

} // namespace vko
