// Images are sized by their pixel format's bytes and kept by the manager.

#include "render/imagemanager.h"

#include <gtest/gtest.h>

namespace {

TEST(ImageManager, CreateImageSizesPixelsByFormatWidthAndHeight)
{
    vko::ImageManager manager;
    vko::ImageInfo info;
    info.format = 11; // four bytes a pixel
    info.width = 3;
    info.height = 2;
    info.pitch = 1000; // not used
    vko::ImageManager::Image &image = manager.create_image(info);
    EXPECT_EQ(image.pixels.size(), 24u);
    EXPECT_EQ(image.format, info);
    ASSERT_EQ(manager.images().size(), 1u);
    EXPECT_EQ(manager.images()[0].get(), &image);
}

} // namespace
